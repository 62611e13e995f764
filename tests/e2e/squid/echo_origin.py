#!/usr/bin/env python3
"""Loopback origin server for the proxy tests: answers every request with the request's
header fields as received (one "Name: value" line each), one empty line, then the request
body as received. The first line of standard output is the port it listens on.

The response headers X-Origin-Peer-Port and X-Origin-Connection-Request tell which
connection the request came on and how many requests that connection has carried so far.
For a path starting with "/digest" the body is answered by its length and SHA-256
("<length> <hex>") in place of the body itself, so that a large upload is not sent back. A request the server cannot take as sent (a request line it cannot parse, an unknown
method, a malformed chunked body, a body shorter than its Content-Length) is answered with an error and logged to standard error
as a line starting with "stray"."""
import hashlib
import http.server
import sys


class Echo(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    requests_on_connection = 0

    def _read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            body = b""
            while True:
                size = int(self.rfile.readline().split(b";")[0].strip(), 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return body
                body += self.rfile.read(size)
                self.rfile.readline()
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length)
        if len(body) < length:
            raise ValueError("body cut short")
        return body

    def _digest_body(self):
        digest = hashlib.sha256()
        left = int(self.headers.get("Content-Length", "0"))
        total = 0
        while left > 0:
            piece = self.rfile.read(min(left, 65536))
            if not piece:
                break
            digest.update(piece)
            left -= len(piece)
            total += len(piece)
        return f"{total} {digest.hexdigest()}".encode()

    def _echo(self):
        self.requests_on_connection += 1
        try:
            if self.path.startswith("/digest"):
                body = self._digest_body()
            else:
                body = self._read_body()
        except ValueError:
            self.send_error(400, "malformed body")
            return
        head = "".join(f"{name}: {value}\n" for name, value in self.headers.items())
        payload = head.encode("latin-1") + b"\n" + body
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        self.send_header("Content-Length", str(len(payload)))
        self.send_header("X-Origin-Peer-Port", str(self.client_address[1]))
        self.send_header("X-Origin-Connection-Request", str(self.requests_on_connection))
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST = do_PUT = _echo

    def send_error(self, code, message=None, explain=None):
        print(f"stray request ({code}): {self.raw_requestline!r}", file=sys.stderr, flush=True)
        super().send_error(code, message, explain)

    def log_message(self, *args):
        pass


class Server(http.server.ThreadingHTTPServer):
    # Squid opens many connections at once when held logins are all let go together; the
    # default backlog of 5 would turn some of them away.
    request_queue_size = 128


server = Server(("127.0.0.1", 0), Echo)
print(server.server_address[1], flush=True)
server.serve_forever()
