#!/bin/bash
# Every fuzz target for a time budget: builds the fuzz preset (the sanitize build
# optimised), runs the targets side by side on a few cores, each on a fresh working
# corpus plus its committed seeds, stops a target at a number of executions or when the
# budget is spent, replaces each seed corpus with the smallest set of its seeds and the
# run's inputs that keeps all their coverage, and prints a table: target, executions,
# executions per second of processor time, coverage features, findings (crashes,
# timeouts, leaks, out-of-memory).
#
# Usage: scripts/fuzz-all.sh [options] HOURS
#   -j N          targets run at once (default: half the cores)
#   -r N          executions per target (default: 10000000)
#   -t PATTERN    only the targets whose name contains PATTERN (may repeat)
#   -o DIR        where the working corpora, logs and findings go (default BUILD/fuzz-all)
#   -b BUILD      the build folder of the fuzz preset (default build-fuzz); another one lets
#                 a run go on while the tree is rebuilt
#   --no-build    use the fuzz targets already built
#   --no-merge    leave the seed corpora as they are (no minimising either)
#
# The budget is shared: each target first gets HOURS * jobs / targets; then every slot
# that frees goes to a target still short of its executions, on the corpus it reached.
# Findings stay in DIR/<target>/artifacts/; the logs beside them. The exit status is 1
# when anything was found.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(( ($(nproc) + 1) / 2 ))
out=
bdir="build-fuzz"
runs=10000000
build=1
merge=1
patterns=()
while [ $# -gt 0 ]; do
  case $1 in
    -j) jobs=$2; shift 2 ;;
    -r) runs=$2; shift 2 ;;
    -t) patterns+=("$2"); shift 2 ;;
    -o) out=$2; shift 2 ;;
    -b) bdir=$2; shift 2 ;;
    --no-build) build=0; shift ;;
    --no-merge) merge=0; shift ;;
    -h|--help) sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    -*) echo "fuzz-all: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
if [ $# -ne 1 ] || ! awk -v h="$1" 'BEGIN { exit !(h + 0 > 0) }'; then
  echo "usage: scripts/fuzz-all.sh [-j N] [-r N] [-t PATTERN] [-o DIR] [-b BUILD] [--no-build] [--no-merge] HOURS" >&2
  exit 2
fi
[ -n "$out" ] || out=$bdir/fuzz-all
budget=$(awk -v h="$1" 'BEGIN { printf "%d", h * 3600 }')

# Targets: tests/<dir>/fuzz-<name>.cpp is BUILD/bin/<dir with dashes>-tests-fuzz-<name>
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
  cmake --preset fuzz -B "$bdir" >/dev/null
  cmake --build "$bdir" --target "${names[@]}"
fi

rm -rf "$out"
declare -A done_runs spent cov ft findings
for i in "${!names[@]}"; do
  n=${names[$i]}
  mkdir -p "$out/$n/work" "$out/$n/artifacts"
  done_runs[$n]=0 spent[$n]=0 cov[$n]=0 ft[$n]=0 findings[$n]=0
done

# Instance $4 of target $1 for at most $2 seconds and $3 executions. Instances of one
# target share its working corpus, each with a seed of its own.
run_one() {
  local n=$1 seconds=$2 count=$3 k=$4 i src seeds start status dict cpu
  for i in "${!names[@]}"; do [ "${names[$i]}" = "$n" ] && src=${sources[$i]}; done
  seeds=$(dirname "$src")/corpus/$(basename "$src" .cpp)
  # A target reading a format with keywords has a dictionary beside its source.
  dict=()
  [ -f "${src%.cpp}.dict" ] && dict=(-dict="${src%.cpp}.dict")
  start=$(date +%s)
  status=0
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    "$bdir/bin/$n" -runs="$count" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -seed=$(( RANDOM * 32768 + RANDOM + 1 )) -print_final_stats=1 -artifact_prefix="$out/$n/artifacts/" "${dict[@]}" \
    "$out/$n/work" "$seeds" >"$out/$n/run.log.$k" 2>&1 || status=$?
  # The processor time of the instance: this subshell's children, as `times` tells it
  # ("1m2.345s 0m0.120s", user and system), in milliseconds. `times` runs in this shell
  # (a pipe or a command substitution would ask a new process, which has no children).
  times >"$out/$n/times.$k"
  cpu=$(tail -1 "$out/$n/times.$k" | awk '{
    ms = 0
    for (i = 1; i <= 2; i++) { split($i, p, "m"); sub("s", "", p[2]); ms += (p[1] * 60 + p[2]) * 1000 }
    printf "%d", ms }')
  echo "$(( $(date +%s) - start )) $status $cpu" >"$out/$n/last.$k"
}

# Adds the figures of instance $2 of target $1 to its totals: executions and processor
# time (milliseconds) summed over instances, coverage as the instance that saw most.
account() {
  local n=$1 k=$2 log=$out/$1/run.log.$2 executed cpu line c f
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  read -r _ _ cpu <"$out/$n/last.$k"
  done_runs[$n]=$(( ${done_runs[$n]} + ${executed:-0} ))
  spent[$n]=$(( ${spent[$n]} + ${cpu:-0} ))
  line=$(grep -E '^#[0-9]+.* cov: [0-9]+ ft: [0-9]+' "$log" | tail -1 || true)
  if [ -n "$line" ]; then
    c=$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<<"$line")
    f=$(sed -E 's/.* ft: ([0-9]+).*/\1/' <<<"$line")
    [ "$c" -le "${cov[$n]}" ] || cov[$n]=$c
    [ "$f" -le "${ft[$n]}" ] || ft[$n]=$f
  fi
  cat "$log" >>"$out/$n/log"
  rm -f "$log" "$out/$n/last.$k" "$out/$n/times.$k"
  findings[$n]=$(find "$out/$n/artifacts" -type f \( -name 'crash-*' -o -name 'timeout-*' -o -name 'leak-*' \
                 -o -name 'oom-*' \) | wc -l)
}

# Executions of the running instances of target $1 so far, from their last status lines.
live_runs() {
  local f c s=0
  for f in "$out/$1"/run.log.*; do
    [ -f "$f" ] || continue
    c=$(grep -aoE '^#[0-9]+' "$f" | tail -1 || true)
    c=${c#\#}
    s=$(( s + ${c:-0} ))
  done
  echo $s
}

# A target still wants time while it is short of its executions and found nothing.
declare -A enough
short() { [ -z "${enough[$1]:-}" ] && [ "${done_runs[$1]}" -lt "$runs" ] && [ "${findings[$1]}" -eq 0 ]; }

# The schedule keeps every slot busy. First each target starts once with its share of the
# budget (HOURS * jobs / targets); after that a free slot goes to the target still short
# of its executions that has the fewest instances running, for the time left.
start=$(date +%s)
deadline=$(( start + budget ))
first_share=$(( budget * jobs / ${#names[@]} ))
[ $first_share -ge 30 ] || first_share=30
declare -A running_of job_target job_instance
for n in "${names[@]}"; do running_of[$n]=0; done
queue=("${names[@]}")
running=0
instance=0
tick=
echo "${#names[@]} targets, $jobs at a time, ${first_share}s each at first, $budget s in all"
while :; do
  while [ $running -lt "$jobs" ]; do
    left=$(( deadline - $(date +%s) ))
    [ $left -ge 30 ] || break
    pick=
    if [ ${#queue[@]} -gt 0 ]; then
      pick=${queue[0]}
      queue=("${queue[@]:1}")
      seconds=$(( first_share < left ? first_share : left ))
    else
      for n in "${names[@]}"; do
        short "$n" || continue
        if [ -z "$pick" ] || [ "${running_of[$n]}" -lt "${running_of[$pick]}" ]; then pick=$n; fi
      done
      seconds=$left
    fi
    [ -n "$pick" ] || break
    instance=$(( instance + 1 ))
    count=$(( (runs - ${done_runs[$pick]}) / (${running_of[$pick]} + 1) ))
    [ $count -ge 1000 ] || count=1000
    run_one "$pick" "$seconds" "$count" "$instance" &
    job_target[$!]=$pick job_instance[$!]=$instance
    running_of[$pick]=$(( ${running_of[$pick]} + 1 ))
    running=$(( running + 1 ))
  done
  [ $running -gt 0 ] || break
  # Every ten seconds the instances of a target whose executions, finished and running,
  # reached the goal are interrupted (libFuzzer still prints its figures then).
  if [ -z "$tick" ]; then
    sleep 10 &
    tick=$!
  fi
  finished=
  wait -n -p finished || true
  [ -n "$finished" ] || continue
  if [ "$finished" = "$tick" ]; then
    tick=
    for n in "${names[@]}"; do
      [ "${running_of[$n]}" -gt 0 ] && [ -z "${enough[$n]:-}" ] || continue
      [ $(( ${done_runs[$n]} + $(live_runs "$n") )) -ge "$runs" ] || continue
      enough[$n]=1
      for pid in "${!job_target[@]}"; do
        [ "${job_target[$pid]}" = "$n" ] && pkill -INT -P "$pid" || true
      done
    done
    continue
  fi
  n=${job_target[$finished]}
  account "$n" "${job_instance[$finished]}"
  running_of[$n]=$(( ${running_of[$n]} - 1 ))
  running=$(( running - 1 ))
  unset "job_target[$finished]" "job_instance[$finished]"
done

[ -z "$tick" ] || kill "$tick" 2>/dev/null || true

if [ $merge = 1 ]; then
  : >"$out/merged"
  for i in "${!names[@]}"; do
    n=${names[$i]} src=${sources[$i]}
    seeds=$(dirname "$src")/corpus/$(basename "$src" .cpp)
    mkdir -p "$seeds"  # a target moved while the run went on still gets its inputs
    before=$(find "$seeds" -type f | wc -l)
    # The smallest set of the seeds and the run's inputs that keeps every feature either
    # reached, put in the seeds' place only when the merge completed. Seeds written by
    # hand (any name but the 40-digit hash libFuzzer gives its inputs) always stay.
    rm -rf "$out/$n/minimised"
    mkdir -p "$out/$n/minimised"
    if "$bdir/bin/$n" -merge=1 -timeout=10 -rss_limit_mb=2048 "$out/$n/minimised" "$seeds" "$out/$n/work" \
      >"$out/$n/merge.log" 2>&1 && [ -n "$(ls -A "$out/$n/minimised")" ]; then
      find "$seeds" -type f -regextype posix-extended -regex '.*/[0-9a-f]{40}' -delete
      while read -r sum _; do rm -f "$out/$n/minimised/$sum"; done < <(find "$seeds" -type f -exec sha1sum {} +)
      find "$out/$n/minimised" -type f -exec mv -t "$seeds" {} +
      echo "$n: $before seeds, now $(find "$seeds" -type f | wc -l) in $seeds" >>"$out/merged"
    else
      echo "fuzz-all: merging $n failed, see $out/$n/merge.log; its seeds are as they were" >&2
    fi
  done
  cat "$out/merged"
fi

found=0
{
  printf '| target | executions | executions/s per core | coverage (edges) | features | findings |\n'
  printf '|---|---:|---:|---:|---:|---:|\n'
  for n in "${names[@]}"; do
    rate=$(( ${done_runs[$n]} * 1000 / (${spent[$n]} > 0 ? ${spent[$n]} : 1) ))
    printf '| %s | %d | %d | %d | %d | %d |\n' "$n" "${done_runs[$n]}" "$rate" "${cov[$n]}" \
      "${ft[$n]}" "${findings[$n]}"
    [ "${findings[$n]}" -eq 0 ] || found=1
  done
} | tee "$out/table.md"
exit $found
