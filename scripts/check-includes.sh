#!/bin/sh
# Checks the include rules of docs/architecture.md ("Who may include whom"): which folder,
# and which room of host/, may include which. Prints every include that breaks a rule
# and exits 1 when there is one. With arguments, checks those files only (paths from the
# repository's top); without, every C and C++ source of the tree. VESK_INCLUDE_ROOT names
# another tree to check (the script's own test plants includes in one).
set -eu
cd "${VESK_INCLUDE_ROOT:-$(dirname "$0")/..}"

if [ $# -eq 0 ]; then
  folders=""
  for d in uefi support pcd-format pcd-database platform-setup vlan-config health-manager host tools tests; do
    if [ -d "$d" ]; then folders="$folders $d"; fi
  done
  # shellcheck disable=SC2086 # the folder names hold no blanks
  set -- $(find $folders -type f \( -name '*.h' -o -name '*.cpp' -o -name '*.c' \) | LC_ALL=C sort)
  if [ $# -eq 0 ]; then exit 0; fi
fi

awk '
function folder(path,   parts) { split(path, parts, "/"); return parts[1] }
function room(path,   parts) { split(path, parts, "/"); return parts[2] }
function driver(f) { return f == "pcd-database" || f == "platform-setup" || f == "vlan-config" || f == "health-manager" }
function known(f) {
  return f == "uefi" || f == "support" || f == "pcd-format" || driver(f) || f == "host" || f == "tools" || f == "tests"
}
# The rooms of host/ a room may include besides itself.
function roomMay(from, to, target) {
  if (to == from) return 1
  base = (to == "core" || to == "device-path" || to == "files" || to == "helpers")
  if (from == "core") {
    return to == "device-path" || to == "files" || to == "helpers" || to == "machine" || target == "host/pi/pe-image.h"
  }
  if (from == "device-path") return to == "core" || to == "helpers"
  if (from == "files" || from == "helpers") return 0
  if (from == "machine") return to == "helpers"
  if (from == "pi" || from == "hii" || from == "ifr") return base
  if (from == "dxe") return base || to == "pi"
  if (from == "devices") return base || to == "pi" || to == "hii"
  if (from == "browser-hii") return base || to == "hii"
  if (from == "browser") {
    return base || to == "browser-hii" || to == "hii" || to == "ifr" || target == "host/boot/screen.h" ||
           target == "host/boot/screen-console.h"
  }
  if (from == "boot") return 1
  return 0
}
function may(file, target,   from, to) {
  from = folder(file); to = folder(target)
  if (from == "uefi") return to == "uefi"
  if (from == "support") return to == "support" || to == "uefi"
  if (from == "pcd-format") return to == "pcd-format" || to == "support" || to == "uefi"
  if (driver(from)) return to == from || to == "support" || to == "uefi" || (from == "pcd-database" && to == "pcd-format")
  if (from == "host") {
    if (to == "host") return roomMay(room(file), room(target), target)
    return to == "pcd-format" || to == "support" || to == "uefi"
  }
  if (from == "tools") return to == "tools" || to == "host" || to == "pcd-format" || to == "support" || to == "uefi"
  if (from == "tests") {
    if (!driver(to)) return 1
    # A driver is tested by its own tests; its packages (constant data, linked into
    # nothing) also by the tests of the builders that made them.
    if (index(file, "tests/" to "/") == 1) return 1
    return index(file, "tests/support/hii/") == 1 && target ~ /-packages\.h$/
  }
  return 1
}
# Freestanding code sees only the compiler'"'"'s own headers; a *-host.cpp file is host-only.
function freestanding(file,   f) {
  f = folder(file)
  return (f == "uefi" || f == "support" || f == "pcd-format" || driver(f)) && file !~ /-host\.cpp$/
}
function compilerHeader(h) { return h == "stdint.h" || h == "stddef.h" || h == "stdarg.h" || h == "stdbool.h" || h ~ /intrin\.h$/ }
/^[ \t]*#[ \t]*include[ \t]*"/ {
  target = $0
  sub(/^[^"]*"/, "", target); sub(/".*$/, "", target)
  if (!known(folder(target)) || index(target, "/") == 0) next  # a file beside this one
  if (!may(FILENAME, target)) { printf "%s:%d: may not include \"%s\"\n", FILENAME, FNR, target; bad = 1 }
  next
}
/^[ \t]*#[ \t]*include[ \t]*</ {
  if (!freestanding(FILENAME)) next
  target = $0
  sub(/^[^<]*</, "", target); sub(/>.*$/, "", target)
  if (!compilerHeader(target)) { printf "%s:%d: freestanding code may not include <%s>\n", FILENAME, FNR, target; bad = 1 }
}
END { exit bad }
' "$@" || {
  echo "check-includes: the includes above break the rules of docs/architecture.md" >&2
  exit 1
}
