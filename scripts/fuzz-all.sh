#!/bin/bash
# Every fuzz target for a time budget: builds the fuzz preset (the sanitize build
# optimised), runs the targets side by side on a few cores, each on a fresh working
# corpus plus its committed seeds, stops a target at a number of executions or when the
# budget is spent, merges what each run found into its seed corpus (only the inputs that
# add coverage), and prints a table: target, executions, executions per second, coverage
# features, findings (crashes, timeouts, leaks, out-of-memory).
#
# Usage: scripts/fuzz-all.sh [options] HOURS
#   -j N          targets run at once (default: half the cores)
#   -r N          executions per target (default: 10000000)
#   -t PATTERN    only the targets whose name contains PATTERN (may repeat)
#   --no-build    use the fuzz targets already built
#   --no-merge    leave the seed corpora as they are
#
# The budget is shared: each target first gets HOURS * jobs / targets, then the time
# left goes to the targets still short of their executions, on the corpus they reached.
# Findings stay in build-fuzz/fuzz-all/<target>/artifacts/; the logs beside them. The
# exit status is 1 when anything was found.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(( ($(nproc) + 1) / 2 ))
runs=10000000
build=1
merge=1
patterns=()
while [ $# -gt 0 ]; do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    -r) runs=$2; shift 2 ;;
    -t) patterns+=("$2"); shift 2 ;;
    --no-build) build=0; shift ;;
    --no-merge) merge=0; shift ;;
    -h|--help) sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz-all: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -ne 1 ] || ! awk -v h="$1" 'BEGIN { exit !(h + 0 > 0) }'; then
  echo "usage: scripts/fuzz-all.sh [-j N] [-r N] [-t PATTERN] [--no-build] [--no-merge] HOURS" >&2
  exit 2
fi
budget=$(awk -v h="$1" 'BEGIN { printf "%d", h * 3600 }')
out=build-fuzz/fuzz-all

# Targets: tests/<dir>/fuzz-<name>.cpp is build-fuzz/bin/<dir with dashes>-tests-fuzz-<name>
# with its seeds in tests/<dir>/corpus/fuzz-<name>/.
names=() sources=()
while read -r src; do
  dir=$(dirname "${src#tests/}")
  name=${dir//\//-}-tests-$(basename "$src" .cpp)
  if [ ${#patterns[@]} -gt 0 ]; then
    keep=0
    for p in "${patterns[@]}"; do [[ $name == *"$p"* ]] && keep=1; done
    [ $keep = 1 ] || continue
  fi
  names+=("$name") sources+=("$src")
done < <(find tests -mindepth 2 -name 'fuzz-*.cpp' | sort)
[ ${#names[@]} -gt 0 ] || { echo "fuzz-all: no fuzz target matches" >&2; exit 2; }

if [ $build = 1 ]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz --target "${names[@]}"
fi

rm -rf "$out"
declare -A done_runs spent cov ft findings
for i in "${!names[@]}"; do
  n=${names[$i]}
  mkdir -p "$out/$n/work" "$out/$n/artifacts"
  done_runs[$n]=0 spent[$n]=0 cov[$n]=0 ft[$n]=0
done

# Instance $4 of target $1 for at most $2 seconds and $3 executions. Instances of one
# target share its working corpus, each with a seed of its own.
run_one() {
  local n=$1 seconds=$2 count=$3 k=$4 i src seeds start status
  for i in "${!names[@]}"; do [ "${names[$i]}" = "$n" ] && src=${sources[$i]}; done
  seeds=$(dirname "$src")/corpus/$(basename "$src" .cpp)
  start=$(date +%s)
  status=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "build-fuzz/bin/$n" -runs="$count" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -seed=$(( RANDOM * 32768 + RANDOM + 1 )) -print_final_stats=1 -artifact_prefix="$out/$n/artifacts/" \
    "$out/$n/work" "$seeds" >"$out/$n/round.log.$k" 2>&1 || status=$?
  echo "$(( $(date +%s) - start )) $status" >"$out/$n/last.$k"
}

# Adds the figures of the last round of $1 to its totals: executions and processor
# seconds summed over its instances, coverage as the instance that saw most.
account() {
  local n=$1 log executed seconds line c f
  for log in "$out/$n"/round.log.*; do
    executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
    read -r seconds _ <"$out/$n/last.${log##*.}"
    done_runs[$n]=$(( ${done_runs[$n]} + ${executed:-0} ))
    spent[$n]=$(( ${spent[$n]} + seconds ))
    line=$(grep -E '^#[0-9]+.* cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
    if [ -n "$line" ]; then
      c=$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<<"$line")
      f=$(sed -E 's/.* ft: ([0-9]+).*/\1/' <<<"$line")
      [ "$c" -le "${cov[$n]}" ] || cov[$n]=$c
      [ "$f" -le "${ft[$n]}" ] || ft[$n]=$f
    fi
    cat "$log" >>"$out/$n/log"
    rm -f "$log" "$out/$n/last.${log##*.}"
  done
  findings[$n]=$(find "$out/$n/artifacts" -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'leak-*' \
                 -o -name 'oom-*' \) | wc -l)
}

deadline=$(( $(date +%s) + budget ))
pending=("${names[@]}")
round=1
while [ ${#pending[@]} -gt 0 ]; do
  left=$(( deadline - $(date +%s) ))
  [ $left -ge 30 ] || break
  # Fewer targets than cores: a target gets several instances.
  per=$(( jobs / ${#pending[@]} )); [ $per -ge 1 ] || per=1
  slots=$(( ${#pending[@]} * per )); [ $slots -le "$jobs" ] || slots=$jobs
  share=$(( left * slots / (${#pending[@]} * per) ))
  [ $share -ge 30 ] || share=30
  echo "round $round: ${#pending[@]} targets, $per instance(s) each, $slots at a time, up to ${share}s each"
  running=0
  for n in "${pending[@]}"; do
    for k in $(seq 1 $per); do
      if [ $running -ge "$jobs" ]; then wait -n || true; running=$(( running - 1 )); fi
      run_one "$n" "$share" $(( (runs - ${done_runs[$n]} + per - 1) / per )) "$k" &
      running=$(( running + 1 ))
    done
  done
  wait || true
  next=()
  for n in "${pending[@]}"; do
    account "$n"
    if [ ${done_runs[$n]} -lt "$runs" ] && [ "${findings[$n]}" -eq 0 ]; then next+=("$n"); fi
  done
  pending=("${next[@]+"${next[@]}"}")
  round=$(( round + 1 ))
done

if [ $merge = 1 ]; then
  for i in "${!names[@]}"; do
    n=${names[$i]} src=${sources[$i]}
    seeds=$(dirname "$src")/corpus/$(basename "$src" .cpp)
    before=$(find "$seeds" -type f | wc -l)
    "build-fuzz/bin/$n" -merge=1 -timeout=10 -rss_limit_mb=2048 "$seeds" "$out/$n/work" >"$out/$n/merge.log" 2>&1 ||
      echo "fuzz-all: merging $n failed, see $out/$n/merge.log" >&2
    echo "$n: $(( $(find "$seeds" -type f | wc -l) - before )) inputs added to $seeds" >>"$out/merged"
  done
  cat "$out/merged"
fi

found=0
{
  printf '| target | executions | executions/s per core | coverage (edges) | features | findings |\n'
  printf '|---|---:|---:|---:|---:|---:|\n'
  for n in "${names[@]}"; do
    rate=$(( ${done_runs[$n]} / (${spent[$n]} > 0 ? ${spent[$n]} : 1) ))
    printf '| %s | %d | %d | %d | %d | %d |\n' "$n" "${done_runs[$n]}" "$rate" "${cov[$n]}" \
      "${ft[$n]}" "${findings[$n]}"
    [ "${findings[$n]}" -eq 0 ] || found=1
  done
} | tee "$out/table.md"
exit $found
