#!/bin/bash
# proxy_filters.sh CASE KXPROXY ORIGIN EXAMPLES
# What the proxy lets through and what it says: CONNECT rated by the host
# and URL filters and kept to the allowed ports and away from the proxy
# itself, the Host the origin gets, requests framed two ways, the access
# log and the proxy's own pages.
set -u
case_name=$1 kxproxy=$2 origin=$3 examples=$4

. "$(dirname "$0")/lib.sh"

# The proxy's own port, for the case that tunnels to it: one nothing
# listens on a moment before.
if [ "$case_name" = connect_self ]; then
  self_port=$(free_port 20300 20500) || fail "no free port found"
  extra_tunnel_ports=$self_port
  export KXPROXY_ARGS="--port $self_port"
fi
start_proxy
port=${proxy##*:}
# The origin's echo port is a tunnel port; its HTTP routes are on [::1] too.
tunnel_port=$echo_port
wait_file "$work/origin6.port"
read -r v6_port < "$work/origin6.port"
c() { curl -sS --max-time 20 -x "$proxy" "$@"; }

# CONNECT TARGET: the status of the proxy's answer in $status, its body
# (what came before the connection closed) in $work/answer.
connect() {
  status=
  exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect"
  printf 'CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n' "$1" "$1" >&3
  IFS=$' \r' read -r -t 10 _ status _ <&3
  timeout 5 cat <&3 | sed '1,/^\r*$/d' > "$work/answer"
  exec 3<&-
}
# The lines of a JSON-lines file that parse, as one JSON array.
json_lines() {
  python3 -c 'import json,sys; print(json.dumps([json.loads(l) for l in open(sys.argv[1])]))' "$1"
}
# A field of the access log line for a URL (the last such line).
access_field() {  # URL FIELD
  python3 - "$work/log/access.jsonl" "$1" "$2" <<'EOF'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
found = [l for l in lines if l["url"] == sys.argv[2]]
v = found[-1][sys.argv[3]] if found else "<no line>"
print("null" if v is None else v)
EOF
}

case $case_name in
  connect_host)
    # A host the host filter blocks is never contacted: 403, the module's
    # page and its detection record.
    connect blocked.test:443
    [ "$status" = 403 ] || fail "blocked host: status '$status'"
    grep -q '<title>Connection blocked</title>' "$work/answer" || fail "no host page: $(head -c 300 "$work/answer")"
    grep -q 'blocked.test' "$work/log/detections.jsonl" || fail "no detection record"
    # Sub-domains and the log-only host: blocked, and passed with its record.
    connect www.blocked.test:443
    [ "$status" = 403 ] || fail "sub-domain: status '$status'"
    # An allowed host on an allowed port still tunnels.
    printf 'through the tunnel\n' > "$work/want"
    timeout 20 curl -sS --max-time 5 -p -x "$proxy" "telnet://127.0.0.1:$tunnel_port" \
      < "$work/want" > "$work/got" 2>/dev/null
    cmp -s "$work/want" "$work/got" || fail "tunnel gave '$(cat "$work/got")'" ;;
  connect_url)
    # A category the URL filter blocks: 403 with its page and record, also
    # on another allowed port.
    connect casino.example:443
    [ "$status" = 403 ] || fail "blocked category: status '$status'"
    grep -qi 'Gambling' "$work/answer" || fail "no category page: $(head -c 300 "$work/answer")"
    grep -q 'https://casino.example/' "$work/log/detections.jsonl" || fail "no detection record"
    connect "www.casino.test:$tunnel_port"
    [ "$status" = 403 ] || fail "blocked category on port $tunnel_port: status '$status'"
    grep -q "https://www.casino.test:$tunnel_port/" "$work/log/detections.jsonl" ||
      fail "no detection record with the port" ;;
  connect_async)
    # With the asynchronous rating, a host not in the local cache yet is
    # rated on its own thread; the tunnel waits for that verdict.
    for i in 1 2; do
      connect casino.example:443
      [ "$status" = 403 ] || fail "blocked category, attempt $i: status '$status'"
      grep -qi 'Gambling' "$work/answer" || fail "attempt $i: no category page: $(head -c 300 "$work/answer")"
    done
    # An allowed one still tunnels.
    connect "127.0.0.1:$tunnel_port"
    [ "$status" = 200 ] || fail "allowed: status '$status'" ;;
  connect_ports)
    # Only the listed ports are tunnelled to; the others get a page that says so.
    for p in 25 22 80 8443; do
      connect "127.0.0.1:$p"
      [ "$status" = 403 ] || fail "port $p: status '$status'"
      grep -q "port $p is not one of them" "$work/answer" || fail "port $p: $(head -c 300 "$work/answer")"
    done
    # Targets that are not a host and a port.
    # Brackets hold an IPv6 address only, never an IPv4 form or a name.
    for t in 'blocked.test@127.0.0.1:443' '127.0.0.1:0' '[::1' '::1:443' '127.0.0.1:99999' \
             '[127.1]:443' '[2130706433]:443' '[127.0.0.1]:443' '[cafe.de]:443'; do
      connect "$t"
      [ "$status" = 400 ] || fail "'$t': status '$status'"
    done
    connect "127.0.0.1:$tunnel_port"
    [ "$status" = 200 ] || fail "listed port: status '$status'" ;;
  connect_self)
    # The proxy's own port is listed, yet no tunnel goes to the proxy itself
    # under any name of its address.
    for t in "127.0.0.1:$self_port" "127.0.0.2:$self_port" "localhost:$self_port" \
             "[::1]:$self_port" "[::ffff:127.0.0.1]:$self_port" "0.0.0.0:$self_port"; do
      connect "$t"
      [ "$status" = 403 ] || fail "$t: status '$status'"
      grep -q 'does not open a tunnel to itself' "$work/answer" || fail "$t: $(head -c 300 "$work/answer")"
    done
    # Still serving.
    c -o "$work/got" "$origin_url/page" && grep -q 'Origin page' "$work/got" || fail "no longer serving" ;;
  host_header)
    # The origin gets the URI's authority as Host, whatever the client sent.
    c -H 'Host: blocked.test' -o "$work/got" "$origin_url/host" || fail "curl"
    [ "$(cat "$work/got")" = "127.0.0.1:$web" ] || fail "the origin saw Host '$(cat "$work/got")'"
    # An IPv6 literal keeps its brackets, or the port reads as part of it.
    if [ "$v6_port" != 0 ]; then
      c -H 'Host: blocked.test' -o "$work/got" "http://[::1]:$v6_port/host" || fail "curl ::1"
      [ "$(cat "$work/got")" = "[::1]:$v6_port" ] || fail "the origin saw Host '$(cat "$work/got")'"
    else
      echo "no IPv6 loopback here: the literal's Host is not tried"
    fi
    # A request to a blocked virtual host through an allowed address does
    # not reach it; the URI's host is what is rated.
    c -H "Host: 127.0.0.1:$web" -o "$work/got" "http://blocked.test/" || fail "curl blocked"
    grep -q '<title>Connection blocked</title>' "$work/got" || fail "blocked.test reached" ;;
  content_type)
    # Two Content-Type fields: the scan could read the body as one type and
    # the origin as another. 400, and the connection closes.
    for second in 'Content-Type: text/plain' 'content-type: application/json'; do
      status=
      exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect"
      printf 'POST %s/echo HTTP/1.1\r\nHost: x\r\nContent-Type: application/octet-stream\r\n%s\r\nContent-Length: 24\r\n\r\ncard=4111 1111 1111 1111' \
        "$origin_url" "$second" >&3
      IFS=$' \r' read -r -t 5 _ status _ <&3
      timeout 5 cat <&3 > "$work/got"; r=$?
      exec 3<&-
      [ "$status" = 400 ] || fail "$second: status '$status'"
      [ "$r" = 0 ] || fail "$second: the connection stayed open"
      grep -q 'more than one Content-Type' "$work/got" || fail "$second: $(head -c 300 "$work/got")"
    done
    # One is fine.
    out=$(c -H 'Content-Type: text/plain' --data-binary 'hello' "$origin_url/echo")
    [ "$out" = hello ] || fail "a single Content-Type: '$out'" ;;
  access_log)
    # One line per transaction, each a JSON object with the fields, the
    # verdict and the feature that decided, whatever the URL holds.
    c -o /dev/null "$origin_url/page" || fail "pass"
    c -o /dev/null "http://casino.example/" || fail "category"
    c -o /dev/null "http://www.blocked.test/" || fail "host"
    c -o /dev/null -d 'card=4111 1111 1111 1111' "$origin_url/echo" || fail "card"
    c -o /dev/null "ftp://127.0.0.1:$web/" || fail "refused"
    printf 'x\n' | timeout 20 curl -sS --max-time 5 -p -x "$proxy" "telnet://127.0.0.1:$tunnel_port" \
      > /dev/null 2>&1
    connect 127.0.0.1:25
    connect blocked.test:443
    # Quotes, backslashes and bytes that are not UTF-8 in the URL.
    exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect"
    printf 'GET %s/page?q="a\\b"\xff\xfe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' "$origin_url" >&3
    timeout 5 cat <&3 > /dev/null
    exec 3<&-
    # The tunnel's line comes when it has ended.
    for _ in $(seq 100); do
      [ "$(wc -l < "$work/log/access.jsonl")" -ge 9 ] && break
      sleep 0.1
    done
    stats=$(wc -l < "$work/log/access.jsonl")
    [ "$stats" = 9 ] || fail "$stats lines for 9 transactions: $(cat "$work/log/access.jsonl")"
    json_lines "$work/log/access.jsonl" > "$work/lines.json" || fail "a line is not JSON: $(cat "$work/log/access.jsonl")"
    python3 - "$work/lines.json" <<'EOF' || fail "fields: $(cat "$work/log/access.jsonl")"
import json, sys
lines = json.load(open(sys.argv[1]))
for l in lines:
    for key in ("time", "client", "method", "url", "status", "bytes", "duration_ms", "verdict", "feature"):
        assert key in l, (key, l)
    assert l["client"] == "127.0.0.1", l
    assert l["time"].endswith("Z") and "T" in l["time"], l
    assert l["duration_ms"] >= 0, l
EOF
    check() {  # URL FIELD WANT
      got=$(access_field "$1" "$2")
      [ "$got" = "$3" ] || fail "$1: $2 is '$got', not '$3'"
    }
    check "$origin_url/page" verdict pass
    check "$origin_url/page" status 200
    check "$origin_url/page" bytes "$("$origin" --print-page | wc -c)"
    check "$origin_url/page" feature null
    check "http://casino.example/" verdict blocked
    check "http://casino.example/" feature url_filter
    check "http://www.blocked.test/" feature host_filter
    check "$origin_url/echo" method POST
    check "$origin_url/echo" feature privacy
    check "ftp://127.0.0.1:$web/" status 400
    check "ftp://127.0.0.1:$web/" verdict refused
    check "ftp://127.0.0.1:$web/" feature proxy
    check "127.0.0.1:$tunnel_port" method CONNECT
    check "127.0.0.1:$tunnel_port" status 200
    check "127.0.0.1:$tunnel_port" bytes 2
    check "127.0.0.1:25" status 403
    check "127.0.0.1:25" feature proxy
    check "blocked.test:443" verdict blocked
    check "blocked.test:443" feature host_filter
    # The hostile URL: escaped, the bytes that are not UTF-8 as U+FFFD.
    check "$origin_url/page?q=\"a\\b\"$(printf '\xef\xbf\xbd\xef\xbf\xbd')" status 404 ;;
  error_page)
    # The proxy's own pages have the alert pages' look, and the URL on them
    # is escaped and wraps.
    exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect"
    printf 'GET /<script>alert(1)</script>"x HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n' >&3
    IFS=$' \r' read -r -t 5 _ status _ <&3
    timeout 5 cat <&3 > "$work/got"
    exec 3<&-
    [ "$status" = 400 ] || fail "status '$status'"
    grep -q 'class="card"' "$work/got" || fail "not the alert pages' look: $(head -c 300 "$work/got")"
    grep -q 'overflow-wrap: anywhere' "$work/got" || fail "long URLs do not wrap"
    grep -q '/&lt;script&gt;alert(1)&lt;/script&gt;&quot;x' "$work/got" || fail "URL not shown escaped"
    grep -q '<script>' "$work/got" && fail "the URL's markup went into the page"
    # 431 and 502 in the same look.
    big=$(head -c 20000 /dev/zero | tr '\0' a)
    code=$(c -o "$work/got" -w '%{http_code}' -H "X-Big: $big" "$origin_url/page")
    [ "$code" = 431 ] || fail "header status $code"
    grep -q 'class="card"' "$work/got" || fail "431 page"
    code=$(c -o "$work/got" -w '%{http_code}' "http://127.0.0.1:1/a%3Cb")
    [ "$code" = 502 ] || fail "origin down: status $code"
    grep -q 'class="card"' "$work/got" || fail "502 page"
    grep -q 'http://127.0.0.1:1/a%3Cb' "$work/got" || fail "502 page without the URL" ;;
  reload_ports)
    # tunnel_ports is read at start only: a reload that changes it says so,
    # never "nothing changed" while the old ports stay open.
    connect "127.0.0.1:$tunnel_port"
    [ "$status" = 200 ] || fail "listed port: status '$status'"
    sed -i 's/^tunnel_ports = .*/tunnel_ports = [443]/' "$work/kxproxy.toml"
    kill -HUP "${pids[1]}"
    for _ in $(seq 100); do grep -q 'reloaded .* on SIGHUP' "$work/proxy.log" && break; sleep 0.1; done
    grep -q 'reloaded .* on SIGHUP' "$work/proxy.log" || fail "no reload"
    grep -q '\[proxy\] tunnel_ports changed; it takes effect after a restart' "$work/proxy.log" ||
      fail "the tunnel_ports change is not named"
    grep -q '"restart_needed".*tunnel_ports changed' "$work/log/errors.jsonl" ||
      fail "not in errors.jsonl: $(cat "$work/log/errors.jsonl")" ;;
  *) fail "unknown case" ;;
esac
echo "ok ($case_name)"
