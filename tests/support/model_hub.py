#!/usr/bin/python3
"""A stand-in model hub for the model download tests: serves the files of a
folder over HTTPS on 127.0.0.1, with byte ranges ("Range: bytes=N-") as
curl's resume sends them.

    model_hub.py <folder> <cert.pem> <key.pem> <log file>

Prints {"port": N} on its first line once it listens. Each request appends
one line to the log: the path, a tab and the Range header ("-" without).
Beside a served file F, the test may place:
  F.cut   holding a byte count: the answer announces the whole length but
          ends the connection after that many bytes (an interrupted transfer);
  F.slow  any content: the body goes out in 4 KiB pieces every 50 ms;
  F.hold  any content: as F.slow, but after the first piece the rest waits
          until the test removes F.hold (a transfer that is surely under
          way, however slowly the machine runs);
  F.extra holding a byte count: the answer has no length, sends that many
          bytes more than the file and ends the connection;
  F.redirect holding an address: the answer is a 302 to it.
A missing file answers 404.
"""
import json
import os
import ssl
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

ROOT, CERT, KEY, LOG = sys.argv[1:5]


class Hub(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(LOG, "a", encoding="utf-8") as log:
            log.write(f"{self.path}\t{self.headers.get('Range', '-')}\n")
        path = os.path.join(ROOT, self.path.lstrip("/"))
        if os.path.isfile(path + ".redirect"):
            with open(path + ".redirect", encoding="utf-8") as f:
                self.send_response(302)
                self.send_header("Location", f.read().strip())
                self.send_header("Content-Length", "0")
                self.end_headers()
            return
        if not os.path.isfile(path):
            body = b"not found"
            self.send_response(404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        size = os.path.getsize(path)
        start = 0
        ranged = self.headers.get("Range", "")
        if ranged.startswith("bytes=") and ranged.endswith("-"):
            start = int(ranged[len("bytes="):-1])
        if start >= size and start > 0:
            self.send_response(416)
            self.send_header("Content-Range", f"bytes */{size}")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        if os.path.isfile(path + ".extra"):
            with open(path + ".extra", encoding="utf-8") as f:
                extra = int(f.read().strip())
            self.send_response(200)
            self.send_header("Connection", "close")
            self.end_headers()
            self.send_file(path, 0, size)
            self.wfile.write(b"x" * extra)
            self.wfile.flush()
            self.close_connection = True
            return
        self.send_response(206 if start else 200)
        if start:
            self.send_header("Content-Range", f"bytes {start}-{size - 1}/{size}")
        self.send_header("Content-Length", str(size - start))
        self.end_headers()
        if os.path.isfile(path + ".cut"):
            with open(path + ".cut", encoding="utf-8") as f:
                cut = int(f.read().strip())
            self.send_file(path, start, min(size, start + cut))
            self.close_connection = True
            return
        hold = path + ".hold" if os.path.isfile(path + ".hold") else None
        slow = hold or os.path.isfile(path + ".slow")
        self.send_file(path, start, size, 4096 if slow else 1 << 20, 0.05 if slow else 0, hold)

    def send_file(self, path, start, end, step=1 << 20, pause=0, hold=None):
        """Sends bytes [start, end) of the file in pieces of `step`, read as
        they go, so that a checkpoint of hundreds of MB is never held whole;
        after the first piece it waits while `hold` exists."""
        with open(path, "rb") as f:
            f.seek(start)
            at = start
            while at < end:
                piece = f.read(min(step, end - at))
                if not piece:
                    break
                self.wfile.write(piece)
                self.wfile.flush()
                at += len(piece)
                while hold and os.path.exists(hold):
                    time.sleep(0.02)
                if pause:
                    time.sleep(pause)


server = ThreadingHTTPServer(("127.0.0.1", 0), Hub)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(CERT, KEY)
server.socket = context.wrap_socket(server.socket, server_side=True)
print(json.dumps({"port": server.server_address[1]}), flush=True)
server.serve_forever()
