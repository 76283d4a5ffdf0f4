#!/bin/bash
# proxy_tls_wire.sh CASE KXPROXY ORIGIN EXAMPLES
# The protocol edges of TLS inside intercepted tunnels: which certificate
# the client gets, names that do not match the tunnel, ALPN, bytes that are
# not TLS, silence, kept and lost origin connections, a cut body, and
# tunnels left untouched.
set -u
case_name=$1 kxproxy=$2 origin=$3 examples=$4

. "$(dirname "$0")/lib.sh"
# A write to a connection the proxy closed fails and says so, instead of
# ending the script unexplained.
trap '' PIPE

# A TLS origin on loopback: its own test root signs a certificate for
# localhost and 127.0.0.1.
pki=$work/pki
mkdir -p "$pki"
(
  cd "$pki" || exit 1
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=wire test root" -keyout root.key -out root.crt
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=localhost" \
    -keyout origin.key -out origin.csr
  printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\n' > san.ext
  openssl x509 -req -in origin.csr -CA root.crt -CAkey root.key -CAcreateserial -days 2 \
    -extfile san.ext -out origin.crt
) > "$work/pki.log" 2>&1 || fail "cannot make the test certificates: $(cat "$work/pki.log")"

# Routes: /count (TCP connections so far), /resumed (whether this
# connection's TLS session was resumed), /close (answered, then the
# connection closes), /cut (close-delimited, closed without close_notify),
# /whole (close-delimited, closed with close_notify), anything else: its
# target and Host.
cat > "$work/tls_origin.py" <<'EOF'
import socket, ssl, sys, threading
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
ctx.set_alpn_protocols(["http/1.1"])
srv = socket.create_server(("127.0.0.1", 0))
with open(sys.argv[1] + ".tmp", "w") as out:
    out.write("%d\n" % srv.getsockname()[1])
import os
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
count = 0
def serve(raw):
    try:
        raw.settimeout(20)
        s = ctx.wrap_socket(raw, server_side=True)
        f = s.makefile("rb")
        while True:
            line = f.readline(8192)
            if not line:
                return
            target = line.split()[1].decode()
            host = ""
            while True:
                h = f.readline(8192)
                if h in (b"\r\n", b"\n", b""):
                    break
                if h.lower().startswith(b"host:"):
                    host = h[5:].strip().decode()
            if target == "/cut" or target == "/whole":
                s.sendall(b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + b"x" * 5000)
                if target == "/whole":
                    s = s.unwrap()
                s.close()
                return
            if target == "/count":
                body = str(count).encode()
            elif target == "/resumed":
                body = str(s.session_reused).encode()
            else:
                body = ("target=%s host=%s" % (target, host)).encode()
            s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
            if target == "/close":
                s.close()
                return
    except (OSError, ssl.SSLError, IndexError):
        pass
    finally:
        raw.close()
while True:
    conn, _ = srv.accept()
    count += 1
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
EOF
python3 "$work/tls_origin.py" "$work/tls.port" "$pki/origin.crt" "$pki/origin.key" & pids+=($!)
wait_file "$work/tls.port"
tls_port=$(cat "$work/tls.port")
extra_tunnel_ports=$tls_port

# The proxy's CA, and the [tls] table ($intercept, $bypass) added to the
# example configuration once start_proxy wrote it.
"$kxproxy" --make-ca "$work/ca" > "$work/make-ca.log" 2>&1 || fail "--make-ca: $(cat "$work/make-ca.log")"
intercept=true bypass='[]'
case $case_name in
  untouched) intercept=false ;;
  bypass) bypass='["LOCALHOST."]' ;;
  url_filter)
    cp -r "$examples" "$work/examples"
    examples=$work/examples
    echo "https://localhost:$tls_port/blocked/" >> "$examples/lists/categories/gambling/urls" ;;
esac
tls_table() {
  printf '\n[tls]\nintercept = %s\nca = "%s"\nupstream_ca = "%s"\nbypass = %s\n' \
    "$intercept" "$work/ca" "${upstream_ca:-$pki/root.crt}" "$bypass"
}
# start_proxy writes the configuration and starts at once: the table goes
# into the example it copies.
cp -r "$examples" "$work/ex" 2>/dev/null
examples=$work/ex
if [ "$case_name" = refused ]; then
  # A trusted file that cannot be loaded stops the start, saying which:
  # never a fallback to another store.
  for bad in "$work/missing.pem" "$pki/san.ext"; do
    upstream_ca=$bad
    cp "$examples/kxproxy.toml" "$work/refused.toml"
    tls_table >> "$work/refused.toml"
    sed -i -e "s|\"lists/|\"$examples/lists/|" -e "s|^log = .*|log = \"$work/log\"|" "$work/refused.toml"
    timeout 20 "$kxproxy" --config "$work/refused.toml" --port 0 > "$work/refused.log" 2>&1
    rc=$?
    [ "$rc" != 0 ] && [ "$rc" != 124 ] || fail "upstream_ca $bad: exit $rc: $(cat "$work/refused.log")"
    grep -q "upstream_ca $bad" "$work/refused.log" || fail "upstream_ca $bad: $(cat "$work/refused.log")"
  done
  echo "ok ($case_name)"
  exit 0
fi
tls_table >> "$examples/kxproxy.toml"
start_proxy
port=${proxy##*:}

cs() { curl -sS --max-time 20 --cacert "$work/ca/ca.crt" -x "$proxy" "$@"; }
# The certificate the client gets through a tunnel to $1 with s_client
# options $2..: its issuer and subject alternative names in $work/cert.
leaf() {
  local to=$1; shift
  timeout 10 openssl s_client -proxy "127.0.0.1:$port" -connect "$to" "$@" < /dev/null \
    > "$work/s_client" 2>&1
  openssl x509 -noout -issuer -ext subjectAltName < "$work/s_client" > "$work/cert" 2>/dev/null
}
# The last access log line that has FIELD (jq-like, by python).
last_line() {
  python3 - "$work/log/access.jsonl" "$1" <<'EOF'
import json, sys
lines = [json.loads(l) for l in open(sys.argv[1])]
found = [l for l in lines if sys.argv[2] in json.dumps(l)]
print(json.dumps(found[-1]) if found else "<no line>")
EOF
}
# CONNECT to the origin on a raw connection (fd 3); the status in $status.
open_tunnel() {
  exec 3<>"/dev/tcp/127.0.0.1/$port" || fail "cannot connect"
  printf 'CONNECT localhost:%s HTTP/1.1\r\nHost: localhost:%s\r\n\r\n' "$tls_port" "$tls_port" >&3 ||
    fail "cannot send the CONNECT"
  IFS=$' \r' read -r -t 10 _ status _ <&3
  while IFS= read -r -t 10 line <&3; do [ "${line%$'\r'}" = "" ] && break; done
}

case $case_name in
  leaf)
    # CONNECT target | s_client options | the name the leaf is made for
    while IFS='|' read -r to opts want; do
      # shellcheck disable=SC2086
      leaf "$to" $opts
      grep -q "issuer=" "$work/cert" || fail "$to $opts: no certificate: $(tail -5 "$work/s_client")"
      grep -q "wire test root" "$work/cert" && fail "$to $opts: the origin's own certificate came through"
      grep -q "$want\$" "$work/cert" || fail "$to $opts: want $want, got $(cat "$work/cert")"
    done <<EOF
localhost:$tls_port|-servername localhost|DNS:localhost
localhost:$tls_port|-noservername|DNS:localhost
localhost:$tls_port|-servername LOCALHOST.|DNS:localhost
127.0.0.1:$tls_port|-noservername|IP Address:127.0.0.1
127.0.0.1:$tls_port|-servername localhost|DNS:localhost
EOF
    # A name other than the tunnel's is refused: no certificate at all.
    leaf "localhost:$tls_port" -servername other.test
    [ -s "$work/cert" ] && fail "SNI other.test in a tunnel to localhost got $(cat "$work/cert")"
    grep -qi "unrecognized name" "$work/s_client" || fail "no unrecognized_name alert: $(tail -5 "$work/s_client")"
    line=$(last_line "other.test")
    case $line in *"TLS from the client failed"*) ;; *) fail "access log: $line" ;; esac ;;
  alpn)
    # Only http/1.1 is spoken inside: offered with h2 it is chosen, h2 alone
    # is refused with no_application_protocol.
    leaf "localhost:$tls_port" -servername localhost -alpn h2,http/1.1
    grep -q "ALPN protocol: http/1.1" "$work/s_client" || fail "h2,http/1.1: $(grep -i alpn "$work/s_client")"
    leaf "localhost:$tls_port" -servername localhost -alpn h2
    [ -s "$work/cert" ] && fail "h2 alone got a certificate"
    grep -qi "no application protocol" "$work/s_client" || fail "no alert: $(tail -5 "$work/s_client")" ;;
  host)
    # Requests inside the tunnel go to its origin in origin form, whatever
    # Host spelling names it; a Host naming another host gets 421.
    got=$(cs "https://localhost:$tls_port/a?b=1") || fail "plain request failed"
    [ "$got" = "target=/a?b=1 host=localhost:$tls_port" ] || fail "origin got: $got"
    got=$(cs -H "Host: LocalHost:$tls_port" "https://localhost:$tls_port/b") || fail "Host in capitals"
    [ "$got" = "target=/b host=localhost:$tls_port" ] || fail "origin got: $got"
    for h in "other.test:$tls_port" "localhost:1$tls_port" "localhost"; do
      code=$(cs -o "$work/page" -w '%{http_code}' -H "Host: $h" "https://localhost:$tls_port/c")
      [ "$code" = 421 ] || fail "Host $h: status $code"
      grep -q "kxproxy" "$work/page" || fail "Host $h: not kxproxy's page: $(head -c 300 "$work/page")"
    done
    # Absolute-form targets: https naming the tunnel's host goes to it in
    # origin form; another host, or another scheme, does not.
    while IFS='|' read -r target want; do
      printf 'GET %s HTTP/1.1\r\nHost: localhost:%s\r\nConnection: close\r\n\r\n' "$target" "$tls_port" |
        timeout 10 openssl s_client -quiet -proxy "127.0.0.1:$port" -connect "localhost:$tls_port" \
          -servername localhost -CAfile "$work/ca/ca.crt" > "$work/abs" 2> /dev/null
      grep -q "$want" "$work/abs" || fail "GET $target: want $want, got $(head -c 300 "$work/abs")"
    done <<EOF
https://LOCALHOST:$tls_port/abs?q|target=/abs?q host=localhost:$tls_port
https://other.test:$tls_port/abs|HTTP/1.1 421
http://localhost:$tls_port/abs|HTTP/1.1 400
EOF
    line=$(last_line "https://localhost:$tls_port/c")
    case $line in *'"status":421'*|*'"status": 421'*) ;; *) fail "access log: $line" ;; esac ;;
  reuse)
    # Two requests on one client connection share one upstream connection;
    # one the origin closed is opened again, with a new handshake.
    cs "https://localhost:$tls_port/one" -o /dev/null "https://localhost:$tls_port/count" -o "$work/n1" ||
      fail "two requests failed"
    [ "$(cat "$work/n1")" = 1 ] || fail "two requests took $(cat "$work/n1") origin connections"
    cs "https://localhost:$tls_port/close" -o "$work/closed" "https://localhost:$tls_port/count" -o "$work/n2" ||
      fail "request after the origin closed failed"
    grep -q "target=/close" "$work/closed" || fail "/close: $(cat "$work/closed")"
    [ "$(cat "$work/n2")" = 3 ] || fail "after the origin closed: $(cat "$work/n2") connections, want 3"
    # A later connection to the origin resumes the TLS session of an
    # earlier one instead of a full handshake (one event loop here: each
    # keeps its own sessions). The earlier one is kept once the proxy saw
    # its client go: a few tries.
    resumed=
    for _ in $(seq 20); do
      resumed=$(cs "https://localhost:$tls_port/resumed")
      [ "$resumed" = True ] && break
      sleep 0.1
    done
    [ "$resumed" = True ] || fail "upstream TLS session not resumed: $resumed" ;;
  not_tls)
    # Plain HTTP inside an intercepted tunnel: closed, and logged.
    open_tunnel
    [ "$status" = 200 ] || fail "CONNECT: status $status"
    # Bash writes these line by line; the proxy may end the connection
    # after the first line, so a later write can fail. The first must not.
    printf 'GET / HTTP/1.1\r\n' >&3 || fail "the tunnel closed before the plain bytes"
    printf 'Host: localhost\r\n\r\n' >&3 2>/dev/null
    timeout 10 cat <&3 > "$work/answer"
    grep -q "HTTP/1" "$work/answer" && fail "plain bytes got an HTTP answer: $(head -c 200 "$work/answer")"
    exec 3<&-
    for _ in $(seq 50); do last_line "TLS from the client failed" | grep -q CONNECT && break; sleep 0.1; done
    line=$(last_line "TLS from the client failed")
    case $line in *"localhost:$tls_port"*) ;; *) fail "access log: $line" ;; esac ;;
  silent)
    # A client that sends nothing after the 200 is closed after the timeout
    # (2 s here), not held.
    open_tunnel
    [ "$status" = 200 ] || fail "CONNECT: status $status"
    start=$(date +%s)
    timeout 15 cat <&3 > /dev/null
    took=$(( $(date +%s) - start ))
    exec 3<&-
    [ "$took" -lt 12 ] || fail "held for $took s"
    [ "$took" -ge 1 ] || fail "closed after $took s, before the timeout"
    for _ in $(seq 50); do last_line "no handshake in time" | grep -q CONNECT && break; sleep 0.1; done
    last_line "no handshake in time" | grep -q CONNECT || fail "no access log line" ;;
  truncated)
    # A close-delimited body the origin cut without close_notify does not
    # reach the client as whole; one ended with close_notify does.
    cs "https://localhost:$tls_port/whole" -o "$work/whole" || fail "whole body: curl failed"
    [ "$(wc -c < "$work/whole")" = 5000 ] || fail "whole body: $(wc -c < "$work/whole") bytes"
    cs "https://localhost:$tls_port/cut" -o "$work/cut" 2> "$work/cut.err" &&
      fail "cut body taken as whole ($(wc -c < "$work/cut") bytes)"
    [ -s "$work/cut.err" ] || fail "cut body: no error" ;;
  untouched|bypass)
    # The tunnel goes through untouched: the origin's own certificate.
    leaf "localhost:$tls_port" -servername localhost
    grep -q "wire test root" "$work/cert" || fail "localhost: $(cat "$work/cert") $(tail -3 "$work/s_client")"
    got=$(curl -sS --max-time 20 --cacert "$pki/root.crt" -x "$proxy" "https://localhost:$tls_port/u") ||
      fail "curl through the untouched tunnel failed"
    [ "$got" = "target=/u host=localhost:$tls_port" ] || fail "origin got: $got"
    if [ "$case_name" = bypass ]; then
      # Another spelling of the origin is not on the list: intercepted.
      leaf "127.0.0.1:$tls_port" -noservername
      grep -q "wire test root" "$work/cert" && fail "127.0.0.1 was not intercepted"
      grep -q "IP Address:127.0.0.1" "$work/cert" || fail "127.0.0.1: $(cat "$work/cert")"
    fi ;;
  url_filter)
    # The URL filter rates the https URL of a request inside the tunnel.
    got=$(cs "https://localhost:$tls_port/open") || fail "open page failed"
    [ "$got" = "target=/open host=localhost:$tls_port" ] || fail "origin got: $got"
    cs -o "$work/page" "https://localhost:$tls_port/blocked/x" || fail "blocked URL: curl failed"
    grep -qi "Gambling" "$work/page" || fail "no category page: $(head -c 300 "$work/page")"
    grep -q "target=" "$work/page" && fail "the blocked URL reached the origin"
    grep -q "https://localhost:$tls_port/blocked/x" "$work/log/detections.jsonl" || fail "no detection record" ;;
  *) fail "unknown case" ;;
esac
echo "ok ($case_name)"
