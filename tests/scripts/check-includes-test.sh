#!/bin/sh
# scripts/check-includes.sh: the tree keeps the include rules, and the check fails on
# each kind of broken rule planted in a small tree (and passes that tree without them).
set -u
top=$(cd "$(dirname "$0")/../.." && pwd)
check="$top/scripts/check-includes.sh"
status=0
fail() {
  echo "FAIL: $*"
  status=1
}

out=$("$check" 2>&1) || fail "the tree breaks the include rules:
$out"

tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
plant() {  # plant FILE LINE
  mkdir -p "$tree/$(dirname "$1")"
  printf '%s\n' "$2" >>"$tree/$1"
}
# Allowed: each of these must pass.
plant uefi/a.h '#include <stdint.h>'
plant support/b.h '#include "uefi/a.h"'
plant vlan-config/c.cpp '#include "support/b.h"'
plant pcd-database/d-host.cpp '#include <cstdio>'
plant host/core/e.cpp '#include "host/pi/pe-image.h"'
plant host/browser/f.cpp '#include "host/boot/screen.h"'
plant host/devices/g.cpp '#include "host/hii/hii-database.h"'
plant host/pi/n.cpp '#include "host/helpers/result.h"'
plant host/core/p.cpp '#include "host/machine/machine.h"'
plant host/machine/q.cpp '#include "host/helpers/result.h"'
plant host/browser/u.cpp '#include "host/browser-hii/form-browser-hii.h"'
plant host/browser-hii/s.cpp '#include "host/hii/hii-config-string.h"'
plant tests/vlan-config/h.cpp '#include "vlan-config/vlan-config.h"'
plant tests/support/hii/i.cpp '#include "vlan-config/vlan-packages.h"'
plant tests/e2e/j.cpp '#include "commands.h"'
out=$(VESK_INCLUDE_ROOT="$tree" "$check" 2>&1) || fail "allowed includes refused:
$out"

# Broken: each must be named.
plant uefi/a.h '#include "support/b.h"'
plant support/b.h '#include <vector>'
plant vlan-config/c.cpp '#include "health-manager/health-manager.h"'
plant pcd-format/k.h '#include "host/core/platform.h"'
plant host/core/e.cpp '#include "host/boot/boot-flow.h"'
plant host/browser/f.cpp '#include "host/boot/boot-flow.h"'
plant host/pi/l.cpp '#include "host/devices/graphics-output.h"'
plant host/helpers/o.h '#include "host/core/platform.h"'
plant host/machine/q.cpp '#include "host/core/platform.h"'
plant host/dxe/r.cpp '#include "host/machine/machine.h"'
plant host/browser-hii/s.cpp '#include "host/browser/form-state.h"'
plant host/devices/t.cpp '#include "host/browser-hii/form-browser-hii.h"'
plant tests/e2e/j.cpp '#include "vlan-config/vlan-config.h"'
plant tests/support/hii/i.cpp '#include "vlan-config/vlan-config.h"'
plant tools/vesk/m.cpp '#include "platform-setup/platform-setup.h"'
if out=$(VESK_INCLUDE_ROOT="$tree" "$check" 2>&1); then
  fail "the planted includes passed"
fi
for expected in 'uefi/a.h:2: may not include "support/b.h"' 'support/b.h:2: freestanding code may not include <vector>' \
  'vlan-config/c.cpp:2:' 'pcd-format/k.h:1:' 'host/core/e.cpp:2:' 'host/browser/f.cpp:2:' 'host/pi/l.cpp:1:' \
  'host/helpers/o.h:1:' 'host/machine/q.cpp:2:' 'host/dxe/r.cpp:1:' 'host/browser-hii/s.cpp:2:' 'host/devices/t.cpp:1:' \
  'tests/e2e/j.cpp:2:' 'tests/support/hii/i.cpp:2:' 'tools/vesk/m.cpp:1:'; do
  case "$out" in
    *"$expected"*) ;;
    *) fail "not named: $expected
$out" ;;
  esac
done
[ "$(printf '%s\n' "$out" | grep -c 'may not include')" -eq 15 ] || fail "not exactly the fifteen planted includes:
$out"
exit $status
