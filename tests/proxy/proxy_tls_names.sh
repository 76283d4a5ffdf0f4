#!/bin/bash
# proxy_tls_names.sh CASE KXPROXY ORIGIN EXAMPLES
# Clients and origins that try to get past the checks of TLS interception:
# the certificate a client gets must name only what kxproxy verified of
# the origin.
set -u
case_name=$1 kxproxy=$2 origin=$3 examples=$4
: "$origin"

. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/tls_lib.sh"

printf 'origin content\n' > "$files/marker.txt"
# client CONNECT SNI HOST PATH: one request by tls_client.py; its output in
# $work/answer, its exit status in $rc.
client() {
  timeout 60 python3 "$tls_here/tls_client.py" "$proxy_port" "$@" "$work/ca/ca.crt" \
    > "$work/answer" 2>&1
  rc=$?
}

case $case_name in
  ip_sni)
    # A tunnel to an address, TLS asked for a name: the origin must prove
    # that name, not only the address, since the client's certificate
    # carries the name. Also when a session verified for the address alone
    # could be resumed (one event loop: one session cache).
    leaf iponly 'IP:127.0.0.1'
    start_origin iponly iponly
    start_origin web good
    start_tls_proxy "$intercepting"
    # tunnel | SNI | served: yes, or the reason the page gives
    while IFS='|' read -r to sni want; do
      client "$to" "$sni" "$to" /marker.txt
      case $want in
        yes)
          [ "$rc" = 0 ] && grep -q '^origin content' "$work/answer" ||
            fail "$to SNI $sni: not served: $(head -c 400 "$work/answer")" ;;
        *)
          grep -q '^origin content' "$work/answer" &&
            fail "$to SNI $sni: the origin's content came under a certificate it never proved: $(head -1 "$work/answer")"
          grep -q 'HTTP/1.1 502' "$work/answer" && grep -qiE "$want" "$work/answer" ||
            fail "$to SNI $sni: no error page saying '$want': $(head -c 600 "$work/answer")" ;;
      esac
    done <<EOF
127.0.0.1:$port_iponly|-|yes
127.0.0.1:$port_iponly|bank.test|bank.test.*mismatch
127.0.0.1:$port_web|localhost|yes
127.0.0.1:$port_web|other.test|other.test.*mismatch
127.0.0.1:$port_web|-|yes
127.0.0.1:$port_web|other.test|other.test.*mismatch
127.0.0.1:$port_web|-|yes
EOF
    sleep 0.5
    client "127.0.0.1:$port_web" other.test "127.0.0.1:$port_web" /marker.txt
    grep -q '^origin content' "$work/answer" && fail "a session of 127.0.0.1 was resumed for other.test" ;;
  idle_close)
    # The origin ends a kept connection while it is idle, with close_notify
    # (under TLS 1.3 an encrypted record like data): the next request, a
    # POST that is never sent twice, goes on a new connection, not to the
    # closed one.
    cat > "$work/idle_origin.py" <<'EOF'
import os, socket, ssl, sys, threading, time
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
srv = socket.create_server(("127.0.0.1", 0))
with open(sys.argv[1] + ".tmp", "w") as out:
    out.write("%d\n" % srv.getsockname()[1])
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
def serve(raw):
    try:
        raw.settimeout(20)
        s = ctx.wrap_socket(raw, server_side=True)
        f = s.makefile("rb")
        method = f.readline(8192).split(b" ")[0]
        length = 0
        while True:
            h = f.readline(8192)
            if h.lower().startswith(b"content-length:"):
                length = int(h.split(b":")[1])
            if h in (b"\r\n", b"\n", b""):
                break
        f.read(length)
        body = b"got " + method
        s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
        time.sleep(0.3)
        s.unwrap().close()
    except (OSError, ssl.SSLError, ValueError):
        raw.close()
while True:
    conn, _ = srv.accept()
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
EOF
    python3 "$work/idle_origin.py" "$work/idle.port" "$work/good.crt" "$work/good.key" & pids+=($!)
    wait_file "$work/idle.port"
    start_tls_proxy "$intercepting"
    timeout 60 python3 - "$proxy_port" "$(cat "$work/idle.port")" "$work/ca/ca.crt" > "$work/answer" 2>&1 <<'EOF'
import socket, ssl, sys, time
proxy_port, port, cafile = sys.argv[1:4]
raw = socket.create_connection(("127.0.0.1", int(proxy_port)), timeout=20)
raw.sendall(b"CONNECT localhost:%s HTTP/1.1\r\n\r\n" % port.encode())
head = b""
while b"\r\n\r\n" not in head:
    head += raw.recv(1) or sys.exit("no answer to CONNECT")
tls = ssl.create_default_context(cafile=cafile).wrap_socket(raw, server_hostname="localhost")
for method, body, pause in ((b"GET", b"", 1.5), (b"POST", b"a=1", 0)):
    tls.sendall(b"%s /x HTTP/1.1\r\nHost: localhost:%s\r\nContent-Length: %d\r\n\r\n%s"
                % (method, port.encode(), len(body), body))
    answer = b""
    while not answer.endswith((b"got GET", b"got POST", b"</html>\n")):
        piece = tls.recv(65536)
        if not piece:
            break
        answer += piece
    print(answer.split(b"\r\n")[0].decode(), answer[-8:].strip().decode(errors="replace"))
    time.sleep(pause)
EOF
    [ "$(sed -n 2p "$work/answer")" = "HTTP/1.1 200 OK got POST" ] ||
      fail "POST after the origin's idle close: $(cat "$work/answer")" ;;
  bypass_v6)
    # A bypassed IPv6 address in another spelling is still bypassed: the
    # client gets the origin's own certificate (trusting only the origins'
    # CA here), and the origin's content unscanned.
    start_origin web6 good ::1
    start_tls_proxy "$intercepting
bypass = [\"[::1]\"]"
    for to in "[0:0:0:0:0:0:0:1]" "[::1]" "[0::1]"; do
      timeout 60 python3 "$tls_here/tls_client.py" "$proxy_port" "$to:$port_web6" - "$to:$port_web6" \
        /marker.txt "$work/origin-ca.crt" > "$work/answer" 2>&1
      grep -q '^origin content' "$work/answer" || fail "$to was not bypassed: $(head -c 300 "$work/answer")"
    done ;;
  *) fail "unknown case" ;;
esac
stop_proxy
echo "ok ($case_name)"
