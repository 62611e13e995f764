#!/usr/bin/env python3
"""Stand-in for olvane-icap on its local socket, for the Squid latency benchmark: reads each
request frame to end of stream and answers "NOPE" at once, except for a frame that contains
MARKER, whose answer it holds for HOLD seconds first. Every held frame is logged to LOG as
"held" when it arrives and "released" when it is answered.

    hold_daemon.py SOCKET MARKER HOLD LOG

The socket is made 0770 for the group the stub runs with (Squid's, when started that way)."""
import os
import socketserver
import sys
import threading
import time

socket_path, marker, hold, log_path = sys.argv[1], sys.argv[2].encode(), float(sys.argv[3]), sys.argv[4]
log = open(log_path, "a", buffering=1)
log_lock = threading.Lock()


def note(line):
    with log_lock:
        log.write(line + "\n")


class Frame(socketserver.BaseRequestHandler):
    def handle(self):
        frame = b""
        while chunk := self.request.recv(65536):
            frame += chunk
        if marker in frame:
            note("held")
            time.sleep(hold)
            note("released")
        self.request.sendall(b"NOPE")


class Server(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True  # a frame still held does not delay shutting down
    request_queue_size = 128


if os.path.exists(socket_path):
    os.unlink(socket_path)
server = Server(socket_path, Frame)
os.chmod(socket_path, 0o770)
server.serve_forever()
