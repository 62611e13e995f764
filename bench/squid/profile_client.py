#!/usr/bin/env python3
"""Sends COUNT requests of one kind through a proxy, one after another on one kept-alive
connection, and checks every answer: the fixed workload of the main-thread profile.

    profile_client.py PROXY_PORT ORIGIN_URL KIND COUNT

KIND is "get" (a page GET with a marked User-Agent) or "post" (a small login form post with
the same User-Agent). Exits non-zero on the first answer that is not 200."""
import http.client
import sys

proxy_port, origin, kind, count = int(sys.argv[1]), sys.argv[2], sys.argv[3], int(sys.argv[4])
agent = "Mozilla/5.0 (X11; Linux x86_64) Session=bench-1"
form = b"username=alice&password=PLACEHOLDER-0123456789&remember=on"

connection = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=120)


def send():
    if kind == "get":
        connection.request("GET", origin + "/app/page", headers={"User-Agent": agent})
    else:
        connection.request("POST", origin + "/login", body=form,
                           headers={"User-Agent": agent,
                                    "Content-Type": "application/x-www-form-urlencoded"})
    response = connection.getresponse()
    response.read()
    return response


for i in range(count):
    try:
        try:
            response = send()
        except (BrokenPipeError, ConnectionResetError) as error:
            # The proxy may close a kept-alive connection between two requests; the request
            # was not taken, and goes again once on a new connection.
            print(f"{kind} {i}: {error}; sent again on a new connection", file=sys.stderr)
            connection.close()
            response = send()
    except OSError as error:
        sys.exit(f"{kind} {i} of {count} through port {proxy_port}: {error}")
    if response.status != 200:
        sys.exit(f"{kind} {i} of {count} through port {proxy_port}: status {response.status}")
connection.close()
