#!/bin/bash
# proxy_hostile.sh CASE KXPROXY ORIGIN EXAMPLES
# Clients and origins that misbehave: idle and slow connections, requests
# framed to be read two ways, origins that send more than they frame. Each
# case starts the test origin and kxproxy on loopback and stops both.
set -u
case_name=$1 kxproxy=$2 origin=$3 examples=$4

. "$(dirname "$0")/lib.sh"
# The memory checks of "spool" and "chunk_lines": under AddressSanitizer freed memory is kept
# in quarantine (256 MB by default), which would hide what it measures.
[ "$case_name" = spool ] || [ "$case_name" = chunk_lines ] && export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}quarantine_size_mb=8"
# "nofile": the proxy starts under a low soft descriptor limit.
if [ "$case_name" = nofile ]; then
  hard=$(ulimit -H -n)
  [ "$hard" = unlimited ] || [ "$hard" -gt 512 ] || { echo "ok ($case_name): skipped, hard limit $hard"; exit 0; }
  ulimit -S -n 256
fi
start_proxy
port=${proxy##*:}
c() { curl -sS --max-time 20 -x "$proxy" "$@"; }

# Sends a raw request on a new connection (fd 3) and sets `status` to the
# first line of the answer, empty when none came within $2 seconds (5).
send_raw() {
  status=
  exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect"
  printf '%b' "$1" >&3
  IFS=$' \r' read -r -t "${2:-5}" _ code _ <&3 && status=$code
}
# Whether the proxy closed fd 3 within 3 s, what is left of the answer read.
closed_raw() { timeout 3 cat <&3 > /dev/null; local r=$?; exec 3<&-; [ "$r" = 0 ]; }

page_answers() {  # the small page still answers, promptly
  c --max-time 5 -o "$work/got" "$origin_url/page" || fail "page not answered: $1"
  grep -q 'Origin page' "$work/got" || fail "page body: $1"
}

host_hdr="Host: 127.0.0.1:$web"
# The origin's upload counts: started, complete, broken off, and the bytes
# of the last one so far.
uploads() { curl -sS --max-time 5 --noproxy '*' "$origin_url/uploads"; }
# Sets started, complete and partial once more than $1 uploads broke off, or
# after 5 s.
wait_partial() {
  for _ in $(seq 50); do
    read -r started complete partial _ <<< "$(uploads)"
    [ "$partial" -gt "$1" ] && return
    sleep 0.1
  done
}

case $case_name in
  idle)
    # 300 connections that send nothing, and 40 open tunnels, hold no
    # thread: another client is served at once. (A tunnel to the proxy
    # itself is refused, so they are not chained.)
    for _ in $(seq 300); do exec {fd}<>"/dev/tcp/127.0.0.1/$port" || fail "connect"; done
    for i in $(seq 40); do
      exec {fd}<>"/dev/tcp/127.0.0.1/$port" || fail "connect"
      printf 'CONNECT 127.0.0.1:%s HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' "$echo_port" >&"$fd"
      IFS=$' \r' read -r -t 5 _ code _ <&"$fd" || fail "tunnel $i: no answer"
      [ "$code" = 200 ] || fail "tunnel $i: $code"
      IFS=$'\r' read -r -t 5 _ <&"$fd"  # the empty line
    done
    page_answers "with idle connections and open tunnels" ;;
  limit)
    # Beyond --max-connections a client gets 503 at once, not a wait.
    fds=()
    for _ in $(seq 20); do exec {fd}<>"/dev/tcp/127.0.0.1/$port"; fds+=("$fd"); done
    sleep 0.3
    code=$(c --max-time 5 -o "$work/got" -w '%{http_code}' "$origin_url/page")
    [ "$code" = 503 ] || fail "over the bound: status $code"
    for fd in "${fds[@]}"; do exec {fd}<&-; done
    for _ in $(seq 50); do
      code=$(c --max-time 5 -o /dev/null -w '%{http_code}' "$origin_url/page")
      [ "$code" = 200 ] && break
      sleep 0.1
    done
    [ "$code" = 200 ] || fail "after the others closed: status $code" ;;
  keepalive_timeout)
    # A kept connection with no next request is closed after
    # --keepalive-timeout (1 s here), well before --timeout (10 s).
    send_raw "GET $origin_url/page HTTP/1.1\r\n$host_hdr\r\n\r\n"
    [ "$status" = 200 ] || fail "status '$status'"
    closed_raw || fail "kept connection not closed after the keep-alive timeout" ;;
  drip)
    # A slow stream (5 bytes every 0.4 s for 3.2 s) reaches the client as it
    # comes, and is not cut by a 2 s timeout it never idles for.
    curl -sS -N --max-time 20 -x "$proxy" -o "$work/got" "$origin_url/drip" & pids+=($!)
    curl_pid=$!
    sleep 1.5
    grep -q drip0 "$work/got" 2>/dev/null || fail "nothing passed on after 1.5 s"
    wait "$curl_pid" || fail "curl failed"
    [ "$(cat "$work/got")" = "$(printf 'drip%s' 0 1 2 3 4 5 6 7)" ] || fail "got '$(cat "$work/got")'" ;;
  slow_upload)
    # A 4 s upload under a 2 s timeout: idle time counts, not the transfer.
    head -c 12000 /dev/urandom > "$work/up"
    c --limit-rate 3k -o "$work/got" --data-binary @"$work/up" "$origin_url/echo" || fail "post"
    cmp -s "$work/up" "$work/got" || fail "echoed body differs" ;;
  retry)
    # The origin closes a kept connection after reading the request. A POST
    # is not sent again; a GET is, on a fresh connection.
    code=$(c -o /dev/null "$origin_url/page" --next -x "$proxy" -o /dev/null -w '%{http_code}' \
      -d x "$origin_url/flaky")
    [ "$code" = 502 ] || fail "POST: status $code"
    [ "$(c "$origin_url/hits")" = 1 ] || fail "POST reached the origin $(c "$origin_url/hits") times"
    code=$(c -o /dev/null "$origin_url/page" --next -x "$proxy" -o "$work/got" -w '%{http_code}' \
      "$origin_url/flaky")
    [ "$code" = 200 ] && [ "$(cat "$work/got")" = ok ] || fail "GET: status $code"
    [ "$(c "$origin_url/hits")" = 3 ] || fail "GET: $(c "$origin_url/hits") hits, not 3"
    # A PUT is idempotent, but its body went to the origin as it came and
    # is gone: it is not sent again either.
    printf 'streamed body' > "$work/small"
    code=$(c -o /dev/null "$origin_url/page" --next -x "$proxy" -o /dev/null -w '%{http_code}' \
      -T "$work/small" "$origin_url/flaky")
    [ "$code" = 502 ] || fail "PUT: status $code"
    [ "$(c "$origin_url/hits")" = 4 ] || fail "PUT reached the origin $(( $(c "$origin_url/hits") - 3 )) times" ;;
  framing)
    # Requests whose body could be read two ways: answered, then closed.
    post="POST $origin_url/echo HTTP/1.1\r\n$host_hdr\r\n"
    body='5\r\nhello\r\n0\r\n\r\n'
    while IFS='|' read -r want name head rest; do
      send_raw "$post$head\r\n$rest" 5
      [ "$status" = "$want" ] || fail "$name: status '$status', not $want"
      closed_raw || fail "$name: connection not closed"
    done <<TABLE
400|TE xchunked|Transfer-Encoding: xchunked\r\n|$body
400|TE chunked, identity|Transfer-Encoding: chunked, identity\r\n|$body
400|TE chunked twice|Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n|$body
400|TE folded|Transfer-Encoding: chunked\r\n identity\r\n|$body
400|TE and Content-Length|Transfer-Encoding: chunked\r\nContent-Length: 3\r\n|$body
501|TE gzip, chunked|Transfer-Encoding: gzip, chunked\r\n|$body
400|two Host fields|Host: other.test\r\nContent-Length: 0\r\n|
400|bad chunk size|Transfer-Encoding: chunked\r\n|zz\r\nhello\r\n0\r\n\r\n
400|chunk size overflow|Transfer-Encoding: chunked\r\n|fffffffffffffffff1\r\nhello\r\n0\r\n\r\n
TABLE
    # Chunked in HTTP/1.0.
    send_raw "POST $origin_url/echo HTTP/1.0\r\n$host_hdr\r\nTransfer-Encoding: chunked\r\n\r\n$body"
    [ "$status" = 400 ] || fail "TE in HTTP/1.0: status '$status'"
    closed_raw || fail "TE in HTTP/1.0: not closed"
    # A body that stops coming: 400 after the 2 s timeout, not a silent close.
    send_raw "${post}Content-Length: 100\r\n\r\n0123456789" 8
    [ "$status" = 400 ] || fail "stalled body: status '$status'"
    closed_raw || fail "stalled body: not closed"
    # A header that stops coming: 408 after the 2 s timeout.
    send_raw "GET $origin_url/page HTTP/1.1\r\n$host_hdr\r\n" 8
    [ "$status" = 408 ] || fail "stalled header: status '$status'"
    closed_raw || fail "stalled header: not closed"
    page_answers "after the framing cases" ;;
  trailers|trailers_streamed)
    # Trailer fields never become header fields: one Host reaches the origin,
    # for the bodies of both methods, held for the module's privacy check
    # (trailers) or streamed through as they come (trailers_streamed:
    # privacy off, so the module reads no body).
    for method in POST PUT; do
      send_raw "$method $origin_url/trailers HTTP/1.1\r\n$host_hdr\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\nHost: evil.test\r\nX-Trailer: 1\r\n\r\n"
      [ "$status" = 200 ] || fail "$method: status '$status'"
      timeout 5 cat <&3 | sed '1,/^\r*$/d' > "$work/got"  # the body
      exec 3<&-
      [ "$(grep -ci '^host$' "$work/got")" = 1 ] || fail "$method: Host fields: $(tr '\n' ' ' < "$work/got")"
      grep -qi '^x-trailer$' "$work/got" && fail "$method: a trailer became a header field"
    done
    true ;;
  host_and_length)
    # The origin gets the URI's authority as Host, whatever the client sent,
    # so a blocked virtual host is not reached through an allowed address.
    send_raw "GET $origin_url/host HTTP/1.1\r\nHost: blocked.test\r\nConnection: close\r\n\r\n"
    [ "$status" = 200 ] || fail "status '$status'"
    timeout 5 cat <&3 | sed '1,/^\r*$/d' > "$work/got"
    exec 3<&-
    [ "$(cat "$work/got")" = "127.0.0.1:$web" ] || fail "the origin saw Host '$(cat "$work/got")'"
    # A Connection field naming Content-Length does not take the framing
    # away: the next answer on the connection is still its own.
    c --max-time 5 -o "$work/a" "$origin_url/connection-length" -o "$work/b" "$origin_url/page" ||
      fail "curl"
    [ "$(cat "$work/a")" = first ] || fail "first body: $(head -c 100 "$work/a")"
    grep -q 'Origin page' "$work/b" || fail "second answer: $(head -c 200 "$work/b")"
    # A HEAD answered by the proxy itself (here its 502 page: nothing
    # listens on port 1) gets the page's header and no body, so the answer
    # to the next request on the connection is its own.
    send_raw "HEAD http://127.0.0.1:1/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\nGET $origin_url/page HTTP/1.1\r\n$host_hdr\r\nConnection: close\r\n\r\n"
    timeout 5 cat <&3 > "$work/got"
    exec 3<&-
    [ -n "$status" ] || fail "no answer to the HEAD"
    [ "$(grep -c '^HTTP/1.1 ' "$work/got")" = 1 ] || fail "answers: $(head -c 300 "$work/got")"
    [ "$(grep -c '<!DOCTYPE' "$work/got")" = 1 ] || fail "the HEAD answer carried a page"
    grep -q 'Origin page' "$work/got" || fail "second answer: $(tail -c 300 "$work/got")"
    true ;;
  extra_bytes)
    # What an origin sends past a response's end never answers the next
    # request: held (html), streamed (bin) and 204 bodies.
    for kind in html bin 204; do
      c -o "$work/a" "$origin_url/extra-$kind" -o "$work/b" "$origin_url/page" || fail "$kind: curl"
      grep -q smuggled "$work/a" "$work/b" && fail "$kind: the extra bytes answered a request"
      grep -q 'Origin page' "$work/b" || fail "$kind: second answer: $(head -c 200 "$work/b")"
      if [ "$kind" != 204 ]; then [ "$(cat "$work/a")" = first ] || fail "$kind: first body"; fi
    done ;;
  stream_upload)
    # A body the module does not look at (privacy is off here) reaches the
    # origin while the client still sends it, and --max-body (100000 here)
    # does not bound it. Held bodies: proxy_module.sh held_upload.
    head -c 200000 /dev/urandom > "$work/up"
    while IFS='|' read -r name framing args; do
      before=$(uploads) || fail "$name: no upload counts"
      read -r _ done_before _ _ <<< "$before"
      # shellcheck disable=SC2086
      curl -sS --max-time 30 -x "$proxy" --limit-rate 50k -D "$work/head" -o "$work/got" \
        $args "$origin_url/upload" < "$work/up" & pids+=($!)
      curl_pid=$!
      seen=
      for _ in $(seq 40); do
        read -r started _ _ bytes <<< "$(uploads)"
        kill -0 "$curl_pid" 2>/dev/null || break
        if [ "$started" -gt "${before%% *}" ] && [ "$bytes" -gt 0 ]; then seen=$bytes; break; fi
        sleep 0.1
      done
      [ -n "$seen" ] || fail "$name: nothing reached the origin while the client was sending"
      kill -0 "$curl_pid" 2>/dev/null || fail "$name: the upload was over before the check"
      wait "$curl_pid" || fail "$name: curl failed"
      cmp -s "$work/up" "$work/got" || fail "$name: echoed body differs"
      grep -qi "^X-Framing: $framing" "$work/head" || fail "$name: framing $(grep -i '^X-Framing' "$work/head")"
      read -r _ done_after _ _ <<< "$(uploads)"
      [ "$done_after" = $((done_before + 1)) ] || fail "$name: $done_after complete uploads, not $((done_before + 1))"
    done <<TABLE
PUT with a length|length|-T $work/up
PUT chunked (re-framed as it comes)|chunked|-T -
TABLE
    # 100 Continue only for a body that will be read: not for a request the
    # module refuses on its head, which is answered and closed unread.
    while IFS='|' read -r want name url; do
      send_raw "PUT $url HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"
      [ "$status" = "$want" ] || fail "$name: first answer '$status', not $want"
      if [ "$want" = 100 ]; then
        printf 'hello' >&3
        IFS=$'\r' read -r -t 5 _ <&3  # the empty line after 100
        IFS=$' \r' read -r -t 5 _ code _ <&3
        [ "$code" = 200 ] || fail "$name: final answer '$code'"
        exec 3<&-
      else
        timeout 3 cat <&3 > "$work/got" || fail "$name: connection not closed"
        exec 3<&-
        grep -q '<title>Connection blocked</title>' "$work/got" || fail "$name: no block page"
      fi
    done <<TABLE
100|PUT to the origin|$origin_url/upload
200|PUT to a blocked host (its block page)|http://www.blocked.test/upload
TABLE
    # The next request on the connection starts at the byte after the
    # streamed body: after its length, or after the last chunk and the
    # trailers, however the bytes arrive.
    get="GET $origin_url/page HTTP/1.1\r\n$host_hdr\r\nConnection: close\r\n\r\n"
    while IFS='|' read -r name head body; do
      for split in together apart; do
        exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "$name: cannot connect"
        if [ "$split" = together ]; then
          printf '%b' "PUT $origin_url/upload HTTP/1.1\r\n$host_hdr\r\n$head\r\n$body$get" >&3
        else
          printf '%b' "PUT $origin_url/upload HTTP/1.1\r\n$host_hdr\r\n$head\r\n" >&3
          sleep 0.2
          printf '%b' "$body$get" >&3
        fi
        timeout 5 cat <&3 > "$work/got"
        exec 3<&-
        [ "$(grep -o 'HTTP/1.1 200' "$work/got" | wc -l)" = 2 ] || fail "$name ($split): $(head -c 300 "$work/got")"
        grep -q 'hello world' "$work/got" || fail "$name ($split): the body did not reach the origin"
        grep -q 'Origin page' "$work/got" || fail "$name ($split): the next request not answered"
      done
    done <<TABLE
length|Content-Length: 11\r\n|hello world
chunked, extensions and trailers|Transfer-Encoding: chunked\r\n|6;a=b\r\nhello \r\n5\r\nworld\r\n0;x\r\nX-T: 1\r\n\r\n
TABLE
    page_answers "after the uploads" ;;
  upload_broken)
    # An upload that breaks off after part of it went on as it came: the
    # origin has a request it can see is not whole, never a whole one.
    part=$(head -c 20000 /dev/zero | tr '\0' x)
    while IFS='|' read -r name head body; do
      read -r started_before done_before partial_before _ <<< "$(uploads)"
      exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "$name: cannot connect"
      # The table's body column is the format: it frames the part.
      # shellcheck disable=SC2059
      printf "PUT $origin_url/upload HTTP/1.1\r\n$host_hdr\r\n$head\r\n$body" "$part" >&3
      exec 3<&-  # the client dies
      wait_partial "$partial_before"
      [ "$started" = $((started_before + 1)) ] || fail "$name: the origin saw nothing of the upload"
      [ "$partial" = $((partial_before + 1)) ] || fail "$name: the origin was not told the upload broke off"
      [ "$complete" = "$done_before" ] || fail "$name: the origin got it as a whole request"
    done <<TABLE
length|Content-Length: 100000\r\n|%s
chunked|Transfer-Encoding: chunked\r\n|4e20\r\n%s\r\n
TABLE
    # A body that stops coming after part of it went on: both sides are
    # closed after the 2 s timeout, the client without an answer (the
    # origin has part of a request); one that never starts: 400, and the
    # origin never asked.
    read -r started_before _ partial_before _ <<< "$(uploads)"
    send_raw "PUT $origin_url/upload HTTP/1.1\r\n$host_hdr\r\nContent-Length: 100000\r\n\r\n$part" 8
    [ -z "$status" ] || fail "stalled streamed body: answered '$status'"
    closed_raw || fail "stalled streamed body: not closed"
    wait_partial "$partial_before"
    [ "$partial" = $((partial_before + 1)) ] || fail "stalled streamed body: the origin's side not closed"
    # A bad chunk size after part of the body went on: 400 for the client,
    # and the origin's side closed.
    read -r _ _ partial_before _ <<< "$(uploads)"
    exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "bad chunk: cannot connect"
    printf '%b' "PUT $origin_url/upload HTTP/1.1\r\n$host_hdr\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n" >&3
    sleep 0.3
    printf 'zz\r\n' >&3
    status=
    IFS=$' \r' read -r -t 5 _ status _ <&3
    [ "$status" = 400 ] || fail "bad chunk after part went on: status '$status'"
    closed_raw || fail "bad chunk after part went on: not closed"
    wait_partial "$partial_before"
    [ "$partial" = $((partial_before + 1)) ] || fail "bad chunk after part went on: the origin's side not closed"
    send_raw "PUT $origin_url/upload HTTP/1.1\r\n$host_hdr\r\nContent-Length: 100\r\n\r\n" 8
    [ "$status" = 400 ] || fail "body that never came: status '$status'"
    closed_raw || fail "body that never came: not closed"
    read -r started_after _ <<< "$(uploads)"
    [ "$started_after" = "$started" ] || fail "body that never came: the origin was asked"
    page_answers "after the broken uploads" ;;
  chunk_lines)
    # A chunk's size line or the trailers that never end: the connection is
    # answered and closed once they pass a bound, not held in memory as they
    # grow, for a body streamed through (PUT) and one held (POST).
    rss_before=$(awk '/^VmRSS:/ { print $2 }' "/proc/${pids[1]}/status")
    while IFS='|' read -r name method body; do
      exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "$name: cannot connect"
      # A subshell: the proxy may close while this is still being written.
      ( printf "$method $origin_url/upload HTTP/1.1\r\n$host_hdr\r\nTransfer-Encoding: chunked\r\n\r\n$body"
        head -c 24000000 /dev/zero | tr '\0' a ) >&3 2>/dev/null
      IFS=$' \r' read -r -t 8 _ status _ <&3 || status=
      [ "$status" = 400 ] || fail "$name: status '$status', not 400"
      closed_raw || fail "$name: connection not closed"
    done <<TABLE
extension of the first chunk|PUT|5;x=
extension after a chunk went on|PUT|5\r\nhello\r\n5;x=
trailer field|PUT|5\r\nhello\r\n0\r\nX-Long: 
held body's extension|POST|5\r\nhello\r\n5;x=
TABLE
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/${pids[1]}/status")
    echo "RSS before $rss_before kB, peak $hwm kB"
    [ $(( hwm - rss_before )) -lt 16000 ] || fail "peak RSS $hwm kB from $rss_before kB for 24 MB lines"
    page_answers "after the long chunk lines" ;;
  spool)
    # Held bodies past --spool-threshold (4 KB here) go to temporary files:
    # still scanned whole, passed on intact, and no file is left behind.
    head -c 2000000 /dev/urandom > "$work/up"
    c -o "$work/got" --data-binary @"$work/up" "$origin_url/echo" || fail "post"
    cmp -s "$work/up" "$work/got" || fail "echoed body differs"
    { head -c 300000 /dev/zero | tr '\0' a; printf '&card=4111 1111 1111 1111'; } > "$work/card"
    c -o "$work/got" --data-binary @"$work/card" "$origin_url/echo" || fail "card"
    grep -q 'Private information protected' "$work/got" || fail "the spooled body was not scanned"
    c -o "$work/got" "$origin_url/html/300000" || fail "held response"
    "$origin" --print-html 300000 > "$work/want"
    cmp -s "$work/got" "$work/want" || fail "held response differs"
    # 12 uploads of 8 MB at once: memory stays far below what they add up to.
    head -c 8000000 /dev/urandom > "$work/big"
    rss_before=$(awk '/^VmRSS:/ { print $2 }' "/proc/${pids[1]}/status")
    up_pids=()
    for i in $(seq 12); do
      c -o "$work/echo$i" --data-binary @"$work/big" "$origin_url/echo" & up_pids+=($!)
    done
    for p in "${up_pids[@]}"; do wait "$p" || fail "an upload failed"; done
    for i in $(seq 12); do cmp -s "$work/big" "$work/echo$i" || fail "upload $i differs"; done
    # Held in memory they would take 96 MB at least (more with their copies).
    hwm=$(awk '/^VmHWM:/ { print $2 }' "/proc/${pids[1]}/status")
    echo "RSS before the uploads $rss_before kB, peak $hwm kB"
    [ $(( hwm - rss_before )) -lt 96000 ] || fail "peak RSS $hwm kB from $rss_before kB for 12 x 8 MB held bodies"
    left=$(find "$work/tmp" -name 'kxproxy-body-*' | wc -l)
    [ "$left" = 0 ] || fail "$left temporary files left" ;;
  nofile)
    # The soft limit is raised to the hard one, and the connection bound
    # fits what that allows.
    soft=$(awk '/^Max open files/ { print $4 }' "/proc/${pids[1]}/limits")
    [ "$soft" = "$hard" ] || fail "soft limit $soft, hard $hard"
    grep -q 'at most [0-9]* connections' "$work/proxy.log" || fail "no bound in the log"
    page_answers "after raising the limit" ;;
  *) fail "unknown case" ;;
esac
echo "ok ($case_name)"
