#!/bin/sh
# run_tool.sh STATUS PATTERN... -- COMMAND [ARG...]
# Runs COMMAND, fails unless it exits with STATUS and its output (stdout and
# stderr) holds a line matching each extended regular expression PATTERN.
expected=$1
shift
patterns=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  patterns="$patterns$1
"
  shift
done
[ "$1" = "--" ] || { echo "run_tool.sh: no command given" >&2; exit 2; }
shift

out=$("$@" 2>&1)
status=$?
echo "$out"
fail=0
if [ "$status" -ne "$expected" ]; then
  echo "run_tool.sh: exit status $status, expected $expected" >&2
  fail=1
fi
printf '%s' "$patterns" | while IFS= read -r p; do
  if ! printf '%s\n' "$out" | grep -Eq -- "$p"; then
    echo "run_tool.sh: no line matches: $p" >&2
    exit 1
  fi
done || fail=1
exit $fail
