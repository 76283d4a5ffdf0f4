#!/bin/sh
# page_has.sh FILE PATTERN...
# Fails unless FILE exists and holds a line matching each extended regular
# expression PATTERN; removes FILE either way.
file=$1
shift
[ -f "$file" ] || { echo "page_has.sh: $file was not written" >&2; exit 1; }
fail=0
for p in "$@"; do
  grep -Eq -- "$p" "$file" || { echo "page_has.sh: no line of $file matches: $p" >&2; fail=1; }
done
rm -f "$file"
exit $fail
