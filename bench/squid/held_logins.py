#!/usr/bin/env python3
"""Keeps one login held in the proxy for SECONDS: posts a login form carrying MARKER through
the proxy and sends the next one as soon as the previous is answered, until SECONDS have
passed (the last one may end later). Prints one line: how many, and their shortest and
longest time from sending to the answer.

    held_logins.py PROXY_PORT URL MARKER SECONDS"""
import http.client
import sys
import time

proxy_port, url, marker, seconds = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
body = f"username=alice&password={marker}&remember=on"
headers = {
    "Content-Type": "application/x-www-form-urlencoded",
    "User-Agent": "Mozilla/5.0 (X11; Linux x86_64) Session=bench-hold",
}
end = time.monotonic() + seconds
times, failures = [], 0
while time.monotonic() < end:
    start = time.monotonic()
    try:
        conn = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=30)
        conn.request("POST", url, body, headers)
        response = conn.getresponse()
        response.read()
        conn.close()
        if response.status != 200:
            failures += 1
    except OSError:
        failures += 1
        time.sleep(0.1)
        continue
    times.append(time.monotonic() - start)
if times:
    print(f"{len(times)} {min(times):.2f} {max(times):.2f} {failures}")
else:
    print(f"0 0 0 {failures}")
