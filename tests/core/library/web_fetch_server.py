#!/usr/bin/env python3
"""The far side of the web media fetch tests, run inside their network
namespace: an HTTPS server on port 443 and a name server that never answers.

Usage: web_fetch_server.py CERT KEY FILES READY
  /files/<name>  the file FILES/<name> (a path ending in "/" gives dir.jpg)
  /moved         301 to /files/photo.png
  /missing       404
  /stall         reads the request and never answers
The name server takes queries on 127.0.0.1:53 (UDP) and drops them. READY
is created once both are listening.
"""
import http.server
import os
import socket
import ssl
import sys
import threading
import time

cert, key, files, ready = sys.argv[1:5]


class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        path = self.path.split("?", 1)[0].split("#", 1)[0]
        if path == "/stall":
            time.sleep(120)
            return
        if path == "/moved":
            self.send_response(301)
            self.send_header("Location", "/files/photo.png")
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        name = "dir.jpg" if path.endswith("/") else os.path.basename(path)
        target = os.path.join(files, name)
        if path == "/missing" or not path.startswith("/files/") or not os.path.isfile(target):
            self.send_error(404)
            return
        with open(target, "rb") as f:
            body = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def drop_queries(dns):
    while True:
        dns.recvfrom(4096)


name_server = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
name_server.bind(("127.0.0.1", 53))
threading.Thread(target=drop_queries, args=(name_server,), daemon=True).start()
server = http.server.ThreadingHTTPServer(("0.0.0.0", 443), Handler)
server.daemon_threads = True
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server.socket = context.wrap_socket(server.socket, server_side=True)
open(ready, "w").close()
server.serve_forever()
