#!/usr/bin/env python3
"""The restart gap: one client sends the benchmark's login back to back (pausing 1 ms after
a failure) while the daemon is restarted RESTARTS times; for each restart, the time from the
SIGTERM to the old daemon to the first login substituted after the old daemon ended, and the
logins in between that were not substituted. Prints one Markdown row.

  --mode own      the daemon binds its own socket; the restart is SIGTERM, wait, start again
  --mode handed   socket_manager.py holds the socket and hands it over; the restart is its
                  SIGHUP (SIGTERM to the daemon, wait, start again)
The daemon runs with ROOT bind-mounted on /opt/olvane, in a mount namespace of its own.
"""
import argparse
import json
import os
import signal
import socket
import statistics
import subprocess
import threading
import time
import urllib.request

SOCKET = "/opt/olvane/sockets/socket"


def private(root, argv):
    return ["unshare", "-m", "--propagation", "private", "sh", "-c",
            'mount --bind "$0" /opt/olvane && exec "$@"', root] + argv


class Client(threading.Thread):
    def __init__(self, path, frame, reply):
        super().__init__(daemon=True)
        self.path, self.frame, self.reply = path, frame, reply
        self.results = []  # (monotonic time answered, substituted)
        self.lock = threading.Lock()
        self.stopped = False

    def exchange(self):
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(15)
            s.connect(self.path)
            s.sendall(self.frame)
            s.shutdown(socket.SHUT_WR)
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
            return answer == self.reply

    def run(self):
        while not self.stopped:
            try:
                ok = self.exchange()
            except OSError:
                ok = False
            with self.lock:
                self.results.append((time.monotonic(), ok))
            if not ok:
                time.sleep(0.001)

    def since(self, t):
        with self.lock:
            return [r for r in self.results if r[0] > t]


def wait_for(condition, timeout=60):
    end = time.monotonic() + timeout
    while not condition():
        if time.monotonic() > end:
            raise SystemExit("timed out")
        time.sleep(0.005)


def announce(admin, session):
    for _ in range(300):
        request = urllib.request.Request(f"http://127.0.0.1:{admin}/sessions", data=session.encode(),
                                         headers={"Content-Type": "application/json"})
        try:
            with urllib.request.urlopen(request, timeout=10):
                return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("the session could not be announced")


def main():
    parser = argparse.ArgumentParser()
    for name in ("mode", "socket", "frame", "reply", "manager", "admin", "log", "root", "daemon", "session"):
        parser.add_argument("--" + name, required=True)
    parser.add_argument("--restarts", type=int, default=5)
    args = parser.parse_args()
    log = open(args.log, "ab")
    env = dict(os.environ, NERIN_LOG_LEVEL="ERROR")
    daemon = [args.daemon, "-run"]

    if args.mode == "handed":
        manager = subprocess.Popen(private(args.root, ["/usr/bin/python3", args.manager, SOCKET, "770", "root", "--"] + daemon),
                                   stdout=subprocess.PIPE, stderr=log, env=env, text=True)
        process = manager
        manager.stdout.readline()  # "started <pid>"
    else:
        process = subprocess.Popen(private(args.root, daemon), stderr=log, env=env)
    wait_for(lambda: os.path.exists(args.socket))
    announce(args.admin, args.session)

    client = Client(args.socket, open(args.frame, "rb").read(), open(args.reply, "rb").read())
    client.start()
    gaps, missed = [], 0
    for _ in range(args.restarts):
        settled = time.monotonic()
        wait_for(lambda: sum(ok for _, ok in client.since(settled)) >= 20)
        began = time.monotonic()
        if args.mode == "handed":
            process.send_signal(signal.SIGHUP)
            assert process.stdout.readline().startswith("ended")
            ended = time.monotonic()
            assert process.stdout.readline().startswith("started")
        else:
            process.send_signal(signal.SIGTERM)
            process.wait()
            ended = time.monotonic()
            process = subprocess.Popen(private(args.root, daemon), stderr=log, env=env)
        wait_for(lambda: any(ok for t, ok in client.since(ended)))
        first = next(t for t, ok in client.since(ended) if ok)
        gaps.append((first - began) * 1000)
        missed += sum(1 for t, ok in client.since(began) if t < first and not ok)
    client.stopped = True
    client.join()
    process.send_signal(signal.SIGTERM)
    process.wait()
    label = "handed over by a service manager" if args.mode == "handed" else "bound by the daemon"
    print(f"| {label} | {args.restarts} | {statistics.median(gaps):.0f} | {max(gaps):.0f} | {missed} |")


if __name__ == "__main__":
    main()
