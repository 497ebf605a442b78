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
cmake --build --preset coverage -j4
rm -rf build-coverage/profiles
mkdir -p build-coverage/profiles
status=0
ctest --preset coverage "$@" || status=$?

if ! ls build-coverage/profiles/*.profraw >/dev/null 2>&1; then
  echo "coverage: no test ran, so there is no profile to read" >&2
  exit 2
fi
"$PROFDATA" merge -sparse build-coverage/profiles/*.profraw -o build-coverage/coverage.profdata
# Every instrumented program the build makes now: the test executables, the fuzz
# replayers, the benchmarks and vesk. A program left in bin/ by an older build (a target
# renamed or removed) is not read: its functions, built from older sources, would not
# match the profile.
set --
for f in $(ninja -C build-coverage -t targets all | sed -n 's|^\(bin/[^:]*\): CXX_EXECUTABLE_LINKER.*|\1|p'); do
  f=build-coverage/$f
  if [ -f "$f" ] && [ -x "$f" ]; then
    if [ $# -eq 0 ]; then set -- "$f"; else set -- "$@" "-object=$f"; fi
  fi
done
# llvm-cov warns of every function record it cannot match to the profile. Two kinds are
# expected and lose nothing: a program's record of an inline function it includes but
# never emits (hash 0, no code: the programs that emit it carry its counts), and the
# `main` of a program the tests do not run (benchmarks, fuzz replays, reports). Any other
# is one function built two ways, whose counts would be lost: that fails the run.
"$COV" export -summary-only -dump -instr-profile=build-coverage/coverage.profdata "$@" >/dev/null \
  2>build-coverage/mismatches.txt || true
"$COV" export -summary-only -instr-profile=build-coverage/coverage.profdata "$@" >build-coverage/coverage.json \
  2>build-coverage/export.log
grep -v 'functions have mismatched data$' build-coverage/export.log >&2 || true
python3 - build-coverage/mismatches.txt <<'PY' || status=1
import re, sys
unused = unrun = 0
other = []
for line in open(sys.argv[1]):
    m = re.match(r"hash-mismatch: No profile record found for '(.*)' with hash = (0x[0-9a-f]+)$", line.strip())
    if not m:
        continue
    if int(m.group(2), 16) == 0:
        unused += 1
    elif m.group(1) == "main":
        unrun += 1
    else:
        other.append(m.group(1) + " " + m.group(2))
print("coverage: %d records of inline functions a program never emits, %d mains of programs no test runs"
      % (unused, unrun))
for name in sorted(set(other)):
    print("coverage: built two ways, counts lost: " + name, file=sys.stderr)
sys.exit(1 if other else 0)
PY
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
