#!/usr/bin/env python3
"""Loopback origin web server that plays the web service a user logs in to.

Pages:
  /              index with links to both login pages
  /form/login    GET: an HTML form (username, password) posted form-urlencoded to itself;
                 the post is answered with a redirect to /last
  /json/login    GET: a page whose script posts the credentials as JSON to /api/login
  /api/login     POST: the JSON login endpoint
  /last          an HTML page with the last login exactly as the server received it
  /last.json     the same as JSON; "body_b64" holds the body bytes as received

Every POST to a login URL is recorded (scheme, path, Content-Type, User-Agent, body bytes)
before anything else, so what the proxy delivered can be inspected byte for byte. With
--tls-cert and --tls-key the same site is also served over HTTPS on a second port, sharing
the record of the last login. The ports go to the file named by --port-file, as
"http=<port>" and "https=<port>", once they accept connections.
"""
import argparse
import base64
import html
import http.server
import json
import os
import ssl
import sys
import threading

FORM_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Form login</title></head>
<body>
<h1>Form login</h1>
<form id="login" method="post" action="/form/login">
  <label>User <input id="username" name="username" autocomplete="off"></label>
  <label>Password <input id="password" name="password" type="password"></label>
  <button id="submit" type="submit">Log in</button>
</form>
</body></html>
"""

# The script builds the JSON itself, as single-page applications do; the password
# property is "passphrase", nested under "credentials".
JSON_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>JSON login</title></head>
<body>
<h1>JSON login</h1>
<label>User <input id="username" autocomplete="off"></label>
<label>Password <input id="password" type="password"></label>
<button id="submit" type="button">Log in</button>
<pre id="outcome"></pre>
<script>
document.getElementById("submit").addEventListener("click", async () => {
  const body = JSON.stringify({
    credentials: {
      user: document.getElementById("username").value,
      passphrase: document.getElementById("password").value,
    },
  });
  const reply = await fetch("/api/login", {
    method: "POST",
    headers: {"Content-Type": "application/json"},
    body,
  });
  document.getElementById("outcome").textContent = await reply.text();
  window.location.href = "/last";
});
</script>
</body></html>
"""

INDEX_PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Origin</title></head>
<body><ul>
<li><a href="/form/login">Form login</a></li>
<li><a href="/json/login">JSON login</a></li>
<li><a href="/last">Last login received</a></li>
</ul></body></html>
"""

MAX_BODY = 1 << 20


class LastLogin:
    """The most recent login request, shared by the handler threads."""

    def __init__(self):
        self._lock = threading.Lock()
        self._value = None

    def record(self, scheme, path, headers, body):
        with self._lock:
            self._value = {
                "scheme": scheme,
                "path": path,
                "content_type": headers.get("Content-Type", ""),
                "user_agent": headers.get("User-Agent", ""),
                "content_length": headers.get("Content-Length", ""),
                "body_b64": base64.b64encode(body).decode("ascii"),
            }

    def get(self):
        with self._lock:
            return dict(self._value) if self._value else None


last_login = LastLogin()


def render_last(last):
    if not last:
        return "<!doctype html><html><body><h1>No login received yet</h1></body></html>"
    body = base64.b64decode(last["body_b64"]).decode("utf-8", errors="replace")
    rows = "".join(
        f"<tr><th>{html.escape(name)}</th><td><code>{html.escape(last[key])}</code></td></tr>"
        for name, key in (("Scheme", "scheme"), ("Path", "path"),
                          ("Content-Type", "content_type"), ("User-Agent", "user_agent"),
                          ("Content-Length", "content_length")))
    return f"""<!doctype html>
<html><head><meta charset="utf-8"><title>Last login</title>
<style>body{{font-family:sans-serif}} code,pre{{font-size:15px;background:#eef}}</style></head>
<body><h1>The origin received this login</h1>
<table>{rows}</table>
<h2>Body as received</h2>
<pre id="body">{html.escape(body)}</pre>
</body></html>
"""


class Origin(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def _send(self, status, content_type, payload):
        data = payload.encode("utf-8") if isinstance(payload, str) else payload
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(data)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(data)

    def _read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            raise ValueError("body too large")
        return self.rfile.read(length)

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        pages = {
            "/": INDEX_PAGE,
            "/form/login": FORM_PAGE,
            "/json/login": JSON_PAGE,
        }
        if path in pages:
            self._send(200, "text/html; charset=utf-8", pages[path])
        elif path == "/last":
            self._send(200, "text/html; charset=utf-8", render_last(last_login.get()))
        elif path == "/last.json":
            self._send(200, "application/json", json.dumps(last_login.get()))
        else:
            self._send(404, "text/plain", "not found\n")

    def do_POST(self):
        path = self.path.split("?", 1)[0]
        try:
            body = self._read_body()
        except ValueError:
            self._send(413, "text/plain", "too large\n")
            return
        if path not in ("/form/login", "/api/login"):
            self._send(404, "text/plain", "not found\n")
            return
        scheme = "https" if isinstance(self.connection, ssl.SSLSocket) else "http"
        last_login.record(scheme, path, self.headers, body)
        if path == "/form/login":
            # Post, then redirect to the page that shows the outcome, as login forms do.
            self.send_response(303)
            self.send_header("Location", "/last")
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self._send(200, "application/json", json.dumps({"received": len(body)}))

    def log_message(self, fmt, *args):
        sys.stderr.write("%s %s\n" % (self.log_date_time_string(), fmt % args))
        sys.stderr.flush()


def serve_https(cert, key):
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    # The handshake runs in the connection's own thread on its first read, so a client that
    # never completes one cannot stall the accept loop.
    server.socket = context.wrap_socket(server.socket, server_side=True,
                                        do_handshake_on_connect=False)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--tls-cert", help="server certificate (PEM) for the HTTPS port")
    parser.add_argument("--tls-key", help="its private key (PEM)")
    args = parser.parse_args()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Origin)
    ports = f"http={server.server_address[1]}\n"
    if args.tls_cert:
        ports += f"https={serve_https(args.tls_cert, args.tls_key).server_address[1]}\n"
    with open(args.port_file + ".tmp", "w") as out:
        out.write(ports)
    os.replace(args.port_file + ".tmp", args.port_file)  # readers never see half a list
    server.serve_forever()


if __name__ == "__main__":
    main()
