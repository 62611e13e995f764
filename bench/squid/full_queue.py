#!/usr/bin/env python3
"""A daemon that has stopped accepting, for the Squid benchmark: listens on SOCKET with a
backlog of one, fills its accept queue itself and never accepts, so that every connect to
it fails at once with EAGAIN, as when olvane-icap stalls behind its socket unit. Prints
"full" once the queue is full, then waits to be ended.

    full_queue.py SOCKET

The socket is made 0770 for the group the script runs with (Squid's, when started that way)."""
import os
import socket
import sys
import time

path = sys.argv[1]
try:
    os.unlink(path)
except FileNotFoundError:
    pass
listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
listener.bind(path)
os.chmod(path, 0o770)
listener.listen(1)
queued = []
while True:
    client = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    client.setblocking(False)
    try:
        client.connect(path)
    except BlockingIOError:
        client.close()
        break
    queued.append(client)
print("full", flush=True)
while True:
    time.sleep(3600)
