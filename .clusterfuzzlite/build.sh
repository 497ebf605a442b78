#!/bin/bash
# Builds every fuzz target of the tree the way OSS-Fuzz and ClusterFuzzLite build a
# project: with their compiler and flags ($CC, $CXX, $CFLAGS, $CXXFLAGS: the sanitizer of
# $SANITIZER and -fsanitize=fuzzer-no-link on every object, the libraries under test
# included) and their engine ($LIB_FUZZING_ENGINE, linked into the targets alone). Puts into
# $OUT one binary a target, its committed seeds as <target>_seed_corpus.zip and, where the
# target reads a format with keywords, <target>.dict. The build tree goes to $WORK.
#
# The engines run it from the project's folder ($SRC/vesk) with this file copied to
# $SRC/build.sh; it also runs from anywhere as .clusterfuzzlite/build.sh
# (scripts/fuzz-build-check.sh does so with the engines' environment).
set -eu

if [ -f cmake/vesk.cmake ]; then
  top=$(pwd)
elif [ -n "${SRC:-}" ] && [ -f "$SRC/vesk/cmake/vesk.cmake" ]; then
  top=$SRC/vesk
else
  top=$(cd "$(dirname "$0")/.." && pwd)
fi
: "${OUT:?OUT must name the folder the targets go to}"
: "${LIB_FUZZING_ENGINE:?LIB_FUZZING_ENGINE must hold the engine to link}"
work=${WORK:-/tmp}/vesk-fuzz-build
mkdir -p "$OUT" "$work"

cflags=${CFLAGS:-}
cxxflags=${CXXFLAGS:-}
# The driver code is built without RTTI (it is freestanding C++), which the vptr check of
# UndefinedBehaviorSanitizer needs.
if [ "${SANITIZER:-}" = undefined ]; then
  cxxflags="$cxxflags -fno-sanitize=vptr"
fi

# GoogleTest from its sources, built with these flags (the engines' C++ library is libc++,
# for which no packaged GoogleTest is built); Debian and Ubuntu put them here.
gtest_source=${VESK_GTEST_SOURCE:-/usr/src/googletest}
if [ ! -f "$gtest_source/CMakeLists.txt" ]; then
  echo "build.sh: GoogleTest sources not found in $gtest_source (package googletest)" >&2
  exit 1
fi

# The build type is left empty so that the engine's flags are the only ones.
cmake -S "$top" -B "$work" -G Ninja \
  -DCMAKE_BUILD_TYPE= \
  -DCMAKE_C_COMPILER="${CC:-clang}" -DCMAKE_CXX_COMPILER="${CXX:-clang++}" \
  -DCMAKE_C_FLAGS="$cflags" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DVESK_FUZZ_ENGINE="$LIB_FUZZING_ENGINE" -DVESK_GTEST_SOURCE="$gtest_source" >/dev/null
cmake --build "$work" --target vesk-fuzz-targets

# fuzz-targets.txt: one line a target: name, seed folder, source name (fuzz-<name>).
count=0
while read -r name corpus source; do
  [ -n "$name" ] || continue
  cp "$work/bin/$name" "$OUT/$name"
  rm -f "$OUT/${name}_seed_corpus.zip"
  if [ -n "$(ls -A "$corpus" 2>/dev/null)" ]; then
    (cd "$corpus" && zip -q -X -r "$OUT/${name}_seed_corpus.zip" .)
  fi
  dict=$(dirname "$(dirname "$corpus")")/$source.dict
  if [ -f "$dict" ]; then
    cp "$dict" "$OUT/$name.dict"
  fi
  count=$((count + 1))
done < "$work/fuzz-targets.txt"
echo "build.sh: $count fuzz targets in $OUT"
