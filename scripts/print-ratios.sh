#!/bin/sh
# The print engine against the C library: for every pair of tests/bench/print-pairs.h,
# callgrind's instructions per call of the engine's host form, of its firmware form (the
# firmware objects linked into build/efi/print-bench-image.efi and called inside it) and
# of the C library, and the ratios library / host form and library / firmware form (above
# 1 means the engine does less work). Pairs over a long text also give the firmware
# form's instructions per byte of that text. Then the median times of print-bench and
# their ratios. Measures only.
# Usage: scripts/print-ratios.sh [BUILD_DIR]
#   PRINT_ITERATIONS  calls counted per pair and side (2,000)
#   PRINT_BENCH_IMAGE another firmware image to measure (see print-firmware-form.h)
#   PRINT_NO_TIMES    set: instruction counts only
set -eu
build=${1:-build}
count=$build/bin/print-count
bench=$build/bin/print-bench
iterations=${PRINT_ITERATIONS:-2000}
pairs=$(mktemp)
trap 'rm -f "$pairs"' EXIT
"$count" >"$pairs" || { cat "$pairs"; echo "the sides disagree" >&2; exit 1; }
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null --instr-atstart=no \
    "$count" "$1" "$2" "$iterations" 2>&1 | sed -n 's/.*Collected : \([0-9]*\).*/\1/p' | tail -1
}
printf '%-7s %-14s %9s %9s %9s %7s %7s %9s\n' form format host firmware library 'l/host' 'l/fw' 'fw/byte'
while IFS="$(printf '\t')" read -r index name form bytes same; do
  h=$(instructions "$index" engine)
  f=$(instructions "$index" firmware)
  l=$(instructions "$index" library)
  NAME=$name awk -v form="$form" -v h="$h" -v f="$f" -v l="$l" -v i="$iterations" -v b="$bytes" \
    'BEGIN {
      printf "%-7s %-14s %9.1f %9.1f %9.1f %7.2f %7.2f", form, ENVIRON["NAME"], h / i, f / i, l / i, l / h, l / f
      if (b > 0) printf " %9.2f", f / i / b
      printf "\n"
    }'
done <"$pairs"
if [ -x "$bench" ] && [ -z "${PRINT_NO_TIMES:-}" ]; then
  echo
  echo "median time per call (ns), 9 repetitions: host form, firmware form, library, ratios"
  "$bench" --benchmark_repetitions=9 --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, '/_median"/ { gsub(/"/, "", $1); sub(/_median$/, "", $1); t[$1] = $4 }
      END {
        for (k in t) if (k ~ /\/engine$/) {
          s = k; sub(/\/engine$/, "", s)
          printf "%-24s %9.1f %9.1f %9.1f %7.2f %7.2f\n", s, t[k], t[s "/firmware"], t[s "/library"],
            t[s "/library"] / t[k], t[s "/library"] / t[s "/firmware"]
        }
      }' | sort
fi
