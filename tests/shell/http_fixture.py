#!/usr/bin/env python3
"""A local HTTP(S) server for the http and analytics plug-in tests.

Listens on 127.0.0.1 on a free port and prints "PORT <n>" once ready.
Routes:
  /file?size=N      200, Content-Length N, bytes i % 251
  /nolength         200 without Content-Length (body ends with the connection)
  /zero             200, Content-Length: 0
  /short            Content-Length 1000, 100 bytes, then the connection closes
  /missing          404 with a body and its length
  /slow?stall=S     Content-Length 10: 5 bytes, S seconds of nothing, 5 bytes
  /redirect         302 to /file?size=10
  /redirect-file    302 to file:///etc/hostname
  /echo             the method, the X-Test header and the request body
  /collect          records the POST (analytics); /hits lists what came
"""
import argparse
import http.server
import json
import ssl
import sys
import threading
import time
import urllib.parse

HITS = []
HITS_LOCK = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, fmt, *args):
        pass

    def _send(self, status, body, headers=None, length=True):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(body)))
        else:
            self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()

    def do_GET(self):
        url = urllib.parse.urlparse(self.path)
        q = urllib.parse.parse_qs(url.query)
        if url.path == "/file":
            n = int(q.get("size", ["0"])[0])
            self._send(200, bytes(i % 251 for i in range(n)))
        elif url.path == "/nolength":
            self.close_connection = True
            self._send(200, b"x" * 5000, length=False)
        elif url.path == "/zero":
            self._send(200, b"")
        elif url.path == "/short":
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"s" * 100)
            self.wfile.flush()
            self.close_connection = True
        elif url.path == "/missing":
            self._send(404, b"not here")
        elif url.path == "/slow":
            stall = float(q.get("stall", ["0"])[0])
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            self.wfile.write(b"12345")
            self.wfile.flush()
            time.sleep(stall)
            try:
                self.wfile.write(b"67890")
                self.wfile.flush()
            except OSError:
                pass
        elif url.path == "/redirect":
            self._send(302, b"", {"Location": "/file?size=10"})
        elif url.path == "/redirect-file":
            self._send(302, b"", {"Location": "file:///etc/hostname"})
        elif url.path == "/echo":
            self._echo()
        elif url.path == "/hits":
            with HITS_LOCK:
                body = json.dumps(HITS).encode()
            self._send(200, body, {"Content-Type": "application/json"})
        else:
            self._send(404, b"unknown")

    def _echo(self):
        n = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(n) if n else b""
        text = "%s|%s|%s" % (self.command, self.headers.get("X-Test", ""), body.decode())
        self._send(200, text.encode(), {"X-Reply": "one", "Content-Type": "text/plain"})

    def do_POST(self):
        url = urllib.parse.urlparse(self.path)
        if url.path == "/collect":
            n = int(self.headers.get("Content-Length", "0"))
            body = self.rfile.read(n).decode()
            with HITS_LOCK:
                HITS.append({"body": body,
                             "type": self.headers.get("Content-Type", ""),
                             "agent": self.headers.get("User-Agent", "")})
            self._send(200, b"")
        else:
            self._echo()


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert")
    parser.add_argument("--key")
    args = parser.parse_args()
    server = Server(("127.0.0.1", 0), Handler)
    if args.cert:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(args.cert, args.key)
        server.socket = context.wrap_socket(server.socket, server_side=True)
    print("PORT %d" % server.server_address[1], flush=True)
    # Ends when the test closes our standard input.
    threading.Thread(target=server.serve_forever, daemon=True).start()
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
