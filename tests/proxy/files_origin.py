#!/usr/bin/env python3
"""An origin for the virus-scan tests: serves the files of one folder on
loopback, in the framings a download comes in.

  /plain/NAME    Content-Length
  /gzip/NAME     gzip-encoded, Content-Encoding: gzip
  /chunked/NAME  chunked, 16 KB pieces
  /webmail/NAME  an attachment as a web-mail server sends it
  /stall/NAME    Content-Length; the first MB, then the rest only once the
                 file NAME.go exists beside it (at most 30 s)

A Range request gets 206 with the bytes asked for. Writes the bound port to
PORT-FILE once listening."""
import gzip
import http.server
import os
import re
import socketserver
import sys
import time

folder, port_file = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        m = re.fullmatch(r"/(plain|gzip|chunked|webmail|stall)/([A-Za-z0-9._-]+)", self.path)
        path = os.path.join(folder, m.group(2)) if m else ""
        if not m or not os.path.isfile(path):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        kind = m.group(1)
        size = os.path.getsize(path)
        rng = re.fullmatch(r"bytes=(\d+)-(\d*)", self.headers.get("Range", ""))
        if rng and kind == "plain":
            first = int(rng.group(1))
            last = int(rng.group(2)) if rng.group(2) else size - 1
            with open(path, "rb") as f:
                f.seek(first)
                data = f.read(last - first + 1)
            self.send_response(206)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Range", "bytes %d-%d/%d" % (first, last, size))
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if kind == "chunked":
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            with open(path, "rb") as f:
                while True:
                    piece = f.read(16384)
                    if not piece:
                        break
                    self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
            self.wfile.write(b"0\r\n\r\n")
            return
        if kind == "gzip":
            with open(path, "rb") as f:
                data = gzip.compress(f.read())
            self.send_header("Content-Encoding", "gzip")
            self.send_header("Content-Length", str(len(data)))
            self.end_headers()
            self.wfile.write(data)
            return
        if kind == "webmail":
            self.send_header("Content-Disposition", 'attachment; filename="%s"' % m.group(2))
            self.send_header("HMServer", "test")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(path, "rb") as f:
            if kind == "stall":
                self.wfile.write(f.read(1 << 20))
                self.wfile.flush()
                for _ in range(300):
                    if os.path.exists(path + ".go"):
                        break
                    time.sleep(0.1)
            while True:
                piece = f.read(1 << 20)
                if not piece:
                    break
                self.wfile.write(piece)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write("%d\n" % server.server_address[1])
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
