#!/bin/bash
# proxy_e2e.sh CASE KXPROXY ORIGIN EXAMPLES
# Starts the test origin and kxproxy on loopback (ports picked by the
# system), runs one case with curl through the proxy, and stops both.
set -u
case_name=$1 kxproxy=$2 origin=$3 examples=$4

. "$(dirname "$0")/lib.sh"
# A port nothing listens on, which the proxy may tunnel to.
if [ "$case_name" = origin_down ]; then
  down=$(free_port 20000 20200) || fail "no free port found"
  extra_tunnel_ports=$down
fi
start_proxy
c() { curl -sS --max-time 60 -x "$proxy" "$@"; }

# Body through the proxy == what the origin printed.
same_body() {  # PATH PRINT-OPTION
  c -o "$work/got" "$origin_url$1" || fail "curl $1"
  "$origin" "$2" > "$work/want"
  cmp -s "$work/got" "$work/want" || fail "$1: body differs ($(stat -c %s "$work/got") bytes)"
}

case $case_name in
  pass)
    same_body /page --print-page
    c -D "$work/head" -o /dev/null "$origin_url/page"
    grep -q '^HTTP/1.1 200' "$work/head" || fail "status"
    grep -qi "^Content-Length: $(stat -c %s "$work/want")" "$work/head" || fail "length: $(cat "$work/head")" ;;
  bodies)
    same_body /chunked --print-chunked
    same_body /close --print-close
    # Close-delimited from an HTTP/1.0 origin: the client gets HTTP/1.1, chunked.
    c -D "$work/head" -o /dev/null "$origin_url/close"
    grep -q '^HTTP/1.1 200' "$work/head" || fail "not answered in 1.1"
    grep -qi '^Transfer-Encoding: chunked' "$work/head" || fail "not re-framed" ;;
  large)
    same_body /large --print-large ;;
  keepalive)
    # Two requests on one client connection reach the origin on one connection too.
    out=$(c -D - -o /dev/null -o /dev/null -w '%{num_connects}\n' "$origin_url/page" "$origin_url/page")
    [ "$(printf '%s\n' "$out" | grep -ci '^X-Conn:' )" = 2 ] || fail "two answers: $out"
    [ "$(printf '%s\n' "$out" | grep -i '^X-Conn:' | sort -u | wc -l)" = 1 ] || fail "origin reused: $out"
    [ "$(printf '%s\n' "$out" | tail -1)" = 0 ] || fail "client reused: $out" ;;
  post)
    # 2 MB makes curl send Expect: 100-continue; the proxy answers it.
    head -c 2000000 /dev/urandom > "$work/up"
    c -o "$work/got" --data-binary @"$work/up" "$origin_url/echo" || fail "post"
    cmp -s "$work/up" "$work/got" || fail "echoed body differs"
    printf '' | c -o "$work/got" -w '%{http_code}' --data-binary @- "$origin_url/echo" | grep -q 200 ||
      fail "empty post" ;;
  connect)
    printf 'through the tunnel\n' > "$work/want"
    # telnet:// sends stdin to the tunnel and prints what comes back.
    timeout 20 curl -sS --max-time 5 -p -x "$proxy" "telnet://127.0.0.1:$echo_port" \
      < "$work/want" > "$work/got" 2>/dev/null
    cmp -s "$work/want" "$work/got" || fail "tunnel gave '$(cat "$work/got")'" ;;
  stop)
    # SIGTERM ends the proxy promptly and cleanly with an idle keep-alive
    # connection, an open tunnel and a request in flight.
    proxy_pid=${pids[1]}
    exec 3<>"/dev/tcp/127.0.0.1/${proxy##*:}"
    printf 'GET %s/page HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n' "$origin_url" >&3
    read -r -t 5 status_line <&3 || fail "no answer on the kept connection"
    case $status_line in "HTTP/1.1 200"*) ;; *) fail "kept connection: $status_line" ;; esac
    # The tunnel's input stays open as long as this script holds the fifo.
    mkfifo "$work/tunnel-in"
    exec 5<>"$work/tunnel-in"
    timeout 25 curl -sS --max-time 20 -p -x "$proxy" "telnet://127.0.0.1:$echo_port" \
      < "$work/tunnel-in" > /dev/null 2>&1 & pids+=($!)
    exec 4<>"/dev/tcp/127.0.0.1/${proxy##*:}"
    printf 'GET %s/page HTTP/1.1\r\nHost: 127.0.0.1\r\n' "$origin_url" >&4  # header not ended
    sleep 0.5
    kill -TERM "$proxy_pid"
    for _ in $(seq 30); do kill -0 "$proxy_pid" 2>/dev/null || break; sleep 0.1; done
    kill -0 "$proxy_pid" 2>/dev/null && fail "still running 3 s after SIGTERM"
    wait "$proxy_pid"; rc=$?
    [ "$rc" = 0 ] || fail "exit status $rc"
    grep -q 'kxproxy: stopped' "$work/proxy.log" || fail "no clean stop" ;;
  origin_down)
    # A port that was free a moment ago: nothing listens on it.
    code=$(c -o "$work/got" -w '%{http_code}' "http://127.0.0.1:$down/")
    [ "$code" = 502 ] || fail "status $code"
    grep -q '502 Bad Gateway' "$work/got" || fail "no 502 page"
    code=$(c -o /dev/null -w '%{http_connect}' -p "telnet://127.0.0.1:$down" < /dev/null 2>/dev/null)
    [ "$code" = 502 ] || fail "CONNECT status $code" ;;
  limits)
    big=$(head -c 20000 /dev/zero | tr '\0' a)
    code=$(c -o "$work/got" -w '%{http_code}' -H "X-Big: $big" "$origin_url/page")
    [ "$code" = 431 ] || fail "header status $code"
    code=$(c -o /dev/null -w '%{http_code}' "ftp://127.0.0.1:$web/")
    [ "$code" = 400 ] || fail "scheme status $code"
    # The proxy is still serving.
    same_body /page --print-page ;;
  body_limit)
    head -c 300000 /dev/zero > "$work/up"
    code=$(c -o /dev/null -w '%{http_code}' --data-binary @"$work/up" "$origin_url/echo")
    [ "$code" = 413 ] || fail "status $code"
    # A page the module holds, longer than the bound by its Content-Length:
    # refused, nothing of it passed on.
    code=$(c -o "$work/got" -w '%{http_code}' "$origin_url/html/300000")
    [ "$code" = 502 ] || fail "held response over the bound: status $code"
    grep -q 'Plain content' "$work/got" && fail "part of the held response came through"
    true ;;
  blocked)
    # A category, a host and a card number in a POST, each gets its page.
    c -o "$work/got" "http://casino.example/" || fail "category"
    grep -qi 'Gambling' "$work/got" || fail "no category page"
    c -o "$work/got" "http://www.blocked.test/" || fail "host"
    grep -qi '<title>Connection blocked</title>' "$work/got" || fail "no host page"
    c -o "$work/got" -d 'card=4111 1111 1111 1111' "$origin_url/echo" || fail "card"
    grep -q 'Private information protected' "$work/got" || fail "no privacy page: $(head -c 300 "$work/got")"
    c -o "$work/got" -d 'card=4111 1111 1111 1112' "$origin_url/echo" || fail "no card"
    [ "$(cat "$work/got")" = 'card=4111 1111 1111 1112' ] || fail "failing Luhn should pass"
    grep -q 'casino.example' "$work/log/detections.jsonl" || fail "not logged" ;;
  *) fail "unknown case" ;;
esac
echo "ok ($case_name)"
