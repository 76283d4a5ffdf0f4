#!/usr/bin/env python3
"""A TLS origin for the interception tests: serves the files of one folder
on loopback over HTTPS (HTTP/1.1, keep-alive, ALPN http/1.1 only).

  tls_origin.py FOLDER PORT-FILE --cert CERT.pem --key KEY.pem [--bind ADDR]

  GET/HEAD /NAME    the file FOLDER/NAME byte for byte, Content-Length, its
                    Content-Type from its extension (a browser renders .html)
  POST /echo        "LENGTH SHA256-HEX\\n" of the request body
                    (Content-Length or chunked)
  GET /connections  "N\\n": TCP connections accepted so far, so a test can
                    tell whether a client reused one
  GET /bye          "bye\\n", then close_notify and the connection closes
  GET /stray        "stray\\n", then 0.2 s later a second answer, unasked
  GET /echoes       "N\\n": POST /echo bodies received whole so far, so a
                    test can tell that a blocked one never arrived

Writes the bound port to PORT-FILE once listening. ADDR must be a loopback
address (127.0.0.1 by default, or ::1)."""
import argparse
import hashlib
import http.server
import ipaddress
import mimetypes
import os
import re
import socket
import socketserver
import ssl
import sys
import threading
import time

# Bounds: a stuck peer or a runaway body never holds the origin for long.
IDLE_SECONDS = 30
MAX_BODY = 256 << 20
MAX_CHUNK_LINE = 1024

parser = argparse.ArgumentParser()
parser.add_argument("folder")
parser.add_argument("port_file")
parser.add_argument("--cert", required=True)
parser.add_argument("--key", required=True)
parser.add_argument("--bind", default="127.0.0.1")
args = parser.parse_args()

if not ipaddress.ip_address(args.bind).is_loopback:
    sys.exit("tls_origin: %s is not a loopback address" % args.bind)

context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.minimum_version = ssl.TLSVersion.TLSv1_2
context.load_cert_chain(args.cert, args.key)
context.set_alpn_protocols(["http/1.1"])

accepted = 0
echoes = 0
counts_lock = threading.Lock()


class BadBody(Exception):
    pass


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    timeout = IDLE_SECONDS

    def log_message(self, *args):
        pass

    def answer(self, status, body, content_type="text/plain"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    def file_path(self):
        m = re.fullmatch(r"/([A-Za-z0-9._-]+)", self.path.split("?", 1)[0])
        if not m or m.group(1).startswith("."):
            return None
        path = os.path.join(args.folder, m.group(1))
        return path if os.path.isfile(path) else None

    def do_GET(self):
        if self.path == "/bye":
            # An origin ending a kept connection: close_notify goes out at
            # once, the peer's is not waited for.
            self.answer(200, b"bye\n")
            self.close_connection = True
            self.connection.settimeout(0.5)
            try:
                self.connection.unwrap()
            except (OSError, ssl.SSLError):
                pass
            return
        if self.path == "/stray":
            # A second answer nobody asked for, a little later.
            self.answer(200, b"stray\n")
            time.sleep(0.2)
            self.answer(200, b"forged\n")
            return
        if self.path in ("/connections", "/echoes"):
            with counts_lock:
                count = accepted if self.path == "/connections" else echoes
            self.answer(200, b"%d\n" % count)
            return
        path = self.file_path()
        if path is None:
            self.answer(404, b"not found\n")
            return
        size = os.path.getsize(path)
        self.send_response(200)
        self.send_header("Content-Type", mimetypes.guess_type(path)[0] or "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        if self.command == "HEAD":
            return
        with open(path, "rb") as f:
            while True:
                piece = f.read(1 << 20)
                if not piece:
                    break
                self.wfile.write(piece)

    do_HEAD = do_GET

    def read_body(self, digest):
        """Feeds the request body to digest; returns its length."""
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            total = 0
            while True:
                line = self.rfile.readline(MAX_CHUNK_LINE)
                if not line.endswith(b"\n"):
                    raise BadBody()
                try:
                    size = int(line.split(b";", 1)[0].strip(), 16)
                except ValueError:
                    raise BadBody()
                if size == 0:
                    # Trailers up to the empty line.
                    for _ in range(100):
                        if self.rfile.readline(MAX_CHUNK_LINE) in (b"\r\n", b"\n", b""):
                            return total
                    raise BadBody()
                total += size
                if total > MAX_BODY:
                    raise BadBody()
                self.read_exactly(size, digest)
                if self.rfile.readline(MAX_CHUNK_LINE).strip():
                    raise BadBody()
        length = self.headers.get("Content-Length", "0")
        if not length.isdigit() or int(length) > MAX_BODY:
            raise BadBody()
        self.read_exactly(int(length), digest)
        return int(length)

    def read_exactly(self, size, digest):
        while size > 0:
            piece = self.rfile.read(min(size, 1 << 20))
            if not piece:
                raise BadBody()
            digest.update(piece)
            size -= len(piece)

    def do_POST(self):
        global echoes
        if self.path != "/echo":
            self.answer(404, b"not found\n")
            self.close_connection = True
            return
        digest = hashlib.sha256()
        try:
            total = self.read_body(digest)
        except BadBody:
            self.close_connection = True
            self.answer(400, b"bad body\n")
            return
        with counts_lock:
            echoes += 1
        self.answer(200, b"%d %s\n" % (total, digest.hexdigest().encode()))


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, handler):
        if ":" in address[0]:
            self.address_family = socket.AF_INET6
        super().__init__(address, handler)

    def get_request(self):
        global accepted
        sock, addr = self.socket.accept()
        with counts_lock:
            accepted += 1
        # The handshake runs on the connection's own thread: a client that
        # never finishes it cannot hold up the accept loop.
        sock.settimeout(IDLE_SECONDS)
        return context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            # A client that rejects our certificate ends here: expected.
            return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        # Peers hanging up mid-answer are part of the tests, not failures.
        pass


server = Server((args.bind, 0), Handler)
with open(args.port_file + ".tmp", "w") as f:
    f.write("%d\n" % server.server_address[1])
os.rename(args.port_file + ".tmp", args.port_file)
server.serve_forever()
