#!/usr/bin/env python3
"""An origin that answers every GET with the request line it received, byte
for byte, and appends that line to LOG-FILE. Listens on 127.0.0.1 and
writes the bound port to PORT-FILE."""
import http.server
import os
import sys

port_file, log_file = sys.argv[1], sys.argv[2]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        line = self.requestline.encode("latin-1") + b"\n"
        with open(log_file, "ab") as f:
            f.write(line)
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(line)))
        self.end_headers()
        self.wfile.write(line)


server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
with open(port_file + ".tmp", "w") as f:
    f.write("%d\n" % server.server_address[1])
os.rename(port_file + ".tmp", port_file)
server.serve_forever()
