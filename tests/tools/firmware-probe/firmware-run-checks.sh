#!/bin/sh
# The checks of scripts/firmware-run.sh, without qemu: two simulator boots stand in for
# the firmware's reports (--from), which pass; then one line at a time is changed as a
# firmware that behaved otherwise would print it, and the run must fail and show that
# line.
#
#   firmware-run-checks.sh BUILD-DIR WORK-DIR
set -eu
root=$(cd "$(dirname "$0")/../../.." && pwd)
build=$1
work=$2
rm -rf "$work"
mkdir -p "$work/clean"

vars="$work/clean/variables"
for n in 1 2; do
  "$build/bin/vesk" probe --hii-refuses --variables "$vars" >"$work/clean/probe-$n.log"
  sed -n 's/^vesk-probe: //p' "$work/clean/probe-$n.log" >"$work/clean/report-$n.txt"
done

failures=0
if ! "$root/scripts/firmware-run.sh" --build "$build" --out "$work/clean-run" --from "$work/clean" \
    >"$work/clean-run.log" 2>&1; then
  echo "FAIL: identical reports do not pass:" >&2
  cat "$work/clean-run.log" >&2
  failures=$((failures + 1))
fi

# name | boot | the line as the simulator prints it (a fixed string) | as planted
cases='a write|1|pcd write TokenSet32 token 46 value 16384: Success, size 4, reads 16384|pcd write TokenSet32 token 46 value 16384: Success, size 4, reads 8192
a pointer size word|1|pcd write TokenSetPtr token 12 size 40: Invalid Parameter, size word 32, size 15, reads "VESK Reference"|pcd write TokenSetPtr token 12 size 40: Invalid Parameter, size word 40, size 15, reads "VESK Reference"
a callback|1|  callback 1: guid the caller'"'"'s, token 0x10004, size 4, data 09000000, the token read 1 meanwhile|  callback 1: guid another, token 0x10004, size 4, data 09000000, the token read 1 meanwhile
a cancelled callback|1|pcd callback cancel 1 on token 36 again: Invalid Parameter|pcd callback cancel 1 on token 36 again: Success
a SKU choice|1|  sku 2 changed token 12  gVeskPlatformTokenSpaceGuid.PcdPlatformName  size 12  value "VESK Laptop"|  sku 2 changed token 12  gVeskPlatformTokenSpaceGuid.PcdPlatformName  size 13  value "VESK Desktop"
the value after the reboot|2|stored at start: pcd token 29 reads 7, token 31 reads 8192|stored at start: pcd token 29 reads 5, token 31 reads 8192
the resolution after the reboot|2|stored at start: pcd tokens 37 38 43 44 53 read 1024 768 1024 768 1|stored at start: pcd tokens 37 38 43 44 53 read 800 600 800 600 0
the card'"'"'s title|1|vlan-config-driver title: "VLAN Configuration (MAC:52540056454B)"|vlan-config-driver title: "VLAN Configuration (MAC:000000000000)"'

echo "$cases" | while IFS='|' read -r name boot line planted; do
  dir="$work/planted"
  rm -rf "$dir" "$work/planted-run"
  mkdir -p "$dir"
  cp "$work/clean/report-1.txt" "$work/clean/report-2.txt" "$dir/"
  if ! grep -qxF "$line" "$dir/report-$boot.txt"; then
    echo "FAIL: $name: the simulator's boot $boot no longer prints: $line" >&2
    exit 1
  fi
  awk -v line="$line" -v planted="$planted" '$0 == line { print planted; next } { print }' \
    "$work/clean/report-$boot.txt" >"$dir/report-$boot.txt"
  if "$root/scripts/firmware-run.sh" --build "$build" --out "$work/planted-run" --from "$dir" \
      >"$work/planted.log" 2>&1; then
    echo "FAIL: $name: a changed line passes: $planted" >&2
    exit 1
  fi
  if ! grep -qxF "+$planted" "$work/planted.log"; then
    echo "FAIL: $name: the failure does not show the changed line:" >&2
    cat "$work/planted.log" >&2
    exit 1
  fi
  echo "caught: $name"
done || failures=$((failures + 1))

[ $failures -eq 0 ] || exit 1
echo "firmware-run-checks: PASS"
