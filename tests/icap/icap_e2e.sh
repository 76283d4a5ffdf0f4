#!/bin/bash
# icap_e2e.sh CASE SERVICE ORIGIN EXAMPLES
# squid in front of two c-icap servers running the kxsm service (SERVICE,
# srv_kxsm.so beside the module), with the squid and c-icap settings of
# EXAMPLES/squid-icap.conf and EXAMPLES/c-icap.conf, driven with curl. The
# origins: tests/proxy/files_origin.py for downloads, ORIGIN (the proxy
# tests' origin) for the echo of POST bodies. Loopback only, ports picked at
# run time, everything stopped whatever happens.
set -u
case_name=$1 service=$2 origin=$3 examples=$4
kxproxy=""  # lib.sh's start_proxy is not used here
: "$kxproxy"

here=$(dirname "$0")
. "$here/../proxy/lib.sh"
. "$here/../adaptation/squid_lib.sh"
. "$here/icap_lib.sh"
# squid first: c-icap waits for the connections squid keeps open to it.
# c-icap's queue files go once its groups are gone.
icap_shm=()  # "INODE PATH" of each instance's queue
icap_shm_cleanup() {
  for q in "${icap_shm[@]}"; do icap_shm_remove "$q"; done
}
trap 'squid_stop; cleanup; icap_shm_cleanup' EXIT

icap_user=""
[ "$(id -u)" -eq 0 ] && icap_user=c-icap
files="$work/files"
engines="$work/engines"
mkdir -p "$files" "$engines/log" "$engines/spool" "$engines/tmp"
printf '%s%s' 'X5O!P%@AP[4\PZX54(P^)7CC)7}$EICAR' '-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*' \
  > "$files/eicar.com"
printf 'hello\n' > "$files/hello.txt"

# The engines kxproxy's tests use: the example lists and pages, with the
# file scan on (change mode) and the folders in the work folder.
sed -e "s|^log = .*|log = \"$engines/log\"|" -e "s|^spool = .*|spool = \"$engines/spool\"|" \
    -e "s|\"lists/|\"$examples/lists/|" -e "s|^# temp = .*|temp = \"$engines/tmp\"|" \
    -e '/^# ---- virus scan/,/^# ---- features this host/d' \
    "$examples/kxproxy.toml" > "$work/engines.toml"
cat >> "$work/engines.toml" <<EOF
[file_scan]
enabled = true
action_mode = 1
[web_mail]
enabled = true
[virus]
disable_cache = true
EOF
[ -n "$icap_user" ] && chown -R "$icap_user" "$engines"

# icap_start N: c-icap instance N from the example, with its own port, pid
# file, commands socket and TmpDir; its process group is stopped at exit.
icap_start() {
  local n=$1 d="$work/icap$1"
  mkdir -p "$d/tmp"
  [ -n "$icap_user" ] && chown -R "$icap_user" "$d"
  local port
  port=$(free_port)
  icap_write_conf "$d" "$port" "$service" "${engine_file:-$work/engines.toml}" "$examples"
  # One child each: what a test sends fits.
  sed -i -e "s|^StartServers .*|StartServers 1|" -e "s|^MaxServers .*|MaxServers 2|" "$d/c-icap.conf"
  setsid c-icap -N -f "$d/c-icap.conf" > "$d/stdout.log" 2>&1 &
  local pid=$!
  groups+=("$pid")
  eval "icap${n}_pid=$pid icap${n}_port=$port"
  local q
  q=$(icap_shm_of "$pid")
  [ -n "$q" ] && icap_shm+=("$q")
  eval "icap${n}_shm=\$q"
  wait_port "$port" 150 || { cat "$d/server.log" "$d/stdout.log" >&2; fail "c-icap $n did not listen"; }
}

# icap_kill N: kills instance N at once, all its processes.
icap_kill() {
  local pid
  eval "pid=\$icap${1}_pid"
  kill -KILL -- "-$pid" 2>/dev/null
  for _ in $(seq 50); do kill -0 -- "-$pid" 2>/dev/null || break; sleep 0.1; done
  wait "$pid" 2>/dev/null
  kill -0 -- "-$pid" 2>/dev/null || eval "icap_shm_remove \"\$icap${1}_shm\""
}

# ICAP transactions instance N served so far.
icap_served() { cat "$work/icap$1/access.log" 2>/dev/null | grep -c 'MOD kxsm'; }

# start_all [balance]: both servers, the origins and squid with the
# example's failover sets (or, with "balance", its load-balancing sets).
start_all() {
  icap_start 1
  icap_start 2
  python3 "$here/../proxy/files_origin.py" "$files" "$work/origin.port" & pids+=($!)
  "$origin" --port-file "$work/origin2.ports" > /dev/null 2>&1 & pids+=($!)
  wait_file "$work/origin.port"
  wait_file "$work/origin2.ports"
  origin_url="http://127.0.0.1:$(cat "$work/origin.port")"
  read -r web _ < "$work/origin2.ports"
  echo_url="http://127.0.0.1:$web/echo"
  icap_squid_conf "$icap1_port" "$icap2_port" "${1:-failover}" "$examples" "$work/icap-squid.conf"
  squid_start "$work/icap-squid.conf"
}

# start_drip: the slow origin (tests/icap/drip_origin.py), at $drip_url; the
# bodies it served land in the work folder.
start_drip() {
  python3 "$here/drip_origin.py" "$work/drip.port" "$work" & pids+=($!)
  wait_file "$work/drip.port"
  drip_url="http://127.0.0.1:$(cat "$work/drip.port")"
}

# get URL [CURL OPTION...]: body in $work/got, head in $work/head, rc.
get() {
  rm -f "$work/got" "$work/head"
  curl -sS --max-time 60 -x "$squid_proxy" -D "$work/head" -o "$work/got" "$@" \
    2> "$work/curl.err"
  rc=$?
}
status() { sed -n '1s/^HTTP\/[0-9.]* \([0-9]*\).*/\1/p' "$work/head" 2>/dev/null; }

# A detection record names the URL.
detected() {
  grep -q "Kxsm.Test.EICAR.UNOFFICIAL|$origin_url$1|" "$engines/log/detections.jsonl" 2>/dev/null ||
    fail "no detection logged for $1"
}

# squid keeps serving: a small clean file comes through whole.
still_serving() {
  get "$origin_url/plain/hello.txt"
  [ "$rc" = 0 ] && [ "$(cat "$work/got")" = hello ] ||
    squid_fail "squid stopped serving after $1: rc=$rc $(cat "$work/curl.err")"
}

# The alert page in place of an infected download.
alert_page() {
  local path=$1; shift
  get "$origin_url$path" "$@"
  [ "$rc" = 0 ] || fail "$path: curl $rc: $(cat "$work/curl.err")"
  [ "$(status)" = 403 ] || fail "$path: not blocked: $(cat "$work/head")"
  grep -q 'virus scan found a threat' "$work/got" || fail "$path: no alert page"
  grep -q 'EICAR' "$work/got" && fail "$path: the file came through"
  detected "$path"
}

# big-eicar.com: 5 MB with the marker at its end.
big_infected() {
  head -c 5000000 /dev/zero | tr '\0' 'a' > "$files/big-eicar.com"
  cat "$files/eicar.com" >> "$files/big-eicar.com"
}

# A streamed download broken off: the client got the head and most of the
# body, never its end.
broken_off() {
  local path=$1
  get "$origin_url$path"
  [ "$rc" = 0 ] && fail "$path: the transfer completed"
  [ "$(status)" = 200 ] || fail "$path: no streamed head: $(cat "$work/head")"
  [ -f "$work/got" ] && grep -q 'EICAR' "$work/got" && fail "$path: the marker came through"
  detected "$path"
}

case $case_name in
  blocked)
    # A category page, a card number in a POST; a POST without one and a
    # large one reach the origin unchanged.
    start_all
    get http://casino.example/
    [ "$rc" = 0 ] || fail "category: curl $rc: $(cat "$work/curl.err")"
    grep -qi 'Gambling' "$work/got" || fail "no category page: $(head -c 300 "$work/got")"
    grep -q 'casino.example' "$engines/log/detections.jsonl" || fail "category not logged"
    still_serving "a category page"
    # A listed host, and the same for a HEAD: the page's fields, no body.
    get http://www.blocked.test/
    grep -qi '<title>Connection blocked</title>' "$work/got" || fail "no host page"
    get -I http://www.blocked.test/
    [ "$rc" = 0 ] || fail "HEAD of a blocked host: curl $rc: $(cat "$work/curl.err")"
    grep -qi '^Content-Type: text/html' "$work/head" || fail "HEAD of a blocked host: $(cat "$work/head")"
    grep -q "<title>" "$work/got" && fail "HEAD of a blocked host got a body"
    still_serving "a page for a HEAD"
    get -d 'card=4111 1111 1111 1111' "$echo_url"
    grep -q 'Private information protected' "$work/got" ||
      fail "no privacy page: $(head -c 300 "$work/got")"
    still_serving "a privacy page"
    for size in 20 100000 2000000; do
      head -c "$size" /dev/zero | tr '\0' 'p' > "$work/post.txt"
      get --data-binary @"$work/post.txt" "$echo_url"
      cmp -s "$work/got" "$work/post.txt" || fail "a clean POST of $size bytes did not arrive whole"
    done
    get -d 'card=4111 1111 1111 1112' "$echo_url"
    [ "$(cat "$work/got")" = 'card=4111 1111 1111 1112' ] || fail "failing Luhn should pass" ;;
  virus)
    # Small downloads squid keeps whole: the alert page. 5 MB ones are
    # streamed: a clean one arrives byte-identical, an infected one is
    # broken off before its end.
    start_all
    alert_page /plain/eicar.com
    alert_page /gzip/eicar.com
    alert_page /webmail/eicar.com
    still_serving "an alert page"
    # Unknown length, short: nothing went out before the verdict, so it
    # still gets a page.
    get "$origin_url/chunked/eicar.com"
    [ "$(status)" = 403 ] || fail "/chunked/eicar.com: not blocked: $(cat "$work/head")"
    grep -q 'EICAR' "$work/got" && fail "/chunked/eicar.com: the file came through"
    big_infected
    broken_off /plain/big-eicar.com
    broken_off /chunked/big-eicar.com
    got=$(stat -c %s "$work/got" 2>/dev/null || echo 0)
    [ "$got" -ge 4000000 ] || fail "only $got bytes came before the verdict: the body was held"
    still_serving "a broken-off download"
    head -c 5000000 /dev/urandom > "$files/clean.bin"
    for path in /plain/clean.bin /chunked/clean.bin /webmail/clean.bin; do
      get "$origin_url$path"
      [ "$rc" = 0 ] || fail "$path: curl $rc: $(cat "$work/curl.err")"
      cmp -s "$work/got" "$files/clean.bin" || fail "$path: the clean file differs"
    done
    get --compressed "$origin_url/gzip/clean.bin"
    cmp -s "$work/got" "$files/clean.bin" || fail "/gzip/clean.bin: the clean file differs"
    left=$(ls -A "$engines/tmp")
    [ -z "$left" ] || fail "temporary files left: $left" ;;
  hold_limit)
    # Around the largest body squid keeps whole (65535 bytes with a length):
    # below it the body is held and gets the page, from it on the answer
    # streams and a detection breaks it off; clean ones of either size come
    # through whole, none stalls.
    for size in 65535 65536 70000; do
      head -c $(( size - 68 )) /dev/zero | tr '\0' 'a' > "$files/pad$size.com"
      cat "$files/eicar.com" >> "$files/pad$size.com"
      head -c "$size" /dev/zero | tr '\0' 'c' > "$files/clean$size.txt"
    done
    start_all
    alert_page /plain/pad65535.com
    broken_off /plain/pad65536.com
    broken_off /plain/pad70000.com
    broken_off /chunked/pad65535.com
    for size in 65535 65536 70000; do
      for kind in plain chunked; do
        get --max-time 20 "$origin_url/$kind/clean$size.txt"
        cmp -s "$work/got" "$files/clean$size.txt" ||
          fail "/$kind/clean$size.txt: rc=$rc $(status): did not arrive whole"
      done
    done ;;
  failover|balance)
    # Killed mid-run, one server leaves the other to scan every request;
    # with both gone, responses fail closed.
    start_all "$([ "$case_name" = balance ] && echo balance)"
    for _ in $(seq 10); do
      alert_page /plain/eicar.com
      still_serving "a request on two servers"
    done
    s1=$(icap_served 1) s2=$(icap_served 2)
    if [ "$case_name" = balance ]; then
      [ "$s1" -gt 0 ] && [ "$s2" -gt 0 ] || fail "not balanced: $s1 and $s2 transactions"
    else
      [ "$s2" = 0 ] || fail "the second server served $s2 transactions while the first was up"
    fi
    icap_kill 1
    # A killed server's queue is its script's to remove: left behind, such
    # files use up the numbers c-icap can take.
    [ -n "$icap1_shm" ] || fail "the queue of c-icap 1 was not found in its maps"
    q1=${icap1_shm#* }
    [ -e "$q1" ] && fail "$q1 left behind by the killed c-icap 1"
    # Until squid takes the dead server out of its sets (after
    # icap_service_failure_limit failures), a transaction it sent there
    # whose response body it cannot send again (over 64 KB) fails closed;
    # under load that window outlasts any fixed pause. Small infected
    # downloads run it down: each is scanned by the other server or
    # refused, never passed on. After that, everything goes to the second
    # server.
    suspended() { grep -c "is suspended: icap://127.0.0.1:$icap1_port/" "$squid_dir/log/cache.log"; }
    for i in $(seq 80); do
      [ "$(suspended)" -ge 2 ] && break
      get "$origin_url/plain/eicar.com"
      cmp -s "$work/got" "$files/eicar.com" && fail "the infected file passed while a server was down"
    done
    [ "$(suspended)" -ge 2 ] || squid_fail "squid did not take the dead server out of its sets"
    echo "squid took the dead server out after $(( i - 1 )) requests"
    before=$(icap_served 2)
    head -c 200000 /dev/urandom > "$files/clean.bin"
    for i in $(seq 10); do
      alert_page /plain/eicar.com
      get http://casino.example/
      grep -qi 'Gambling' "$work/got" || fail "request $i after the kill: no category page"
      get "$origin_url/plain/clean.bin"
      cmp -s "$work/got" "$files/clean.bin" ||
        squid_fail "request $i after the kill: the clean file did not come ($(status), curl $rc)"
    done
    after=$(icap_served 2)
    # Each round is three requests and two responses (the category page
    # comes from the request's scan).
    [ $(( after - before )) -ge 50 ] ||
      fail "the second server scanned only $(( after - before )) of 50 transactions"
    icap_kill 2
    for name in clean.bin hello.txt eicar.com; do
      get "$origin_url/plain/$name"
      [ "$rc" = 0 ] && [ "$(status)" = 200 ] && fail "$name passed with no ICAP server"
      cmp -s "$work/got" "$files/$name" && fail "$name came through unscanned"
    done
    squid_alive || squid_fail "squid died with its ICAP servers" ;;
  killed_mid_transfer)
    # A server killed while a download streams through it: the client's
    # transfer is broken off, with what came a true start of the body and
    # never all of it. The origin drips the body out over seconds, and the
    # kill comes once the first bytes reached the client, so it surely
    # lands mid-transfer. The first download runs on the first server
    # (with a length), the second on the other (chunked).
    start_all
    start_drip
    size=2000000
    n=1
    for kind in drip drip-chunked; do
      rm -f "$work/got"
      curl -sS --max-time 30 -x "$squid_proxy" -o "$work/got" "$drip_url/$kind/$size" \
        2> "$work/curl.err" & dl=$!
      pids+=("$dl")
      for _ in $(seq 200); do
        [ "$(stat -c %s "$work/got" 2>/dev/null || echo 0)" -ge 65536 ] && break
        kill -0 "$dl" 2>/dev/null || break
        sleep 0.05
      done
      seen=$(stat -c %s "$work/got" 2>/dev/null || echo 0)
      [ "$seen" -ge 65536 ] || fail "$kind: the download did not start streaming ($seen bytes)"
      icap_kill $n
      wait "$dl"; rc=$?
      got=$(stat -c %s "$work/got" 2>/dev/null || echo 0)
      [ "$rc" = 0 ] && fail "$kind: the transfer completed after its server was killed"
      [ "$got" -lt "$size" ] || fail "$kind: all $got bytes came after the server was killed"
      cmp -s -n "$got" "$work/got" "$work/drip-$size" || fail "$kind: the bytes that came differ"
      echo "$kind: broken off after $got of $size bytes (curl $rc)"
      if [ "$n" = 1 ]; then
        sleep 1
        still_serving "a server killed mid-transfer"
      fi
      n=2
    done
    squid_alive || squid_fail "squid died with its ICAP servers" ;;
  client_abort)
    # A client that gives up on a streamed download: the server drops the
    # transaction, and the body it spooled to a file goes with it.
    start_all
    start_drip
    curl -sS --max-time 6 -x "$squid_proxy" -o "$work/got" "$drip_url/drip/4000000" \
      2> "$work/curl.err" & dl=$!
    pids+=("$dl")
    spooled=""
    while kill -0 "$dl" 2>/dev/null; do
      [ -n "$(ls -A "$engines/tmp")" ] && spooled=yes
      sleep 0.1
    done
    wait "$dl"; rc=$?
    [ "$rc" = 0 ] && fail "the slow download completed"
    [ -n "$spooled" ] || fail "the held body never went to a file"
    for _ in $(seq 50); do [ -z "$(ls -A "$engines/tmp")" ] && break; sleep 0.1; done
    left=$(ls -A "$engines/tmp")
    [ -z "$left" ] || fail "temporary files left after the client gave up: $left"
    still_serving "a client that gave up" ;;
  wire)
    # What squid would not send, straight to one server: each answer is
    # well formed, and a page in place of a response has a head (and a
    # body, unless it answers a HEAD).
    icap_start 1
    python3 "$here/icap_wire.py" "$icap1_port" || fail "ICAP answers: $(tail -5 "$work/icap1/server.log")" ;;
  parallel)
    # Many transactions at once on each server's threads: every one gets its
    # own verdict.
    start_all balance
    head -c 1000000 /dev/urandom > "$files/clean.bin"
    big_infected
    jobs_=()
    for i in $(seq 12); do
      curl -sS --max-time 60 -x "$squid_proxy" -o "$work/clean$i" "$origin_url/plain/clean.bin" \
        2>/dev/null & jobs_+=($!)
      curl -sS --max-time 60 -x "$squid_proxy" -o "$work/eicar$i" -D "$work/eicar$i.head" \
        "$origin_url/plain/eicar.com" 2>/dev/null & jobs_+=($!)
      curl -sS --max-time 60 -x "$squid_proxy" -o "$work/big$i" "$origin_url/chunked/big-eicar.com" \
        2>/dev/null & jobs_+=($!)
    done
    pids+=("${jobs_[@]}")
    for j in "${jobs_[@]}"; do wait "$j"; done
    for i in $(seq 12); do
      cmp -s "$work/clean$i" "$files/clean.bin" || fail "clean download $i differs"
      grep -q '^HTTP/1.1 403' "$work/eicar$i.head" || fail "infected download $i not blocked"
      grep -q EICAR "$work/big$i" 2>/dev/null && fail "streamed infected download $i came through"
    done
    still_serving "parallel downloads" ;;
  badconfig)
    # An engine file that cannot be read: c-icap says why, and nothing
    # passes unscanned.
    engine_file="$work/missing.toml"
    start_all
    for name in hello.txt eicar.com; do
      get "$origin_url/plain/$name"
      [ "$(status)" = 200 ] && fail "$name passed with the engines not set up"
      cmp -s "$work/got" "$files/$name" && fail "$name came through unscanned"
    done
    get http://casino.example/
    grep -qi Gambling "$work/got" && fail "a page came from engines that are not set up"
    grep -q "kxsm: $work/missing.toml: cannot read the file" "$work/icap1/server.log" ||
      fail "the server log does not say why: $(tail -5 "$work/icap1/server.log")"
    squid_alive || squid_fail "squid died" ;;
  *)
    fail "unknown case" ;;
esac
echo "PASS ($case_name)"
