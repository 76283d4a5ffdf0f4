#!/bin/bash
# proxy_tls_hostile.sh CASE KXPROXY ORIGIN EXAMPLES
# Intercepted tunnels against origins that misbehave in TLS's own ways.
set -u
case_name=$1 kxproxy=$2 origin=$3 examples=$4
: "$origin"

. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/tls_lib.sh"
trap '' PIPE

# An origin on loopback (TLS 1.3, as Python makes it). Routes: /bye
# (answered, then close_notify and the connection closes: an origin ending
# an idle kept connection), /stray (answered, then a second answer 0.2 s
# later, unasked), POST /echo ("got N": the body's length), /count
# (TCP connections so far).
cat > "$work/hostile_origin.py" <<'EOF'
import os, socket, ssl, sys, threading
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
srv = socket.create_server(("127.0.0.1", 0))
with open(sys.argv[1] + ".tmp", "w") as out:
    out.write("%d\n" % srv.getsockname()[1])
os.rename(sys.argv[1] + ".tmp", sys.argv[1])
count = 0
def answer(s, body):
    s.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\n\r\n%s" % (len(body), body))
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
            length = 0
            while True:
                h = f.readline(8192)
                if h in (b"\r\n", b"\n", b""):
                    break
                if h.lower().startswith(b"content-length:"):
                    length = int(h[15:])
            body = f.read(length) if length else b""
            if target == "/stray":
                # A second answer nobody asked for, a little later.
                answer(s, b"stray")
                threading.Event().wait(0.2)
                answer(s, b"forged")
                continue
            if target == "/bye":
                answer(s, b"bye")
                # close_notify goes first; the proxy's is not waited for.
                s.settimeout(0.5)
                try:
                    s.unwrap()
                except (OSError, ssl.SSLError):
                    pass
                return
            answer(s, b"got %d" % len(body) if target == "/echo" else str(count).encode())
    except (OSError, ssl.SSLError, IndexError, ValueError):
        pass
    finally:
        raw.close()
while True:
    conn, _ = srv.accept()
    count += 1
    threading.Thread(target=serve, args=(conn,), daemon=True).start()
EOF
python3 "$work/hostile_origin.py" "$work/hostile.port" "$work/good.crt" "$work/good.key" \
  2> "$work/hostile.err" & pids+=($!)
wait_file "$work/hostile.port"
hport=$(cat "$work/hostile.port")
start_tls_proxy "$intercepting"

# curl's options again after each --next, which drops them.
opts=(-sS --max-time 20 --cacert "$work/ca/ca.crt" -x "$proxy")

case $case_name in
  closed_kept)
    # The origin ended the kept connection with close_notify (in TLS 1.3 an
    # encrypted record like any other): a POST after it goes on a new
    # connection, never to the closed one, which would fail it unsent.
    curl "${opts[@]}" "https://localhost:$hport/bye" -o "$work/bye" --next "${opts[@]}" -d 'abcd' \
      "https://localhost:$hport/echo" -o "$work/echo" || fail "requests failed"
    [ "$(cat "$work/bye")" = bye ] || fail "/bye: $(cat "$work/bye")"
    [ "$(cat "$work/echo")" = "got 4" ] ||
      fail "POST after close_notify: $(grep -o "kxproxy could not[^<]*" "$work/echo" || head -c 300 "$work/echo")"
    # A kept connection the origin did not close is still used again.
    curl "${opts[@]}" "https://localhost:$hport/count" -o "$work/n1" --next "${opts[@]}" -d 'ab' \
      "https://localhost:$hport/echo" -o "$work/echo2" "https://localhost:$hport/count" -o "$work/n2" ||
      fail "kept requests failed"
    [ "$(cat "$work/echo2")" = "got 2" ] || fail "POST on a kept connection: $(cat "$work/echo2")"
    [ "$(cat "$work/n1")" = "$(cat "$work/n2")" ] ||
      fail "a kept connection was not used again: $(cat "$work/n1") then $(cat "$work/n2")"
    stop_proxy ;;
  stray)
    # An answer the origin sent unasked on a kept connection is not taken
    # for the answer to the next request.
    python3 - "$proxy_port" "$hport" "$work/ca/ca.crt" > "$work/stray" 2>&1 <<'EOF' ||
import socket, ssl, sys, time
proxy, port, ca = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
raw = socket.create_connection(("127.0.0.1", proxy), timeout=10)
raw.sendall(b"CONNECT localhost:%d HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % (port, port))
head = b""
while not head.endswith(b"\r\n\r\n"):
    head += raw.recv(1)
s = ssl.create_default_context(cafile=ca).wrap_socket(raw, server_hostname="localhost")
f = s.makefile("rb")
def get(path):
    s.sendall(b"GET %s HTTP/1.1\r\nHost: localhost:%d\r\n\r\n" % (path, port))
    length = 0
    while True:
        line = f.readline()
        if line in (b"\r\n", b""):
            break
        if line.lower().startswith(b"content-length:"):
            length = int(line[15:])
    return f.read(length).decode()
first = get(b"/stray")
time.sleep(1)
print(first, get(b"/count"))
EOF
      fail "client failed: $(cat "$work/stray")"
    read -r first second < "$work/stray"
    [ "$first" = stray ] || fail "/stray: $(cat "$work/stray")"
    [ "$second" = 2 ] || fail "the next request got: $(cat "$work/stray")"
    stop_proxy ;;
  *) fail "unknown case" ;;
esac
echo "ok ($case_name)"
