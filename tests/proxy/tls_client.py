#!/usr/bin/env python3
"""One request through an intercepting kxproxy, the TLS inside the tunnel
under the client's control.

  tls_client.py PROXY-PORT CONNECT-HOST:PORT SNI HOST PATH CAFILE

CONNECTs to CONNECT-HOST:PORT, opens TLS with SNI (none when "-") and
verifies the certificate for SNI against CAFILE, then sends GET PATH with
Host HOST. Prints "san=<names of the certificate>", then the answer; exits
2 when the TLS handshake fails. Bounded: 20 s per operation."""
import socket
import ssl
import sys

proxy_port, connect, sni, host, path, cafile = sys.argv[1:7]
raw = socket.create_connection(("127.0.0.1", int(proxy_port)), timeout=20)
raw.sendall(b"CONNECT %s HTTP/1.1\r\nHost: %s\r\n\r\n" % (connect.encode(), connect.encode()))
head = b""
while b"\r\n\r\n" not in head:
    byte = raw.recv(1)
    if not byte:
        sys.exit("the proxy closed before answering the CONNECT")
    head += byte
if not head.startswith(b"HTTP/1.1 200"):
    sys.exit("CONNECT: " + head.split(b"\r\n")[0].decode(errors="replace"))
ctx = ssl.create_default_context(cafile=cafile)
if sni == "-":
    ctx.check_hostname = False
try:
    tls = ctx.wrap_socket(raw, server_hostname=None if sni == "-" else sni)
except (ssl.SSLError, OSError) as e:
    print("handshake failed: %s" % e)
    sys.exit(2)
print("san=%s" % ",".join(v for _, v in tls.getpeercert().get("subjectAltName", ())))
tls.sendall(b"GET %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n\r\n" % (path.encode(), host.encode()))
answer = b""
while True:
    try:
        piece = tls.recv(65536)
    except (ssl.SSLError, OSError):
        break
    if not piece:
        break
    answer += piece
sys.stdout.write(answer.decode(errors="replace"))
