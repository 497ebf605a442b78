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

# U-Boot's UEFI starts the probe from the first FAT partition it finds
# (EFI/BOOT/BOOTX64.EFI). The probe ends with a shutdown request; the watcher ends qemu
# when the probe's last line appears, whichever comes first, or at the timeout.
# boot ACCEL: runs the machine once; sets verdict to done, exited, timeout or refused
# (the accelerator cannot run this firmware).
boot() {
  rm -f "$log"
  qemu-system-x86_64 -machine "pc,accel=$1" -m 256 -nographic -no-reboot -nic none \
    -bios "$firmware" -drive "file=$disk,format=raw,if=ide" \
    -serial "file:$log" -monitor none </dev/null >"$out/qemu.log" 2>&1 &
  qemu=$!
  started=$(date +%s)
  verdict=timeout
  while :; do
    if grep -q 'vesk-probe: done' "$log" 2>/dev/null; then
      verdict=done
      break
    fi
    if grep -q 'KVM internal error' "$out/qemu.log" 2>/dev/null; then
      verdict=refused
      break
    fi
    if ! kill -0 $qemu 2>/dev/null; then
      verdict=exited
      break
    fi
    if [ $(($(date +%s) - started)) -ge "$timeout" ]; then
      break
    fi
    sleep 0.2
  done
  # Give the probe's shutdown a moment, then end the machine.
  for _ in 1 2 3 4 5; do
    kill -0 $qemu 2>/dev/null || break
    sleep 0.1
  done
  kill $qemu 2>/dev/null || true
  wait $qemu 2>/dev/null || true
}

# KVM when /dev/kvm is usable; some hosts' KVM cannot run U-Boot's first stage from the
# flash image (an emulation failure), and then the run falls back to plain emulation.
start=$(date +%s)
accel=tcg
if [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
  accel=kvm
  boot kvm
  if [ "$verdict" = refused ]; then
    echo "firmware-run: KVM cannot run this firmware here; using plain emulation"
    accel=tcg
  fi
fi
if [ "$accel" = tcg ]; then
  boot tcg
fi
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

# Each status is the simulator's for the same situation: the same probe, run on the
# simulator by `vesk probe` over the same files, must report the same. Where this
# firmware's HII database refuses forms (U-Boot's does), the simulator's is told to refuse
# them too. Not compared: the firmware's name, the mapped-area base (an address the
# platform chose), and the order in which a firmware lists the protocols of a kept image.
normalize() {
  grep -v '^begin: ' |
    sed -E 's/(PcdMappedAreaBase  size 8  value) .*$/\1 (address)/' |
    awk '/^  keeps on / { split($0, part, ": "); n = split(part[2], names, " ");
                          for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
                            if (names[j] < names[i]) { t = names[i]; names[i] = names[j]; names[j] = t }
                          line = part[1] ":"; for (i = 1; i <= n; i++) line = line " " names[i]; print line; next }
         { print }'
}
refuses=""
if grep -q ' hii refused: ' "$report"; then
  refuses=--hii-refuses
fi
simulated="$out/simulator-report.txt"
if "$build/bin/vesk" probe --efi-dir "$efi" --pcd-dir "$pcd" $refuses >"$out/simulator.log" 2>&1; then
  sed -n 's/^vesk-probe: //p' "$out/simulator.log" >"$simulated"
  normalize <"$simulated" >"$out/simulator-normalized.txt"
  normalize <"$report" >"$out/firmware-normalized.txt"
  if ! diff -u "$out/simulator-normalized.txt" "$out/firmware-normalized.txt" >"$out/report.diff"; then
    fail "the firmware's report differs from the simulator's (- simulator, + firmware):"
    cat "$out/report.diff" >&2
  fi
else
  fail "vesk probe failed:"
  cat "$out/simulator.log" >&2
fi
for d in pcd-database-driver platform-setup-driver vlan-config-driver health-manager-driver; do
  grep -q "^start $d: " "$report" || fail "$d: no start status"
done

# The tokens equal those `vesk boot --show-pcd` reports, but for the mapped-area base: an
# address the platform chose.
tokens() {
  grep -E '^(token [0-9]+|[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12} 0x[0-9A-F]{8})  ' |
    sed -E 's/(PcdMappedAreaBase  size 8  value) .*$/\1 (address)/'
}
sim="$out/vesk-boot.txt"
"$build/bin/vesk" boot --show-pcd </dev/null >"$sim" 2>&1 || fail "vesk boot failed"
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
