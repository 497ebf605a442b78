#!/bin/sh
# The print engine against the C library: for every pair of tests/bench/print-pairs.h,
# callgrind's instructions per call on each side and their ratio (library / engine:
# above 1 means the engine does less work), then the median times of print-bench and
# their ratio. Measures only. Usage: scripts/print-ratios.sh [BUILD_DIR]
set -eu
build=${1:-build}
count=$build/bin/print-count
bench=$build/bin/print-bench
iterations=${PRINT_ITERATIONS:-2000}
"$count" >/tmp/print-pairs.$$ || { cat /tmp/print-pairs.$$; echo "the two sides disagree" >&2; exit 1; }
instructions() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null --instr-atstart=no \
    "$count" "$1" "$2" "$iterations" 2>&1 | sed -n 's/.*Collected : \([0-9]*\).*/\1/p' | tail -1
}
printf '%-8s %-12s %12s %12s %8s\n' form format engine library ratio
while IFS="$(printf '\t')" read -r index name form same; do
  e=$(instructions "$index" engine)
  l=$(instructions "$index" library)
  awk -v f="$form" -v n="$name" -v e="$e" -v l="$l" -v i="$iterations" \
    'BEGIN { printf "%-8s %-12s %12.1f %12.1f %8.2f\n", f, n, e / i, l / i, l / e }'
done </tmp/print-pairs.$$
rm -f /tmp/print-pairs.$$
if [ -x "$bench" ]; then
  echo
  echo "median time per call (ns), 9 repetitions"
  "$bench" --benchmark_repetitions=9 --benchmark_report_aggregates_only=true --benchmark_format=csv 2>/dev/null |
    awk -F, '/_median"/ { gsub(/"/, "", $1); sub(/_median$/, "", $1); t[$1] = $4 }
      END {
        for (k in t) if (k ~ /\/engine$/) {
          s = k; sub(/\/engine$/, "", s)
          printf "%-22s %10.1f %10.1f %8.2f\n", s, t[k], t[s "/library"], t[s "/library"] / t[k]
        }
      }' | sort
fi
