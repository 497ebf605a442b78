#!/bin/sh
# Line coverage of the host build, per folder: builds build-coverage/ (the host libraries,
# tests and vesk instrumented; the firmware images built as always, from their own flags),
# runs every test, and prints the lines each folder's code has and the share the tests
# reached (fuzz replays aside: the coverage test preset leaves the fuzz label out).
# Arguments go to ctest (for example -R Pcd to measure a few tests only).
# build-coverage/coverage.profdata is kept for llvm-cov show.
set -eu
cd "$(dirname "$0")/.."
./scripts/setup.sh
PROFDATA=$(command -v llvm-profdata-14 || command -v llvm-profdata)
COV=$(command -v llvm-cov-14 || command -v llvm-cov)

cmake --preset coverage >/dev/null
cmake --build --preset coverage
rm -rf build-coverage/profiles
mkdir -p build-coverage/profiles
status=0
ctest --preset coverage "$@" || status=$?

if ! ls build-coverage/profiles/*.profraw >/dev/null 2>&1; then
  echo "coverage: no test ran, so there is no profile to read" >&2
  exit 2
fi
"$PROFDATA" merge -sparse build-coverage/profiles/*.profraw -o build-coverage/coverage.profdata
# Every instrumented program: the test executables, the fuzz replayers and vesk.
set --
for f in build-coverage/bin/*; do
  if [ -f "$f" ] && [ -x "$f" ]; then
    if [ $# -eq 0 ]; then set -- "$f"; else set -- "$@" "-object=$f"; fi
  fi
done
"$COV" export -summary-only -instr-profile=build-coverage/coverage.profdata "$@" >build-coverage/coverage.json
python3 - "$PWD" build-coverage/coverage.json <<'PY'
import json, os, sys
root, report = sys.argv[1], sys.argv[2]
folders = {}
for f in json.load(open(report))["data"][0]["files"]:
    path = os.path.relpath(f["filename"], root)
    if path.startswith("..") or path.startswith("tests/") or path.startswith("build"):
        continue  # system headers, the tests themselves, generated files
    parts = path.split("/")
    # host/ and tools/ by room, every other folder whole.
    folder = "/".join(parts[:2]) if parts[0] in ("host", "tools") and len(parts) > 2 else parts[0]
    lines = f["summary"]["lines"]
    # A room also counts towards its folder's line (host/, tools/), marked as a whole.
    for key in {folder, parts[0] + "/ (whole)" if folder != parts[0] else folder}:
        count, covered = folders.get(key, (0, 0))
        folders[key] = (count + lines["count"], covered + lines["covered"])
total = [0, 0]
print("%-22s %8s %8s %7s" % ("folder", "lines", "covered", "share"))
for folder in sorted(folders):
    count, covered = folders[folder]
    if not folder.endswith("(whole)"):
        total[0] += count
        total[1] += covered
    print("%-22s %8d %8d %6.1f%%" % (folder, count, covered, 100.0 * covered / count if count else 0))
print("%-22s %8d %8d %6.1f%%" % ("all", total[0], total[1], 100.0 * total[1] / total[0] if total[0] else 0))
PY
exit $status
