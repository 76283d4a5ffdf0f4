#!/bin/bash
# proxy_tls_hostile.sh CASE KXPROXY ORIGIN EXAMPLES
# Intercepted tunnels against origins that misbehave in TLS's own ways, on
# connections the proxy keeps: close_notify (TLS 1.3 sends it like data)
# and answers nobody asked for.
set -u
case_name=$1 kxproxy=$2 origin=$3 examples=$4
: "$origin"

. "$(dirname "$0")/lib.sh"
. "$(dirname "$0")/tls_lib.sh"
trap '' PIPE

start_origin hostile good
hport=$port_hostile
start_tls_proxy "$intercepting"
# curl's options again after each --next, which drops them.
opts=(-sS --max-time 20 --cacert "$work/ca/ca.crt" -x "$proxy")

case $case_name in
  closed_kept)
    # The origin ended the kept connection with close_notify: a POST after
    # it goes on a new connection, never to the closed one, which would
    # fail it unsent.
    curl "${opts[@]}" "https://localhost:$hport/bye" -o "$work/bye" --next "${opts[@]}" -d 'abcd' \
      "https://localhost:$hport/echo" -o "$work/echo" || fail "requests failed"
    [ "$(cat "$work/bye")" = bye ] || fail "/bye: $(cat "$work/bye")"
    read -r length _ < "$work/echo"
    [ "$length" = 4 ] ||
      fail "POST after close_notify: $(grep -o "kxproxy could not[^<]*" "$work/echo" || head -c 300 "$work/echo")"
    # A kept connection the origin did not close is still used again.
    curl "${opts[@]}" "https://localhost:$hport/connections" -o "$work/n1" --next "${opts[@]}" -d 'ab' \
      "https://localhost:$hport/echo" -o "$work/echo2" --next "${opts[@]}" \
      "https://localhost:$hport/connections" -o "$work/n2" ||
      fail "kept requests failed"
    read -r length _ < "$work/echo2"
    [ "$length" = 2 ] || fail "POST on a kept connection: $(cat "$work/echo2")"
    [ "$(cat "$work/n1")" = "$(cat "$work/n2")" ] ||
      fail "a kept connection was not used again: $(cat "$work/n1") then $(cat "$work/n2")"
    stop_proxy ;;
  stray)
    # An answer the origin sent unasked on a kept connection is not taken
    # for the answer to the next request: that goes on a new connection.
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
    return f.read(length).decode().strip()
first = get(b"/stray")
time.sleep(1)
print(first, get(b"/connections"))
EOF
      fail "client failed: $(cat "$work/stray")"
    read -r first second < "$work/stray"
    [ "$first" = stray ] || fail "/stray: $(cat "$work/stray")"
    [ "$second" = 2 ] || fail "the next request got: $(cat "$work/stray")"
    stop_proxy ;;
  *) fail "unknown case" ;;
esac
echo "ok ($case_name)"
