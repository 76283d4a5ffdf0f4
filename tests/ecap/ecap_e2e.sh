#!/bin/bash
# ecap_e2e.sh CASE ADAPTER EXAMPLES
# squid with the eCAP adapter (REQMOD and RESPMOD) in front of a small
# origin, driven with curl on loopback: pages for blocked requests, virus
# scanned downloads held whole or streamed and broken off, and squid still
# serving after each.
set -u
case_name=$1 adapter=$2 examples=$3
# Sourced scripts use these.
: "$adapter" "$examples"

here=$(dirname "$0")
. "$here/../proxy/lib.sh"
. "$here/../adaptation/squid_lib.sh"

files="$work/files"
mkdir -p "$files" "$work/log" "$work/spool" "$work/tmp"
# The anti-virus test file, put together here so that no file of the tree
# holds it whole.
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR' '-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' \
  > "$files/eicar.com"

# The example configuration kxproxy's tests use, with the download scan on
# and its folders in the work folder, writable by squid's user.
sed -e "s|^log = .*|log = \"$work/log\"|" -e "s|^spool = .*|spool = \"$work/spool\"|" \
    -e "s|\"lists/|\"$examples/lists/|" -e "s|^# temp = .*|temp = \"$work/tmp\"|" \
    -e '/^\[file_scan\]/,/^enabled/ s/^enabled = false/enabled = true/' \
    -e 's/^disable_cache = false/disable_cache = true/' \
    "$examples/kxproxy.toml" > "$work/kx.toml"
grep -q '^temp = ' "$work/kx.toml" || fail "the example configuration changed: no temp folder set"
as_squid_user "$work/log" "$work/spool" "$work/tmp"

python3 "$here/../proxy/files_origin.py" "$files" "$work/origin.port" & pids+=($!)
wait_file "$work/origin.port"
origin_url="http://127.0.0.1:$(cat "$work/origin.port")"

config="$work/kx.toml"
# HOLD_LIMIT and THREADS, when set, become the adapter's hold_limit= and
# threads= options. small_hold: no more than 1 byte of a response is kept back.
[ "$case_name" = small_hold ] && HOLD_LIMIT=1
# badconfig: the services name a file that is not there.
[ "$case_name" = badconfig ] && config="$work/missing.toml"
cat > "$work/ecap.conf" <<EOF
loadable_modules $adapter
ecap_enable on
ecap_service kxsm_request reqmod_precache uri=ecap://kxsm.local/scan/request bypass=off config=$config ${HOLD_LIMIT:+hold_limit=$HOLD_LIMIT} ${THREADS:+threads=$THREADS}
ecap_service kxsm_response respmod_precache uri=ecap://kxsm.local/scan/response bypass=off config=$config ${HOLD_LIMIT:+hold_limit=$HOLD_LIMIT} ${THREADS:+threads=$THREADS}
adaptation_access kxsm_request allow all
adaptation_access kxsm_response allow all
EOF
squid_start "$work/ecap.conf"

# get URL [CURL OPTION...]: the body into $work/got, the header into
# $work/head; sets rc (curl's exit status).
get() {
  local url=$1; shift
  rm -f "$work/got" "$work/head"
  curl -sS --max-time 60 -x "$squid_proxy" -D "$work/head" -o "$work/got" "$@" "$url" \
    2> "$work/curl.err"
  rc=$?
}

# squid still serves: a small clean file arrives whole.
still_serving() {
  printf 'still here\n' > "$files/alive.txt"
  get "$origin_url/plain/alive.txt"
  [ "$rc" = 0 ] && [ "$(cat "$work/got")" = "still here" ] ||
    squid_fail "squid stopped serving after $1 (curl $rc: $(cat "$work/curl.err"))"
}

detected() {
  grep -q "Kxsm.Test.EICAR.UNOFFICIAL|$origin_url$1|" "$work/log/detections.jsonl" 2>/dev/null ||
    squid_fail "no detection logged for $1"
}

case $case_name in
  blocked)
    # A blocked category: the module's page, without asking the origin.
    get "http://casino.example/"
    [ "$rc" = 0 ] || squid_fail "category: curl $rc: $(cat "$work/curl.err")"
    grep -qi 'Gambling' "$work/got" || squid_fail "no category page: $(head -c 300 "$work/got")"
    grep -q 'casino.example' "$work/log/detections.jsonl" || squid_fail "not logged"
    still_serving "a category page"
    # A blocked host.
    get "http://www.blocked.test/"
    grep -qi '<title>Connection blocked</title>' "$work/got" || squid_fail "no host page"
    still_serving "a host page"
    # A tunnel (CONNECT) goes through unread.
    get "$origin_url/plain/alive.txt" -p
    [ "$rc" = 0 ] && [ "$(cat "$work/got")" = "still here" ] ||
      squid_fail "tunnel: curl $rc: $(cat "$work/curl.err")"
    still_serving "a tunnel" ;;
  post)
    # Private data in a POST body: the body is held and scanned, the page
    # comes instead of the origin's answer; a body without it goes on.
    get "$origin_url/plain/alive.txt" --data-binary 'name=Jane+Doe&card=4111+1111+1111+1111'
    [ "$rc" = 0 ] || squid_fail "post: curl $rc: $(cat "$work/curl.err")"
    grep -q 'Private information protected' "$work/got" ||
      squid_fail "no privacy page: $(head -c 300 "$work/got")"
    still_serving "a privacy page"
    # The origin answers POST with 501: the request went through.
    get "$origin_url/plain/alive.txt" --data-binary 'name=Jane+Doe&card=4111+1111+1111+1112'
    grep -q '^HTTP/1.1 501' "$work/head" || squid_fail "a clean POST did not reach the origin: $(cat "$work/head")"
    still_serving "a clean POST" ;;
  virus)
    # A small infected download, plain and gzip-encoded: held whole, the
    # alert page comes in place of it.
    for path in /plain/eicar.com /gzip/eicar.com; do
      get "$origin_url$path"
      [ "$rc" = 0 ] || squid_fail "$path: curl $rc: $(cat "$work/curl.err")"
      grep -q '^HTTP/1.1 403' "$work/head" || squid_fail "$path: not blocked: $(cat "$work/head")"
      grep -q 'virus scan found a threat' "$work/got" || squid_fail "$path: no alert page"
      grep -q 'EICAR' "$work/got" && squid_fail "$path: the file came through"
      detected "$path"
      still_serving "$path"
    done
    # Inside a 5 MB body: streamed while scanned, broken off before its end
    # (chunked too: squid must not end the chunks as if it were whole).
    head -c 5000000 /dev/urandom > "$files/big-eicar.com"
    cat "$files/eicar.com" >> "$files/big-eicar.com"
    for path in /plain/big-eicar.com /gzip/big-eicar.com /chunked/big-eicar.com; do
      get "$origin_url$path"
      [ "$rc" = 0 ] && squid_fail "$path: the transfer completed"
      grep -q '^HTTP/1.1 200' "$work/head" || squid_fail "$path: no streamed header: $(cat "$work/head")"
      got=$(stat -c %s "$work/got" 2>/dev/null || echo 0)
      [ "$got" -lt 5000000 ] || squid_fail "$path: $got bytes came through"
      [ "$got" -ge 2000000 ] || squid_fail "$path: only $got bytes came before the verdict"
      detected "$path"
      still_serving "$path"
    done
    left=$(ls -A "$work/tmp")
    [ -z "$left" ] || squid_fail "temporary files left: $left" ;;
  clean)
    # A clean 5 MB download, plain, gzip-encoded and chunked: byte-identical.
    head -c 5000000 /dev/urandom > "$files/clean.bin"
    for path in /plain/clean.bin /chunked/clean.bin; do
      get "$origin_url$path"
      [ "$rc" = 0 ] || squid_fail "$path: curl $rc: $(cat "$work/curl.err")"
      cmp -s "$work/got" "$files/clean.bin" || squid_fail "$path: the download differs"
      still_serving "$path"
    done
    get "$origin_url/gzip/clean.bin" --compressed
    [ "$rc" = 0 ] || squid_fail "gzip: curl $rc: $(cat "$work/curl.err")"
    cmp -s "$work/got" "$files/clean.bin" || squid_fail "/gzip/clean.bin: the download differs"
    # A small one, held whole, arrives whole too.
    head -c 30000 /dev/urandom > "$files/small.bin"
    get "$origin_url/plain/small.bin"
    cmp -s "$work/got" "$files/small.bin" || squid_fail "small.bin differs"
    # squid reconfigured with another engine configuration (its log folder
    # elsewhere): the services start the module anew with it and scan on.
    mkdir -p "$work/log2"
    as_squid_user "$work/log2"
    sed "s|^log = .*|log = \"$work/log2\"|" "$work/kx.toml" > "$work/kx2.toml"
    sed -i "s|config=$work/kx.toml|config=$work/kx2.toml|" "$squid_dir/squid.conf"
    "$squid_bin" -n "$squid_service" -k reconfigure -f "$squid_dir/squid.conf" ||
      squid_fail "reconfigure failed"
    for _ in $(seq 50); do
      grep -q 'Reconfiguring Squid' "$squid_dir/log/cache.log" && break; sleep 0.1
    done
    sleep 1
    get "$origin_url/plain/eicar.com"
    grep -q '^HTTP/1.1 403' "$work/head" || squid_fail "not scanned after reconfigure: $(cat "$work/head")"
    grep -q "Kxsm.Test.EICAR.UNOFFICIAL|$origin_url/plain/eicar.com|" "$work/log2/detections.jsonl" ||
      squid_fail "the new configuration is not in use"
    still_serving "a reconfiguration"
    left=$(ls -A "$work/tmp")
    [ -z "$left" ] || squid_fail "temporary files left: $left" ;;
  small_hold)
    # hold_limit=1: even the small infected file is streamed, so it is
    # broken off after its header instead of getting the page; a clean one
    # streams through whole.
    get "$origin_url/plain/eicar.com"
    [ "$rc" = 0 ] && squid_fail "the transfer completed: $(cat "$work/head")"
    grep -q 'EICAR' "$work/got" 2>/dev/null && squid_fail "the file came through"
    detected /plain/eicar.com
    still_serving "a broken-off small file"
    head -c 300000 /dev/urandom > "$files/clean.bin"
    get "$origin_url/plain/clean.bin"
    cmp -s "$work/got" "$files/clean.bin" || squid_fail "clean.bin differs" ;;
  parallel)
    # Many transactions at once, their scans on the adapter's threads: each
    # gets its own answer.
    head -c 300000 /dev/urandom > "$files/clean.bin"
    head -c 30000 /dev/urandom > "$files/small-eicar.com"
    cat "$files/eicar.com" >> "$files/small-eicar.com"
    curls=()
    for i in $(seq 24); do
      if [ $((i % 3)) = 0 ]; then path=/plain/small-eicar.com; else path=/chunked/clean.bin; fi
      curl -sS --max-time 60 -x "$squid_proxy" -o "$work/got.$i" -w '%{http_code}' \
        "$origin_url$path" > "$work/code.$i" 2> "$work/err.$i" &
      curls+=($!)
    done
    for p in "${curls[@]}"; do wait "$p"; done
    for i in $(seq 24); do
      if [ $((i % 3)) = 0 ]; then
        [ "$(cat "$work/code.$i")" = 403 ] || squid_fail "infected $i: $(cat "$work/code.$i" "$work/err.$i")"
        grep -q 'EICAR' "$work/got.$i" && squid_fail "infected $i came through"
      else
        cmp -s "$work/got.$i" "$files/clean.bin" ||
          squid_fail "clean $i differs: $(cat "$work/code.$i" "$work/err.$i")"
      fi
    done
    still_serving "parallel downloads" ;;
  memory)
    # Transactions end: 1000 scanned downloads leave squid's memory where it
    # was (a transaction squid never let go cost about 85 KB).
    head -c 10000 /dev/urandom > "$files/page.bin"
    # many N: N downloads on each of 10 connections at once.
    many() {
      local urls=() curls=()
      for _ in $(seq "$1"); do urls+=("$origin_url/plain/page.bin"); done
      for k in $(seq 10); do
        curl -sS --max-time 120 -x "$squid_proxy" "${urls[@]}" > "$work/many.$k" \
          2> "$work/curl.$k" & curls+=($!)
      done
      for p in "${curls[@]}"; do wait "$p" || squid_fail "curl: $(cat "$work"/curl.*)"; done
      for k in $(seq 10); do
        [ "$(stat -c %s "$work/many.$k")" = $(( $1 * 10000 )) ] || squid_fail "downloads came short"
      done
    }
    rss() { awk '/^VmRSS:/ {print $2}' "/proc/$squid_pid/status"; }
    many 10
    before=$(rss)
    many 100
    after=$(rss)
    echo "squid RSS: $before kB before, $after kB after 1000 downloads"
    [ $(( after - before )) -lt 30000 ] || squid_fail "squid grew from $before to $after kB"
    still_serving "1000 downloads" ;;
  badconfig)
    # Without its configuration the module cannot judge anything: every
    # message fails closed with a page, and cache.log says why.
    get "$origin_url/plain/eicar.com"
    grep -q '^HTTP/1.1 502' "$work/head" || squid_fail "not failed closed: $(cat "$work/head")"
    grep -q 'scan module is not available' "$work/got" || squid_fail "no page: $(head -c 300 "$work/got")"
    grep -q 'EICAR' "$work/got" && squid_fail "the file came through"
    grep -q "kxsm-ecap: .*missing.toml" "$squid_dir/log/cache.log" || squid_fail "cache.log does not say why" ;;
  *)
    fail "unknown case" ;;
esac
squid_stop
grep -q 'kxsm-ecap: .*fault' "$squid_dir/log/cache.log" && squid_fail "the adapter reported a fault"
echo "PASS ($case_name)"
