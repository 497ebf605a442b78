#!/bin/sh
# Runs the four driver images on real firmware: U-Boot's UEFI implementation (Debian's
# u-boot-qemu, its qemu-x86_64 build) under qemu-system-x86_64, with the firmware probe as
# the removable-media boot file of a FAT disk that also holds the drivers and the sample's
# PCD images. The probe starts each driver and prints its report on the serial console;
# this script captures it, ends the machine when the probe says it is done, and checks
# the report against the simulator (`vesk boot`).
#
#   scripts/firmware-run.sh [--build DIR] [--timeout SECONDS] [--out DIR]
#
# DIR defaults to build/ (a configured and built tree). The disk image, the serial log and
# the probe's report (the log's probe lines) go to --out, by default DIR/firmware-run/.
# Exit status 0 when every check passes, 1 when one fails, 77 when qemu, U-Boot or mtools
# is missing (scripts/setup.sh installs them).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
timeout=90
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--timeout SECONDS] [--out DIR]" >&2; exit 2 ;;
  esac
done
[ -n "$out" ] || out="$build/firmware-run"

firmware=/usr/lib/u-boot/qemu-x86_64/u-boot.rom
for tool in qemu-system-x86_64 mmd mcopy mkfs.fat; do
  if ! command -v "$tool" >/dev/null 2>&1; then
    echo "firmware-run: $tool is missing (run scripts/setup.sh)" >&2
    exit 77
  fi
done
if [ ! -r "$firmware" ]; then
  echo "firmware-run: $firmware is missing (run scripts/setup.sh)" >&2
  exit 77
fi

efi="$build/efi"
pcd="$build/samples/pcd"
for f in "$efi/firmware-probe.efi" "$efi/pcd-database-driver.efi" "$efi/platform-setup-driver.efi" \
         "$efi/vlan-config-driver.efi" "$efi/health-manager-driver.efi" "$pcd/pei.bin" "$pcd/pei-full.bin" \
         "$pcd/dxe.bin" "$build/bin/vesk"; do
  if [ ! -r "$f" ]; then
    echo "firmware-run: $f is missing (build first: cmake --build --preset default)" >&2
    exit 1
  fi
done

mkdir -p "$out"
disk="$out/disk.img"
log="$out/serial.log"
report="$out/report.txt"
rm -f "$disk" "$log" "$report"

# The disk: an MBR with one EFI system partition from sector 2048, FAT16 inside.
sectors=32768
part_start=2048
part_sectors=$((sectors - part_start))
dd if=/dev/zero of="$disk" bs=512 count=$sectors status=none
le32() { printf "\\$(printf %03o $(($1 & 255)))\\$(printf %03o $(($1 >> 8 & 255)))\\$(printf %03o $(($1 >> 16 & 255)))\\$(printf %03o $(($1 >> 24 & 255)))"; }
{
  printf '\200\000\002\000\357\376\377\377'   # active, CHS start, type 0xEF, CHS end
  le32 $part_start
  le32 $part_sectors
} | dd of="$disk" bs=1 seek=446 conv=notrunc status=none
printf '\125\252' | dd of="$disk" bs=1 seek=510 conv=notrunc status=none
mkfs.fat -F 16 -n VESK --offset=$part_start "$disk" $((part_sectors / 2)) >/dev/null
fat="$disk@@$((part_start * 512))"
export MTOOLS_SKIP_CHECK=1
mmd -i "$fat" ::/EFI ::/EFI/BOOT ::/vesk ::/vesk/pcd
mcopy -i "$fat" "$efi/firmware-probe.efi" ::/EFI/BOOT/BOOTX64.EFI
for d in pcd-database-driver platform-setup-driver vlan-config-driver health-manager-driver; do
  mcopy -i "$fat" "$efi/$d.efi" "::/vesk/$d.efi"
done
for f in pei.bin pei-full.bin dxe.bin; do
  mcopy -i "$fat" "$pcd/$f" "::/vesk/pcd/$f"
done

accel=tcg

# U-Boot's default boot command scans the disks and starts EFI/BOOT/BOOTX64.EFI from the
# first FAT partition it finds. The probe ends with a shutdown request; the watcher below
# ends qemu when the probe's last line appears, whichever comes first, or at the timeout.
start=$(date +%s)
qemu-system-x86_64 -machine pc,accel=$accel -m 256 -nographic -no-reboot -nic none \
  -bios "$firmware" -drive "file=$disk,format=raw,if=ide" \
  -serial "file:$log" -monitor none </dev/null >"$out/qemu.log" 2>&1 &
qemu=$!
verdict=timeout
while :; do
  if grep -q 'vesk-probe: done' "$log" 2>/dev/null; then
    verdict=done
    break
  fi
  if ! kill -0 $qemu 2>/dev/null; then
    verdict=exited
    break
  fi
  if [ $(($(date +%s) - start)) -ge "$timeout" ]; then
    break
  fi
  sleep 0.2
done
# Give the probe's shutdown a moment, then end the machine ourselves.
for _ in 1 2 3 4 5 6 7 8 9 10; do
  kill -0 $qemu 2>/dev/null || break
  sleep 0.1
done
kill $qemu 2>/dev/null || true
wait $qemu 2>/dev/null || true
elapsed=$(($(date +%s) - start))

tr -d '\r' <"$log" | sed -n 's/^.*vesk-probe: //p' >"$report"
echo "firmware-run: U-Boot under qemu ($accel), $elapsed s; report in $report"
sed 's/^/  /' "$report"

failures=0
fail() {
  echo "firmware-run: FAIL: $*" >&2
  failures=$((failures + 1))
}

if [ "$verdict" != done ]; then
  fail "the probe did not finish ($verdict); the last lines of the serial console:"
  tr -d '\r' <"$log" | tail -25 >&2
  exit 1
fi

# Every image loaded, no step of the probe failed.
grep -q '^faults: 0$' "$report" || fail "the probe reported faults"
grep '^fault:' "$report" >&2 || true

# Each start status is the simulator's for the same situation. The simulator boots the
# sample platform with a complete HII database; where this firmware's HII database refuses
# a driver's forms, the driver must refuse to start with that same refusal.
sim="$out/simulator.txt"
"$build/bin/vesk" boot --show-pcd --script /dev/null >"$sim" 2>&1 || {
  fail "vesk boot failed"
  cat "$sim" >&2
}
for d in pcd-database-driver platform-setup-driver vlan-config-driver health-manager-driver; do
  got=$(sed -n "s/^start $d: //p" "$report")
  want=$(awk -v d="$d" '$1 == d { $1 = ""; sub(/^ +/, ""); sub(/ +installed:.*$/, ""); print; exit }' "$sim")
  refused=$(sed -n "s/^$d hii refused: //p" "$report")
  if [ -z "$got" ]; then
    fail "$d: no start status"
  elif [ "$got" = "$want" ]; then
    :
  elif [ -n "$refused" ] && [ "$got" = "$refused" ]; then
    echo "firmware-run: $d: $got (the firmware's HII database refused its forms; the simulator: $want)"
  else
    fail "$d: started with $got, the simulator gives $want"
  fi
done

# The tokens equal those `vesk boot --show-pcd` reports, but for the mapped-area base: an
# address the platform chose.
tokens() {
  grep -E '^(token [0-9]+|[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12} 0x[0-9A-F]{8})  ' |
    sed -E 's/(PcdMappedAreaBase  size 8  value) 0x[0-9A-F]+$/\1 (address)/'
}
sed -n 's/^pcd //p' "$report" | tokens >"$out/tokens-firmware.txt"
tokens <"$sim" >"$out/tokens-simulator.txt"
if [ ! -s "$out/tokens-simulator.txt" ]; then
  fail "the simulator reported no tokens"
elif ! diff -u "$out/tokens-simulator.txt" "$out/tokens-firmware.txt" >"$out/tokens.diff"; then
  fail "the tokens differ from the simulator's (- simulator, + firmware):"
  cat "$out/tokens.diff" >&2
fi

# Nothing is left installed after unload; a driver without an unload handler stays for
# the rest of boot, as on any firmware, and says so.
grep -E '^[a-z-]+ left behind: ' "$report" | grep -v ' left behind: 0$' >"$out/left.txt" || true
if [ -s "$out/left.txt" ]; then
  fail "left behind after unload:"
  grep -A3 ' left behind: [1-9]' "$report" >&2
fi
checked=$(grep -cE '^[a-z-]+ (left behind: [0-9]+|stays for the rest of boot)$' "$report" || true)
[ "$checked" -eq 4 ] || fail "not every driver was checked after unload"

if [ $failures -ne 0 ]; then
  exit 1
fi
echo "firmware-run: PASS"
