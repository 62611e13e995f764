"""Child processes of the stack: started in process groups of their own, with their output
in log files, waited for, and stopped in order."""
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

# Every peer of the stack is on loopback: no child may route through a proxy taken from
# the environment (the daemon would send its control connections there).
PROXY_VARIABLES = ("http_proxy", "https_proxy", "all_proxy", "no_proxy",
                   "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY")


def direct_env(extra=None):
    env = {k: v for k, v in os.environ.items() if k not in PROXY_VARIABLES}
    env.update(extra or {})
    return env


class StackError(RuntimeError):
    pass


def free_loopback_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def accepts_tcp(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def accepts_unix(path):
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        try:
            s.connect(str(path))
            return True
        except OSError:
            return False


def wait_until(predicate, timeout, what, child=None):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        if child and child.exited():
            raise StackError(f"{child.name} exited while waiting for {what}; see {child.log}")
        time.sleep(0.05)
    raise StackError(f"timed out after {timeout}s waiting for {what}")


class Child:
    """A started program with standard output and error in one log file. It runs in a
    process group of its own, so a Ctrl-C in the terminal reaches only this launcher,
    which then stops every child in order."""

    def __init__(self, name, argv, log, env=None):
        self.name = name
        self.log = Path(log)
        self._log_file = open(self.log, "wb")
        self.process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self._log_file,
                                        stderr=subprocess.STDOUT, env=env,
                                        start_new_session=True)

    def exited(self):
        return self.process.poll() is not None

    def wait(self, timeout):
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def stop(self, grace=10):
        if not self.exited():
            self._signal_group(signal.SIGTERM)
            if self.wait(grace) is None:
                self._signal_group(signal.SIGKILL)
                self.process.wait()
        self._log_file.close()

    def _signal_group(self, sig):
        try:
            os.killpg(self.process.pid, sig)
        except ProcessLookupError:
            pass
