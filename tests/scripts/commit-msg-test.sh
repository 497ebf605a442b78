#!/bin/sh
# scripts/hooks/commit-msg: a subject of 72 characters passes, 73 is refused; the
# subject is the first line that is neither blank nor a comment, counted in characters.
set -u
hook="$(cd "$(dirname "$0")/../.." && pwd)/scripts/hooks/commit-msg"
status=0
message=$(mktemp)
trap 'rm -f "$message"' EXIT
repeat() { printf "%${2}s" "" | sed "s/ /$1/g"; }
check() {  # check EXPECTED-STATUS NAME TEXT
  printf '%s\n' "$3" >"$message"
  "$hook" "$message" 2>/dev/null
  got=$?
  [ "$got" -eq "$1" ] || { echo "FAIL: $2: status $got, expected $1"; status=1; }
}
check 0 "72 characters" "$(repeat a 72)"
check 1 "73 characters" "$(repeat a 73)"
check 0 "72 characters, a long body" "$(repeat a 72)

$(repeat b 200)"
check 1 "after comments and blank lines" "# Please enter the commit message

$(repeat a 73)"
check 0 "72 characters of which some take two bytes" "$(repeat é 72)"
check 0 "an empty message (git refuses it itself)" ""
exit $status
