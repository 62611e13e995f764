#!/usr/bin/env python3
"""Keeps CROWD logins (default 1) held in the proxy for SECONDS: each of CROWD senders posts
a login form carrying MARKER through the proxy and sends the next one as soon as the
previous is answered, until SECONDS have passed (the last ones may end later). Prints one
line: how many, their shortest and longest time from sending to the answer, and failures.

    held_logins.py PROXY_PORT URL MARKER SECONDS [CROWD]"""
import http.client
import sys
import threading
import time

proxy_port, url, marker, seconds = int(sys.argv[1]), sys.argv[2], sys.argv[3], float(sys.argv[4])
crowd = int(sys.argv[5]) if len(sys.argv) > 5 else 1
body = f"username=alice&password={marker}&remember=on"
headers = {
    "Content-Type": "application/x-www-form-urlencoded",
    "User-Agent": "Mozilla/5.0 (X11; Linux x86_64) Session=bench-hold",
}
end = time.monotonic() + seconds
times, failures = [], 0
lock = threading.Lock()


def sender():
    global failures
    while time.monotonic() < end:
        start = time.monotonic()
        try:
            conn = http.client.HTTPConnection("127.0.0.1", proxy_port, timeout=30)
            conn.request("POST", url, body, headers)
            response = conn.getresponse()
            response.read()
            conn.close()
            ok = response.status == 200
        except OSError:
            ok = False
        with lock:
            if ok:
                times.append(time.monotonic() - start)
            else:
                failures += 1
        if not ok:
            time.sleep(0.1)


threads = [threading.Thread(target=sender) for _ in range(crowd)]
for thread in threads:
    thread.start()
for thread in threads:
    thread.join()
if times:
    print(f"{len(times)} {min(times):.2f} {max(times):.2f} {failures}")
else:
    print(f"0 0 0 {failures}")
