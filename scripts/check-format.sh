#!/bin/sh
# Checks C++ sources against .clang-format (clang-format 14): lists every file whose
# layout differs and fails when there is one. With no file named it checks every tracked
# .cpp and .h file; --fix rewrites the files instead of listing them.
set -eu
cd "$(dirname "$0")/.."
FORMAT=$(command -v clang-format-14 || command -v clang-format) ||
  { echo "check-format: clang-format not found (scripts/setup.sh installs it)" >&2; exit 2; }
fix=0
if [ "${1:-}" = "--fix" ]; then
  fix=1
  shift
fi
if [ $# -eq 0 ]; then
  set -- $(git ls-files '*.cpp' '*.h')
fi
if [ $fix -eq 1 ]; then
  "$FORMAT" -i --style=file "$@"
  exit 0
fi
differ=0
for f in "$@"; do
  if ! "$FORMAT" --style=file "$f" | cmp -s "$f" -; then
    echo "$f"
    differ=$((differ + 1))
  fi
done
if [ $differ -ne 0 ]; then
  echo "$differ file(s) differ from .clang-format; scripts/check-format.sh --fix rewrites them" >&2
  exit 1
fi
