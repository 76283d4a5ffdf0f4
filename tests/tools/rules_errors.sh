#!/bin/sh
# rules_errors.sh KXSM_SCAN REQUEST_FILE WORK_FOLDER
# Each bad rules file must stop kxsm-scan with exit status 2 and the file,
# line and fault, before any module is loaded.
scan=$1
request=$2
work=$3
run=$(dirname "$0")/run_tool.sh
rules="$work/bad-rules-$$.txt"
fail=0
check() { # TEXT MESSAGE
  printf '%b' "$1" > "$rules"
  "$run" 2 "^kxsm-scan: $rules: $2" -- "$scan" --rules "$rules" "$request" >/dev/null || {
    echo "rules_errors.sh: case failed: $1" >&2
    fail=1
  }
}
check 'url * block\nurl * block score=many\n' 'line 2: score needs a decimal number, found "many"$'
check '# comment\n\n  host *.test deny\n' 'line 3: host action must be pass, block, error or log-only'
check 'url * block\r\nprivacy\r\n' 'line 2: expected KIND SUBJECT ACTION'
check 'url * block name="open quote\n' 'line 1: unterminated quote$'
check 'url * block code=XYZ\n' 'line 1: code is longer than 2 bytes$'
check 'redirect * http://x/\n' 'line 1: unknown rule kind "redirect"'
check 'privacy x block name=a-name-that-is-far-too-long-for-an-item\n' 'line 1: privacy name'
rm -f "$rules"
"$run" 2 "^kxsm-scan: cannot read $work/absent-rules.txt$" -- \
  "$scan" --rules "$work/absent-rules.txt" "$request" >/dev/null || fail=1
"$run" 2 "^kxsm-scan: --rules needs a file$" -- "$scan" "$request" --rules >/dev/null || fail=1
"$run" 2 "^kxsm-scan: --page takes no --rules or --page-out$" -- \
  "$scan" --page host --rules "$request" >/dev/null || fail=1
exit $fail
