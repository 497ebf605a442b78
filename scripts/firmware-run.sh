#!/bin/sh
# Runs the four driver images on real firmware: U-Boot's UEFI implementation (Debian's
# u-boot-qemu, its qemu-x86_64 build) under qemu-system-x86_64, with the firmware probe as
# the removable-media boot file of a FAT disk that also holds the drivers and the sample's
# PCD images, and an e1000 network card. The probe starts each driver, drives the PCD
# protocols and the VLAN driver on the card, prints its report on the serial console and
# powers the machine off. The machine boots twice over the same disk: what the first boot
# stored in U-Boot's variable store (a file on the disk) the second one reads back. This
# script captures both reports and checks each against the same probe on the simulator
# (`vesk probe`), the first boot's tokens against `vesk boot --show-pcd`.
#
#   scripts/firmware-run.sh [--build DIR] [--timeout SECONDS] [--out DIR] [--from DIR]
#
# DIR defaults to build/ (a configured and built tree). The disk image, the serial logs and
# the probe's reports (report-1.txt, report-2.txt: the logs' probe lines) go to --out, by
# default DIR/firmware-run/. --from checks the two reports kept in that folder instead of
# booting (a saved run, or reports changed on purpose to see a check fail); qemu is not
# needed then.
# Exit status 0 when every check passes, 1 when one fails, 77 when qemu, U-Boot or mtools
# is missing (scripts/setup.sh installs them).
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
timeout=90
out=""
from=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --from) from=$2; shift 2 ;;
    *) echo "usage: $0 [--build DIR] [--timeout SECONDS] [--out DIR] [--from DIR]" >&2; exit 2 ;;
  esac
done
[ -n "$out" ] || out="$build/firmware-run"

firmware=/usr/lib/u-boot/qemu-x86_64/u-boot.rom
# The network card's address; vesk probe gives its simulated card the same one.
mac=52:54:00:56:45:4B
if [ -z "$from" ]; then
  for tool in qemu-system-x86_64 mmd mcopy mdir mkfs.fat; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "firmware-run: $tool is missing (run scripts/setup.sh)" >&2
      exit 77
    fi
  done
  if [ ! -r "$firmware" ]; then
    echo "firmware-run: $firmware is missing (run scripts/setup.sh)" >&2
    exit 77
  fi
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
failures=0
fail() {
  echo "firmware-run: FAIL: $*" >&2
  failures=$((failures + 1))
}

if [ -n "$from" ]; then
  for n in 1 2; do
    if [ ! -r "$from/report-$n.txt" ]; then
      echo "firmware-run: $from/report-$n.txt is missing" >&2
      exit 1
    fi
    [ "$from/report-$n.txt" -ef "$out/report-$n.txt" ] || cp "$from/report-$n.txt" "$out/report-$n.txt"
  done
  echo "firmware-run: checking the reports of $from"
else
  disk="$out/disk.img"
  rm -f "$disk" "$out"/serial-*.log "$out"/report-*.txt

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
  # (EFI/BOOT/BOOTX64.EFI). The probe ends by powering the machine off, which ends qemu.
  # boot ACCEL N: runs the machine once into serial-N.log; sets verdict to off (qemu ended
  # after the probe's last line), on (the probe finished but the machine stayed on and
  # was ended here), exited (qemu ended before the probe finished), timeout, or refused
  # (the accelerator cannot run this firmware).
  boot() {
    log="$out/serial-$2.log"
    rm -f "$log"
    qemu-system-x86_64 -machine "pc,accel=$1" -m 256 -nographic -no-reboot \
      -netdev user,id=card,restrict=on -device "e1000,netdev=card,mac=$mac" \
      -bios "$firmware" -drive "file=$disk,format=raw,if=ide" \
      -serial "file:$log" -monitor none </dev/null >"$out/qemu-$2.log" 2>&1 &
    qemu=$!
    started=$(date +%s)
    verdict=timeout
    while :; do
      if ! kill -0 $qemu 2>/dev/null; then
        if grep -q 'vesk-probe: done' "$log" 2>/dev/null; then verdict=off; else verdict=exited; fi
        break
      fi
      if grep -q 'KVM internal error' "$out/qemu-$2.log" 2>/dev/null; then
        verdict=refused
        break
      fi
      if grep -q 'vesk-probe: done' "$log" 2>/dev/null; then
        # The power-off follows the last line at once; a machine still on after a few
        # seconds did not turn off.
        for _ in $(seq 1 50); do
          kill -0 $qemu 2>/dev/null || break
          sleep 0.1
        done
        if kill -0 $qemu 2>/dev/null; then verdict=on; else verdict=off; fi
        break
      fi
      if [ $(($(date +%s) - started)) -ge "$timeout" ]; then
        break
      fi
      sleep 0.1
    done
    kill $qemu 2>/dev/null || true
    wait $qemu 2>/dev/null || true
  }

  # KVM when /dev/kvm is usable; some hosts' KVM cannot run U-Boot's first stage from the
  # flash image (an emulation failure at an iret), and then the run falls back to plain
  # emulation, for both boots.
  # Milliseconds, for the run's times.
  now() { echo $(($(date +%s%N) / 1000000)); }
  seconds() { printf '%d.%d s' $(($1 / 1000)) $(($1 % 1000 / 100)); }
  start=$(now)
  times=""
  accel=tcg
  for n in 1 2; do
    boot_start=$(now)
    if [ $n -eq 1 ] && [ -r /dev/kvm ] && [ -w /dev/kvm ]; then
      accel=kvm
      boot kvm 1
      if [ "$verdict" = refused ]; then
        echo "firmware-run: KVM cannot run this firmware here; using plain emulation"
        accel=tcg
        boot tcg 1
      fi
    else
      boot $accel $n
    fi
    times="$times${times:+, }boot $n $(seconds $(($(now) - boot_start)))"
    tr -d '\r' <"$out/serial-$n.log" | sed -n 's/^.*vesk-probe: //p' >"$out/report-$n.txt"
    case "$verdict" in
      off) ;;
      on) fail "boot $n: the machine stayed on after the probe's power-off" ;;
      *)
        fail "boot $n: the probe did not finish ($verdict); the last lines of the serial console:"
        tr -d '\r' <"$out/serial-$n.log" | tail -25 >&2
        exit 1
        ;;
    esac
    if [ $n -eq 1 ]; then
      # U-Boot keeps the non-volatile variables in a file on the system partition.
      store=$(mdir -i "$fat" -b ::/ubootefi.var 2>/dev/null || true)
      if [ -n "$store" ]; then
        echo "firmware-run: after boot 1 U-Boot's variable store is ubootefi.var on the disk"
      else
        fail "after boot 1 the disk holds no ubootefi.var: U-Boot kept no variable"
      fi
    fi
  done
  echo "firmware-run: U-Boot under qemu ($accel): $times, $(seconds $(($(now) - start))) in all;" \
    "reports in $out/report-1.txt and report-2.txt"
fi
for n in 1 2; do
  echo "firmware-run: boot $n"
  sed 's/^/  /' "$out/report-$n.txt"
done

# The same probe on the simulator: two runs of `vesk probe` over one variable file are
# the two boots. Where this firmware's HII database refuses forms (U-Boot's does), the
# simulator's is told to refuse them too. Not compared: the firmware's name, the
# mapped-area base (an address the platform chose), the order in which a firmware lists
# the protocols of a kept image, and, where the firmware's database exports no package
# list (U-Boot's answers Not Found), what the simulator's exports.
exports=yes
if grep -q ' package list: export refused ' "$out/report-1.txt"; then
  exports=no
fi
normalize() {
  grep -v '^begin: ' |
    sed -E 's/(PcdMappedAreaBase  size 8  value) .*$/\1 (address)/' |
    if [ $exports = no ]; then sed -E 's/ package list( [0-9A-F-]{36})?: .*$/ package list (not exported)/'; else cat; fi |
    awk '/^  keeps on / { split($0, part, ": "); n = split(part[2], names, " ");
                          for (i = 1; i <= n; i++) for (j = i + 1; j <= n; j++)
                            if (names[j] < names[i]) { t = names[i]; names[i] = names[j]; names[j] = t }
                          line = part[1] ":"; for (i = 1; i <= n; i++) line = line " " names[i]; print line; next }
         { print }'
}
refuses=""
if grep -q ' hii refused: ' "$out/report-1.txt"; then
  refuses=--hii-refuses
fi
variables="$out/simulator.vars"
rm -f "$variables"
for n in 1 2; do
  report="$out/report-$n.txt"
  simulated="$out/simulator-report-$n.txt"
  if "$build/bin/vesk" probe --efi-dir "$efi" --pcd-dir "$pcd" --variables "$variables" $refuses \
      >"$out/simulator-$n.log" 2>&1; then
    sed -n 's/^vesk-probe: //p' "$out/simulator-$n.log" >"$simulated"
    normalize <"$simulated" >"$out/simulator-normalized-$n.txt"
    normalize <"$report" >"$out/firmware-normalized-$n.txt"
    if ! diff -u "$out/simulator-normalized-$n.txt" "$out/firmware-normalized-$n.txt" >"$out/report-$n.diff"; then
      fail "boot $n: the firmware's report differs from the simulator's (- simulator, + firmware):"
      cat "$out/report-$n.diff" >&2
    fi
  else
    fail "boot $n: vesk probe failed:"
    cat "$out/simulator-$n.log" >&2
  fi

  grep -q '^faults: 0$' "$report" || fail "boot $n: the probe reported faults"
  grep '^fault:' "$report" >&2 || true
  for d in pcd-database-driver platform-setup-driver vlan-config-driver health-manager-driver; do
    grep -q "^start $d: " "$report" || fail "boot $n: $d: no start status"
  done
  # Nothing is left installed after unload; a driver without an unload handler stays for
  # the rest of boot, as on any firmware, and says so.
  if grep -E '^[a-z-]+ left behind: [1-9]' "$report" >/dev/null; then
    fail "boot $n: left behind after unload:"
    grep -A3 ' left behind: [1-9]' "$report" >&2
  fi
  checked=$(grep -cE '^[a-z-]+ (left behind: [0-9]+|stays for the rest of boot)$' "$report" || true)
  [ "$checked" -eq 4 ] || fail "boot $n: not every driver was checked after unload"
  # The VLAN driver took back what it had built on the card.
  grep -q '^vlan-config-driver vlan service after the disconnect: opened by driver 0, for a child 0$' "$report" ||
    fail "boot $n: the VLAN driver still holds the card after the disconnect"
done

# What the first boot stored, the second one finds: the tokens of the setup variable
# through the PCD driver, and the resolution the platform-setup driver handed over.
expect() {
  grep -qxF "$2" "$out/report-$1.txt" || fail "boot $1: expected \"$2\""
}
expect 1 'stored at start: variable VeskSetup: Not Found'
expect 1 'stored at start: variable PlatformConfig: Not Found'
expect 2 'stored at start: variable PlatformConfig: Success, attributes 0x7, 8 bytes 0004000000030000'
expect 2 'stored at start: pcd token 29 reads 7, token 31 reads 8192'
expect 2 'stored at start: pcd token 56 reads "fra"'
expect 2 'stored at start: pcd tokens 37 38 43 44 53 read 1024 768 1024 768 1'

# The first boot's tokens equal those `vesk boot --show-pcd` reports, but for the
# mapped-area base: an address the platform chose. (The second boot's differ by what the
# first one stored.)
tokens() {
  grep -E '^(token [0-9]+|[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12} 0x[0-9A-F]{8})  ' |
    sed -E 's/(PcdMappedAreaBase  size 8  value) .*$/\1 (address)/'
}
sim="$out/vesk-boot.txt"
"$build/bin/vesk" boot --show-pcd </dev/null >"$sim" 2>&1 || fail "vesk boot failed"
sed -n 's/^pcd //p' "$out/report-1.txt" | tokens >"$out/tokens-firmware.txt"
tokens <"$sim" >"$out/tokens-simulator.txt"
if [ ! -s "$out/tokens-simulator.txt" ]; then
  fail "the simulator reported no tokens"
elif ! diff -u "$out/tokens-simulator.txt" "$out/tokens-firmware.txt" >"$out/tokens.diff"; then
  fail "boot 1: the tokens differ from the simulator's (- simulator, + firmware):"
  cat "$out/tokens.diff" >&2
fi

if [ $failures -ne 0 ]; then
  exit 1
fi
echo "firmware-run: PASS"
