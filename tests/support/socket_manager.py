#!/usr/bin/env python3
"""A service manager reduced to socket activation, for tests and benchmarks.

Binds and listens on a Unix stream socket, then runs one program with that socket handed
over as systemd hands it (descriptor 3, LISTEN_FDS=1, LISTEN_PID=<the program's pid>), and
keeps the socket for the program's next run:
  SIGHUP   restarts the program: SIGTERM, wait for its end, start it again;
  SIGTERM  stops the program and ends, leaving the socket file in place.
Each start is announced on standard output ("started <pid>"), each end of the program
("ended <pid> <status>"); the program's own output goes where this script's goes.

  socket_manager.py SOCKET MODE GROUP -- PROGRAM [ARGS...]
"""
import grp
import os
import signal
import socket
import sys


def main():
    args = sys.argv[1:]
    if len(args) < 5 or args[3] != "--":
        sys.exit(__doc__)
    path, mode, group, command = args[0], int(args[1], 8), args[2], args[4:]

    listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    if os.path.exists(path):
        os.unlink(path)
    listener.bind(path)
    os.chown(path, -1, grp.getgrnam(group).gr_gid)
    os.chmod(path, mode)
    listener.listen(socket.SOMAXCONN)

    handled = {signal.SIGHUP, signal.SIGTERM}
    signal.pthread_sigmask(signal.SIG_BLOCK, handled)

    def start():
        pid = os.fork()
        if pid == 0:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, handled)  # exec would keep them blocked
            os.dup2(listener.fileno(), 3)
            os.set_inheritable(3, True)  # dup2 onto itself would leave it close-on-exec
            env = dict(os.environ, LISTEN_FDS="1", LISTEN_PID=str(os.getpid()))
            os.execvpe(command[0], command, env)
        print(f"started {pid}", flush=True)
        return pid

    def stop(pid):
        os.kill(pid, signal.SIGTERM)
        _, status = os.waitpid(pid, 0)
        print(f"ended {pid} {status}", flush=True)

    child = start()
    while True:
        received = signal.sigwait(handled)
        stop(child)
        if received == signal.SIGTERM:
            return
        child = start()


if __name__ == "__main__":
    main()
