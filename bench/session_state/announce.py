#!/usr/bin/env python3
"""Announces COUNT new sessions (PREFIX-0 ...) through the simulator's command interface,
one after the other, each acknowledged by the daemon before the next; prints the
announcements per second.

  announce.py ADMIN_PORT PREFIX COUNT
"""
import http.client
import json
import sys
import time


def main():
    port, prefix, count = int(sys.argv[1]), sys.argv[2], int(sys.argv[3])
    connection = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    start = time.monotonic()
    for i in range(count):
        body = json.dumps({"session_id": f"{prefix}-{i}", "services": [{
            "RandomKey": f"PH{prefix}x{i}", "Address": "https://portal.example/",
            "LoginRequestUrl": "https://portal.example/login", "LoginRequestPasswordProperty": "password",
            "Password": "bench-password"}]})
        connection.request("POST", "/sessions", body, {"Content-Type": "application/json"})
        response = connection.getresponse()
        response.read()
        if response.status != 200:
            sys.exit(f"announcement {i} answered {response.status}")
    print(f"{count / (time.monotonic() - start):.0f}")


if __name__ == "__main__":
    main()
