#!/usr/bin/env python3
"""icap_wire.py PORT: ICAP messages squid would not send, straight to a
c-icap server running the kxsm service on 127.0.0.1:PORT. Each must get a
well-formed answer: a page in place of a response comes with a head of its
own, and with its body unless it answers a HEAD; no infected body goes
back. Exits non-zero naming the
first case that fails."""
import socket
import sys

port = int(sys.argv[1])


def chunked(body):
    return (b"%x\r\n%s\r\n" % (len(body), body) if body else b"") + b"0\r\n\r\n"


def respmod(req_head, res_head, body):
    """A RESPMOD with the given parts (None: left out)."""
    parts, at, enc = b"", 0, []
    for name, part in (("req-hdr", req_head), ("res-hdr", res_head)):
        if part is not None:
            enc.append("%s=%d" % (name, at))
            parts += part
            at += len(part)
    if body is None:
        enc.append("null-body=%d" % at)
    else:
        enc.append("res-body=%d" % at)
        parts += chunked(body)
    return (b"RESPMOD icap://127.0.0.1:%d/kxsm ICAP/1.0\r\nHost: 127.0.0.1\r\n"
            b"Allow: 204\r\nEncapsulated: %s\r\n\r\n" % (port, ", ".join(enc).encode()) + parts)


def exchange(message):
    """The answer: ICAP status, its fields, the encapsulated HTTP head and
    the body (None when there is none)."""
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(message)
        data = b""
        def need(pred):
            nonlocal data
            while not pred(data):
                got = s.recv(65536)
                if not got:
                    raise RuntimeError("connection closed after %r" % data[:400])
                data += got
        need(lambda d: b"\r\n\r\n" in d)
        head, data = data.split(b"\r\n\r\n", 1)
        lines = head.decode("latin-1").split("\r\n")
        status = int(lines[0].split()[1])
        fields = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            fields[name.strip().lower()] = value.strip()
        enc = dict(p.strip().split("=") for p in fields.get("encapsulated", "").split(",") if "=" in p)
        http_head = None
        if "res-hdr" in enc:
            need(lambda d: b"\r\n\r\n" in d)
            http_head, data = data.split(b"\r\n\r\n", 1)
            http_head = http_head.decode("latin-1")
        body = None
        if "res-body" in enc:
            body = b""
            while True:
                need(lambda d: b"\r\n" in d)
                size_line, data = data.split(b"\r\n", 1)
                size = int(size_line.split(b";")[0], 16)
                need(lambda d: len(d) >= size + 2)
                body += data[:size]
                data = data[size + 2:]
                if size == 0:
                    break
        return status, fields, enc, http_head, body


GET = b"GET http://files.example/f.bin HTTP/1.1\r\nHost: files.example\r\n\r\n"
HEAD = b"HEAD http://files.example/f.bin HTTP/1.1\r\nHost: files.example\r\n\r\n"

failures = []
# (name, message, page has a body)
cases = [
    ("a response with neither head nor body", respmod(GET, None, None), True),
    ("a response with a body and no head", respmod(GET, None, b"hello"), True),
    ("the answer to a HEAD with no head", respmod(HEAD, None, None), False),
]
for name, message, with_body in cases:
    try:
        status, _, enc, http_head, body = exchange(message)
    except (OSError, RuntimeError, ValueError) as e:
        failures.append("%s: %s" % (name, e))
        continue
    if status != 200 or http_head is None or not http_head.startswith("HTTP/1.1 "):
        failures.append("%s: no page head in the answer (ICAP %d, %s)" % (name, status, enc))
        continue
    if http_head.startswith("HTTP/1.1 200"):
        failures.append("%s: passed on" % name)
    if with_body and not body:
        failures.append("%s: the page has no body (%s)" % (name, enc))
    if not with_body and body:
        failures.append("%s: a body in the answer to a HEAD" % name)

# Odd but parseable messages: each gets an answer, none passes a body on
# that was not scanned, and the server keeps answering.
EICAR = (b"X5O!P%@AP[4\\PZX54(P^)7CC)7}$EICAR" + b"-STANDARD-ANTIVIRUS-TEST-FILE!$H+H*")
odd = [
    ("a request with no head", b"REQMOD icap://127.0.0.1:%d/kxsm ICAP/1.0\r\nHost: 127.0.0.1\r\n"
     b"Allow: 204\r\nEncapsulated: null-body=0\r\n\r\n" % port),
    ("a long header field", respmod(GET, b"HTTP/1.1 200 OK\r\nX-Long: " + b"v" * 60000 +
                                    b"\r\nContent-Length: 68\r\n\r\n", EICAR)),
    ("an infected body without a length", respmod(GET, b"HTTP/1.1 200 OK\r\n\r\n", EICAR)),
]
for name, message in odd:
    try:
        status, _, enc, http_head, body = exchange(message)
    except (OSError, RuntimeError, ValueError) as e:
        failures.append("%s: %s" % (name, e))
        continue
    print("%s: ICAP %d %s %s" % (name, status, enc, (http_head or "").split("\r\n")[0]))
    if body is not None and EICAR in body:
        failures.append("%s: the infected body came back" % name)
    if status == 204 and b"EICAR" in message:
        failures.append("%s: answered 204" % name)

status, fields, _, _, _ = exchange(b"OPTIONS icap://127.0.0.1:%d/kxsm ICAP/1.0\r\n"
                                   b"Host: 127.0.0.1\r\nEncapsulated: null-body=0\r\n\r\n" % port)
if status != 200 or fields.get("preview") != "4096" or "204" not in fields.get("allow", ""):
    failures.append("OPTIONS: %d %s" % (status, fields))

for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
