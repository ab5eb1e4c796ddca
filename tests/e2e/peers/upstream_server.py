#!/usr/bin/env python3
"""A small real HTTP/1.1 server for interop tests, on Python's own http.server.

GET /text?n=N answers N bytes of text, gzip-compressed when the request accepts gzip; POST and PUT
answer the number of body bytes received and their sum modulo 2^32. Usage: upstream_server.py PORT
"""
import gzip
import http.server
import sys


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        n = int(self.path.split("n=")[1]) if "n=" in self.path else 100
        body = (b"brevlo interop line\n" * (n // 20 + 1))[:n]
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        if "gzip" in self.headers.get("Accept-Encoding", ""):
            body = gzip.compress(body)
            self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        total, checksum = 0, 0
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    self.rfile.readline()
                    break
                data = self.rfile.read(size)
                self.rfile.readline()
                total += len(data)
                checksum = (checksum + sum(data)) % (1 << 32)
        else:
            left = int(self.headers.get("Content-Length", "0"))
            while left:
                data = self.rfile.read(min(left, 1 << 16))
                left -= len(data)
                total += len(data)
                checksum = (checksum + sum(data)) % (1 << 32)
        body = f"{total} {checksum}\n".encode()
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    do_PUT = do_POST


http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Handler).serve_forever()
