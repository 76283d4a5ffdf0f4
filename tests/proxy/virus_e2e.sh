#!/bin/bash
# virus_e2e.sh CASE KXPROXY ORIGIN EXAMPLES
# Downloads through kxproxy with the virus scan on (libclamav and the test
# signatures beside kxproxy), from a small origin that serves the files of
# the work folder plain, gzip-encoded, chunked and as web-mail attachments.
set -u
case_name=$1 kxproxy=$2 origin=$3 examples=$4
: "$origin" "$examples"

. "$(dirname "$0")/lib.sh"

files="$work/files"
mkdir -p "$files" "$work/tmp"
# The anti-virus test file, put together here so that no file of the tree
# holds it whole.
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR' '-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' \
  > "$files/eicar.com"

# start_scanning_proxy ACTION-MODE [KXPROXY OPTION...]: file scan and web
# mail on with that action mode (1 change, 2 reset) and the size limits of
# SCAN_LIMIT_KB (default 10240).
start_scanning_proxy() {
  local mode=$1; shift
  local limit=${SCAN_LIMIT_KB:-10240}
  cat > "$work/kxproxy.toml" <<EOF
[folders]
log = "$work/log"
spool = "$work/spool"
temp = "$work/tmp"
[file_scan]
enabled = true
action_mode = $mode
size_limit_kb = $limit
change_size_limit_kb = $limit
[web_mail]
enabled = true
size_limit_kb = $limit
change_size_limit_kb = $(( mode == 2 ? 0 : limit ))
action_mode = $(( mode == 2 ? 3 : 1 ))
[virus]
disable_cache = true
EOF
  python3 "$(dirname "$0")/files_origin.py" "$files" "$work/origin.port" & pids+=($!)
  "$kxproxy" --config "$work/kxproxy.toml" --port 0 --port-file "$work/proxy.port" \
    --timeout 20 "$@" > "$work/proxy.log" 2>&1 & pids+=($!)
  proxy_pid=$!
  wait_file "$work/origin.port"
  wait_file "$work/proxy.port"
  proxy="http://127.0.0.1:$(cat "$work/proxy.port")"
  origin_url="http://127.0.0.1:$(cat "$work/origin.port")"
}

# get PATH: the body into $work/got, the header into $work/head; sets rc
# (curl's exit status).
get() {
  rm -f "$work/got" "$work/head"
  curl -sS --max-time 60 -x "$proxy" -D "$work/head" -o "$work/got" "$@" 2> "$work/curl.err"
  rc=$?
}

# A detection record names the URL.
detected() {
  grep -q "Kxsm.Test.EICAR.UNOFFICIAL|$origin_url$1|" "$work/log/detections.jsonl" 2>/dev/null ||
    fail "no detection logged for $1"
}

# No temporary file of a body is left behind.
no_leftovers() {
  local left
  left=$(ls -A "$work/tmp")
  [ -z "$left" ] || fail "temporary files left: $left"
}

# A clean 3 MB file arrives byte-identical in every framing.
clean_downloads() {
  head -c 3000000 /dev/urandom > "$files/clean.bin"
  for path in /plain/clean.bin /chunked/clean.bin /webmail/clean.bin; do
    get "$origin_url$path"
    [ "$rc" = 0 ] || fail "$path: curl $rc: $(cat "$work/curl.err")"
    cmp -s "$work/got" "$files/clean.bin" || fail "$path: clean file differs"
  done
  get --compressed "$origin_url/gzip/clean.bin"
  cmp -s "$work/got" "$files/clean.bin" || fail "/gzip/clean.bin: clean file differs"
}

# big-eicar.com: large enough to be streamed, the marker at its end.
big_infected() {
  head -c 3000000 /dev/zero | tr '\0' 'a' > "$files/big-eicar.com"
  cat "$files/eicar.com" >> "$files/big-eicar.com"
}

case $case_name in
  change)
    # Held and scanned whole: the client gets the alert page, never a byte
    # of the file, in every framing and as a web-mail attachment.
    start_scanning_proxy 1
    for path in /plain/eicar.com /gzip/eicar.com /chunked/eicar.com /webmail/eicar.com; do
      get "$origin_url$path"
      [ "$rc" = 0 ] || fail "$path: curl $rc: $(cat "$work/curl.err")"
      grep -q '^HTTP/1.1 403' "$work/head" || fail "$path: not blocked: $(cat "$work/head")"
      grep -q 'virus scan found a threat' "$work/got" || fail "$path: no alert page"
      grep -q 'EICAR' "$work/got" && fail "$path: the file came through"
      detected "$path"
    done
    # A clean file beside it passes untouched, in each framing.
    clean_downloads
    no_leftovers ;;
  reset)
    # Streamed while scanned: the client gets the header and the body as it
    # comes, except its end; the infected one is broken off, incomplete.
    big_infected
    start_scanning_proxy 2
    for path in /plain/big-eicar.com /gzip/big-eicar.com /chunked/big-eicar.com \
                /webmail/big-eicar.com; do
      get "$origin_url$path"
      [ "$rc" = 0 ] && fail "$path: the transfer completed"
      grep -q '^HTTP/1.1 200' "$work/head" || fail "$path: no streamed header: $(cat "$work/head")"
      [ -f "$work/got" ] && grep -q 'EICAR' "$work/got" && fail "$path: the marker came through"
      detected "$path"
    done
    # Most of the plain file came while it was scanned: nothing stalled.
    get "$origin_url/plain/big-eicar.com"
    got=$(stat -c %s "$work/got" 2>/dev/null || echo 0)
    [ "$got" -ge 2000000 ] || fail "only $got bytes came before the verdict"
    # A clean file streams through whole.
    clean_downloads
    no_leftovers ;;
  range)
    # A download broken off in reset mode leaves the client with part of
    # the file; resuming it with a Range request is refused, while a range
    # of another URL is passed on.
    big_infected
    start_scanning_proxy 2
    get "$origin_url/plain/big-eicar.com"
    [ "$rc" = 0 ] && fail "the transfer completed"
    detected /plain/big-eicar.com
    get -r 2000000- "$origin_url/plain/big-eicar.com"
    grep -q '^HTTP/1.1 403' "$work/head" || fail "range of an infected URL: $(cat "$work/head")"
    grep -q 'EICAR' "$work/got" && fail "the range came through"
    printf 'clean bytes 0123456789\n' > "$files/clean.txt"
    get -r 0-4 "$origin_url/plain/clean.txt"
    grep -q '^HTTP/1.1 206' "$work/head" || fail "clean range: $(cat "$work/head")"
    [ "$(cat "$work/got")" = "clean" ] || fail "clean range gave '$(cat "$work/got")'" ;;
  over_limit)
    # Larger than the scan limit: passed on whole, unscanned, and the log
    # says so; never recorded as clean or as a detection.
    SCAN_LIMIT_KB=1 start_scanning_proxy 1
    head -c 2000000 /dev/zero | tr '\0' 'b' > "$files/over.com"
    cat "$files/eicar.com" >> "$files/over.com"
    for path in /plain/over.com /chunked/over.com; do
      get "$origin_url$path"
      [ "$rc" = 0 ] || fail "$path: curl $rc: $(cat "$work/curl.err")"
      cmp -s "$work/got" "$files/over.com" || fail "$path: did not arrive whole"
      grep -q "\"not_scanned\".*\"url\":\"$origin_url$path\"" "$work/log/detections.jsonl" ||
        fail "$path: the log does not say it was not scanned"
    done
    # Small enough to come with the header and be scanned in one pass.
    head -c 2000 /dev/zero | tr '\0' 'c' > "$files/over-small.com"
    cat "$files/eicar.com" >> "$files/over-small.com"
    get "$origin_url/plain/over-small.com"
    cmp -s "$work/got" "$files/over-small.com" || fail "over-small.com did not arrive whole"
    grep -q "\"not_scanned\".*\"url\":\"$origin_url/plain/over-small.com\"" \
      "$work/log/detections.jsonl" || fail "over-small.com: the log does not say it was not scanned"
    grep -q 'Kxsm.Test.EICAR' "$work/log/detections.jsonl" && fail "an unscanned body was scanned"
    no_leftovers ;;
  over_limit_stream)
    # The module would scan it, but a Content-Length past what the proxy
    # holds is known from the header: the body goes on as it comes, nothing
    # of it held first. The origin sends 1 MB and waits; most of that MB
    # reaches the client meanwhile.
    SCAN_LIMIT_KB=10240 start_scanning_proxy 1 --max-body 2000000
    head -c 6000000 /dev/zero | tr '\0' 'd' > "$files/stall.bin"
    rm -f "$work/got"
    curl -sS --max-time 60 -x "$proxy" -o "$work/got" "$origin_url/stall/stall.bin" \
      2> "$work/curl.err" &
    curl_pid=$!
    pids+=("$curl_pid")
    got=0
    for _ in $(seq 100); do
      got=$(stat -c %s "$work/got" 2>/dev/null || echo 0)
      [ "$got" -ge 524288 ] && break  # curl may keep its last few KB in its buffer
      sleep 0.1
    done
    [ "$got" -ge 524288 ] || fail "only $got bytes came while the origin held the rest"
    touch "$files/stall.bin.go"
    wait "$curl_pid" || fail "curl: $(cat "$work/curl.err")"
    cmp -s "$work/got" "$files/stall.bin" || fail "stall.bin did not arrive whole"
    grep -q "\"not_scanned\".*\"url\":\"$origin_url/stall/stall.bin\"" "$work/log/detections.jsonl" ||
      fail "the log does not say it was not scanned"
    no_leftovers ;;
  large)
    # 100 MB, clean, held on disk past the spool threshold: arrives
    # byte-identical, and the proxy's memory stays under 100 MB.
    SCAN_LIMIT_KB=204800 start_scanning_proxy 1 --max-body 209715200
    head -c 104857600 /dev/urandom > "$files/big.bin"
    curl -sS --max-time 100 -x "$proxy" -o "$work/got" "$origin_url/plain/big.bin" &
    curl_pid=$!
    pids+=("$curl_pid")
    peak=0
    while kill -0 "$curl_pid" 2>/dev/null; do
      rss=$(awk '/^VmRSS:/ {print $2}' "/proc/$proxy_pid/status" 2>/dev/null || echo 0)
      [ "${rss:-0}" -gt "$peak" ] && peak=$rss
      sleep 0.1
    done
    wait "$curl_pid" || fail "curl failed"
    echo "proxy peak RSS: $peak kB"
    cmp -s "$work/got" "$files/big.bin" || fail "the download differs"
    grep -q not_scanned "$work/log/detections.jsonl" 2>/dev/null && fail "it was not scanned"
    [ "$peak" -lt 102400 ] || fail "proxy RSS reached $peak kB"
    # The same file with the marker at its end: scanned to the end, blocked.
    cat "$files/eicar.com" >> "$files/big.bin"
    get "$origin_url/plain/big.bin"
    grep -q '^HTTP/1.1 403' "$work/head" || fail "large infected file: $(cat "$work/head")"
    detected /plain/big.bin
    no_leftovers ;;
  *)
    fail "unknown case" ;;
esac
echo "PASS ($case_name)"
