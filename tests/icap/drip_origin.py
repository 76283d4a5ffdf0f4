#!/usr/bin/env python3
"""A slow origin on loopback: /drip/BYTES and /drip-chunked/BYTES answer a
body of BYTES pseudo-random bytes (the same for the same size) in 16 KB
pieces, 50 ms apart, with Content-Length or chunked. A transfer through it
is surely still running a moment after its first bytes came.

  drip_origin.py PORT-FILE FOLDER   writes the bound port to PORT-FILE and
                                    each body it served to FOLDER/drip-BYTES"""
import http.server
import os
import random
import re
import socketserver
import sys
import time

port_file, folder = sys.argv[1], sys.argv[2]
PIECE = 16384


def body(size):
    return random.Random(size).randbytes(size)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        m = re.fullmatch(r"/(drip|drip-chunked)/([0-9]{1,9})", self.path)
        if not m:
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        chunked = m.group(1) == "drip-chunked"
        data = body(int(m.group(2)))
        with open(os.path.join(folder, "drip-%d" % len(data)), "wb") as f:
            f.write(data)
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if chunked:
            self.send_header("Transfer-Encoding", "chunked")
        else:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        try:
            for at in range(0, len(data), PIECE):
                piece = data[at:at + PIECE]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece) if chunked else piece)
                self.wfile.flush()
                time.sleep(0.05)
            if chunked:
                self.wfile.write(b"0\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


server = Server(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
