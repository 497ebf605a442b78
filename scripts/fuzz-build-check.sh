#!/bin/bash
# Runs .clusterfuzzlite/build.sh as OSS-Fuzz and ClusterFuzzLite do, without their images:
# a copy of the tree as $SRC/vesk with build.sh beside it, a fresh $OUT and $WORK, clang
# from this machine, the compile flags those engines set for each sanitizer and
# LIB_FUZZING_ENGINE=-fsanitize=fuzzer. One thing differs: the engines compile C++ against
# libc++ (-stdlib=libc++ in CXXFLAGS) and link a libFuzzer built with a C++ library of its
# own, while this machine's libFuzzer is built against libstdc++, so the check compiles
# against libstdc++ (build.sh builds GoogleTest from source for either). The copy of the sources is
# removed before the targets run, as on the engines' fuzzing machines, so a target that
# reads the tree at run time fails here. Then every target in $OUT must start, read its
# seed zip and run a few hundred inputs beyond its seeds, under the engines' sanitizer
# options.
#
# Usage: scripts/fuzz-build-check.sh [-j N] [SANITIZER...]   (default: address undefined)
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=$(nproc)
if [ "${1:-}" = -j ]; then jobs=$2; shift 2; fi
sanitizers=("$@")
[ ${#sanitizers[@]} -gt 0 ] || sanitizers=(address undefined)
export CMAKE_BUILD_PARALLEL_LEVEL=$jobs

# The flags the engines' images set (base-builder's environment).
common="-O1 -fno-omit-frame-pointer -gline-tables-only -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION"
ubsan_checks=array-bounds,bool,builtin,enum,float-divide-by-zero,function,integer-divide-by-zero,null,object-size,return,returns-nonnull-attribute,shift,signed-integer-overflow,unsigned-integer-overflow,unreachable,vla-bound,vptr
ubsan_fatal=array-bounds,bool,builtin,enum,float-divide-by-zero,function,integer-divide-by-zero,null,object-size,return,returns-nonnull-attribute,shift,signed-integer-overflow,unreachable,vla-bound,vptr
sanitizer_flags() {
  case $1 in
    address) echo "-fsanitize=address -fsanitize-address-use-after-scope" ;;
    undefined) echo "-fsanitize=$ubsan_checks -fno-sanitize-recover=$ubsan_fatal" ;;
    memory) echo "-fsanitize=memory -fsanitize-memory-track-origins" ;;
    coverage) echo "-fprofile-instr-generate -fcoverage-mapping" ;;
    *) echo "fuzz-build-check: unknown sanitizer $1" >&2; exit 2 ;;
  esac
}
export ASAN_OPTIONS=alloc_dealloc_mismatch=0:allocator_may_return_null=1:allocator_release_to_os_interval_ms=500:check_malloc_usable_size=0:detect_container_overflow=1:detect_odr_violation=0:detect_leaks=1:detect_stack_use_after_return=1:fast_unwind_on_fatal=0:handle_abort=1:handle_segv=1:handle_sigill=1:max_uar_stack_size_log=16:print_scariness=1:quarantine_size_mb=10:strict_memcmp=1:symbolize=1:use_sigaltstack=1:dedup_token_length=3
export UBSAN_OPTIONS=print_stacktrace=1:print_summary=1:silence_unsigned_overflow=1:halt_on_error=1:symbolize=1:dedup_token_length=3

failed=0
for sanitizer in "${sanitizers[@]}"; do
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/fuzz-build-check.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
  mkdir -p "$tmp/src/vesk" "$tmp/out" "$tmp/work" "$tmp/run"
  # The tree as a checkout has it: tracked files and new ones not ignored.
  git ls-files -z --cached --others --exclude-standard | xargs -0 cp --parents -t "$tmp/src/vesk" 2>/dev/null \
    || git ls-files -z --cached --others --exclude-standard | while IFS= read -r -d '' f; do
         [ -e "$f" ] && cp --parents "$f" "$tmp/src/vesk"; done
  cp .clusterfuzzlite/build.sh "$tmp/src/build.sh"
  flags="$common $(sanitizer_flags "$sanitizer")"
  [ "$sanitizer" = coverage ] || flags="$flags -fsanitize=fuzzer-no-link"
  echo "== $sanitizer: building"
  start=$SECONDS
  (cd "$tmp/src/vesk" &&
   env SRC="$tmp/src" OUT="$tmp/out" WORK="$tmp/work" SANITIZER="$sanitizer" FUZZING_ENGINE=libfuzzer \
       ARCHITECTURE=x86_64 FUZZING_LANGUAGE=c++ CC=clang CXX=clang++ \
       CFLAGS="$flags" CXXFLAGS="$flags" LIB_FUZZING_ENGINE=-fsanitize=fuzzer \
       bash "$tmp/src/build.sh" > "$tmp/build.log" 2>&1) || {
    tail -40 "$tmp/build.log"; echo "fuzz-build-check: build.sh failed under $sanitizer" >&2; exit 1; }
  echo "   built in $((SECONDS - start)) s: $(tail -1 "$tmp/build.log")"
  rm -rf "$tmp/src" "$tmp/work"

  targets=0
  for t in "$tmp"/out/*; do
    [ -f "$t" ] && [ -x "$t" ] || continue
    name=$(basename "$t")
    targets=$((targets + 1))
    seeds="$tmp/run/$name"
    mkdir -p "$seeds"
    n=0
    if [ -f "$tmp/out/${name}_seed_corpus.zip" ]; then
      unzip -q -o "$tmp/out/${name}_seed_corpus.zip" -d "$seeds"
      n=$(find "$seeds" -type f | wc -l)
    fi
    dict=()
    [ -f "$tmp/out/$name.dict" ] && dict=("-dict=$tmp/out/$name.dict")
    log="$tmp/run/$name.log"
    if [ "$sanitizer" = coverage ]; then
      # A coverage build replays inputs: the seeds, each once.
      (cd "$tmp/run" && LLVM_PROFILE_FILE="$tmp/run/$name.profraw" \
        "$t" -runs=0 "$seeds" > "$log" 2>&1) && ok=1 || ok=0
    else
      (cd "$tmp/run" && "$t" -seed=1 -runs=$((n + 300)) -timeout=25 -rss_limit_mb=2560 "${dict[@]}" \
        "$seeds" > "$log" 2>&1) && ok=1 || ok=0
    fi
    if [ $ok = 1 ] && grep -q "INITED" "$log" && grep -q "Done" "$log"; then
      printf '   %-52s %5d seeds %s ok\n' "$name" "$n" "${dict:+dict}"
    else
      printf '   %-52s FAILED\n' "$name"; tail -30 "$log"; failed=1
    fi
  done
  if [ $targets -eq 0 ]; then echo "fuzz-build-check: no target in \$OUT" >&2; failed=1; fi
  rm -rf "$tmp"
  trap - EXIT
done
exit $failed
