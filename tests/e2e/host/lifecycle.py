#!/usr/bin/env python3
"""The Debian package's whole life on a machine booted under its own systemd.

    lifecycle.py TREE NEW.deb OLD.deb BUILD_DIR

TREE is a cached Debian tree (scripts/host.sh) that is never written: it boots with
systemd-nspawn from an overlay whose upper directory is thrown away at the end and keeps
the state across the reboot step. The tree shares this machine's network: its Squid listens
on a loopback port of its own, the platform simulator (BUILD_DIR's olvane-sim) and a
loopback origin run out here, and the daemon's Unix socket is reached through the overlay.

Installed and enrolled as docs/operations.md says, the daemon then goes through: an upgrade
from OLD to NEW, a reinstall, a reinstall while the platform does not answer, an upgrade
that finds a damaged state file, a kill, a stopped daemon that the watchdog ends, a power
off and boot, a removal and a purge. Logins flow all the while, one at a time through the
socket and one through Squid. None may pass with its placeholder, and none may fail, except
while the product cannot substitute (the platform stopped, the sessions forgotten, the
daemon stopped until the watchdog ends it, the machine off, the package removed, and the
one exchange a killed daemon held at the moment of the signal); each step
asserts what an operator would check, and each piece of bad input must get its line in the
journal.
"""
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.error
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path

HERE = Path(__file__).resolve().parent
SOURCE_DIR = HERE.parents[2]
PASSWORD = "h0st&s3cret=1"
PASSWORD_FORM = "h0st%26s3cret%3D1"
PLACEHOLDER = "OlvHostPh7q2xK9"
SESSION = "host-session-1"
AGENT = f"Mozilla/5.0 (X11; Linux x86_64) Session={SESSION}"
SETTINGS = "/opt/olvane/etc/web-proxy-config.toml"
PATH = "PATH=/usr/sbin:/usr/bin:/sbin:/bin"
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))
# What a login whose exchange the daemon held when it died comes back with, by channel.
# The daemon's descriptor limit in the step that fills its table: a few dozen are its own,
# the rest go to the stuck peers.
FD_LIMIT = 128
CUT_OFF = {"squid": ("substituted", "placeholder"),
           "socket": ("substituted", "error: reply ''", "error: [Errno 104] Connection reset by peer")}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def wait_until(predicate, seconds, what):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.1)
    raise Failure(f"timed out after {seconds} s waiting for {what}")


def timespan_seconds(text):
    """Seconds in a systemd time span as `systemctl show` prints it ("10s", "1min 30s")."""
    units = {"us": 1e-6, "ms": 1e-3, "s": 1, "min": 60, "h": 3600}
    parts = re.findall(r"([\d.]+)\s*(us|ms|s|min|h)", text)
    check(parts, f"not a time span: {text!r}")
    return sum(float(n) * units[u] for n, u in parts)


def open_descriptors(pid):
    """How many descriptors the process holds; 0 once it has ended."""
    try:
        return len(os.listdir(f"/proc/{pid}/fd"))
    except FileNotFoundError:
        return 0


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class Login:
    channel: str    # "socket" or "squid"
    started: float
    ended: float
    outcome: str    # "substituted", "placeholder", "nope" or "error: ..."


@dataclass
class Flow:
    """Logins without pause on both channels, each recorded with its outcome."""
    socket_path: Path
    frame: bytes
    squid_port: int
    origin_port: int
    logins: list = field(default_factory=list)
    stop: threading.Event = field(default_factory=threading.Event)
    lock: threading.Lock = field(default_factory=threading.Lock)

    def start(self):
        self.threads = [threading.Thread(target=self._loop, args=(c,), daemon=True)
                        for c in ("socket", "squid")]
        for t in self.threads:
            t.start()

    def finish(self):
        self.stop.set()
        for t in self.threads:
            t.join(30)

    def _loop(self, channel):
        one = self.socket_login if channel == "socket" else self.squid_login
        while not self.stop.is_set():
            started = time.monotonic()
            try:
                outcome = one()
            except Exception as error:  # every failure is an outcome to count
                outcome = f"error: {error}"
            with self.lock:
                self.logins.append(Login(channel, started, time.monotonic(), outcome))
            if outcome.startswith("error"):
                time.sleep(0.1)
            else:
                time.sleep(0.02)

    def socket_login(self):
        # The module's way: one frame, the write side shut, the reply read to its end; the
        # module waits 11 s at most.
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(11)
            s.connect(str(self.socket_path))
            s.sendall(self.frame)
            s.shutdown(socket.SHUT_WR)
            reply = b""
            while chunk := s.recv(65536):
                reply += chunk
        text = reply.decode(errors="replace")
        if text == f"username=alice&password={PASSWORD_FORM}&remember=on":
            return "substituted"
        return "nope" if text == "NOPE" else f"error: reply {text[:60]!r}"

    def squid_login(self):
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.origin_port}/login",
            data=f"username=alice&password={PLACEHOLDER}&remember=on".encode(),
            headers={"User-Agent": AGENT, "Content-Type": "application/x-www-form-urlencoded"})
        opener = urllib.request.build_opener(
            urllib.request.ProxyHandler({"http": f"http://127.0.0.1:{self.squid_port}"}))
        with opener.open(request, timeout=20) as reply:
            body = reply.read().decode(errors="replace")
        if PASSWORD_FORM in body:
            return "substituted"
        return "placeholder" if PLACEHOLDER in body else f"error: origin saw {body[-60:]!r}"

    def since(self, moment):
        with self.lock:
            return [l for l in self.logins if l.started >= moment]

    def first_success_after(self, moment, channel):
        for login in self.since(moment):
            if login.channel == channel and login.outcome == "substituted":
                return login.ended
        return None


class Machine:
    """The booted tree: an overlay over the cached tree, systemd-nspawn, commands through
    nsenter."""

    def __init__(self, tree, work):
        self.tree, self.work = tree, work
        self.root = work / "root"
        self.boots = 0
        self.nspawn = None

    def mount(self):
        for d in ("upper", "overlay-work", "root"):
            (self.work / d).mkdir()
        subprocess.run(["mount", "-t", "overlay", "overlay", "-o",
                        f"lowerdir={self.tree},upperdir={self.work}/upper,"
                        f"workdir={self.work}/overlay-work", str(self.root)], check=True)

    def unmount(self):
        subprocess.run(["umount", "-l", str(self.root)], check=False)

    def boot(self):
        self.boots += 1
        log = open(self.work / f"boot-{self.boots}.log", "w")
        self.nspawn = subprocess.Popen(
            ["systemd-nspawn", "--register=no", "--keep-unit", "--boot", "--quiet",
             "--console=passive", "-D", str(self.root)],
            stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_until(lambda: self._find_init() is not None, 30, "the tree's init")
        self.init = self._find_init()
        # "degraded" is a booted system too; the state is looked at by the steps.
        wait_until(lambda: self.out(["systemctl", "is-system-running", "--wait"], check=False, timeout=90)
                   in ("running", "degraded"), 120, "the tree's boot")

    def _find_init(self):
        if self.nspawn.poll() is not None:
            raise Failure(f"systemd-nspawn ended with {self.nspawn.returncode}; "
                          f"see {self.work}/boot-{self.boots}.log")
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                status = (entry / "status").read_text()
            except OSError:
                continue
            nspid = re.search(r"^NSpid:\s+(.*)$", status, re.M)
            if not nspid or nspid.group(1).split()[-1] != "1" or len(nspid.group(1).split()) < 2:
                continue
            if self._descends_from(int(entry.name), self.nspawn.pid):
                return int(entry.name)
        return None

    def host_pid(self, pid):
        """The pid, as this machine sees it, of the tree's process `pid`."""
        for entry in Path("/proc").iterdir():
            try:
                status = (entry / "status").read_text() if entry.name.isdigit() else ""
            except OSError:
                continue
            nspid = re.search(r"^NSpid:\s+(.*)$", status, re.M)
            if nspid and nspid.group(1).split()[-1] == str(pid) and len(nspid.group(1).split()) > 1 \
                    and self._descends_from(int(entry.name), self.init):
                return int(entry.name)
        raise Failure(f"no process {pid} in the tree")

    @staticmethod
    def _descends_from(pid, ancestor):
        while pid > 1:
            if pid == ancestor:
                return True
            try:
                stat = Path(f"/proc/{pid}/stat").read_text()
            except OSError:
                return False
            pid = int(stat.rsplit(")", 1)[1].split()[1])
        return False

    def run(self, argv, check=True, timeout=120, input=None):
        result = subprocess.run(
            ["nsenter", "-t", str(self.init), "-a", "env", "-i", PATH, "LANG=C.UTF-8",
             "DEBIAN_FRONTEND=noninteractive", *argv],
            capture_output=True, text=True, timeout=timeout, input=input)
        if check and result.returncode != 0:
            raise Failure(f"{' '.join(argv)} ended with {result.returncode}:\n"
                          f"{result.stdout}{result.stderr}")
        return result

    def out(self, argv, **kwargs):
        return self.run(argv, **kwargs).stdout.strip()

    def unit(self, name, prop):
        return self.out(["systemctl", "show", "-P", prop, name])

    def journal(self, unit, since):
        return self.out(["journalctl", "-q", "-o", "cat", "--no-pager", "-u", unit,
                         "--since", since], check=False)

    def clock(self):
        return self.out(["date", "+%Y-%m-%d %H:%M:%S"])

    def power_off(self):
        self.run(["systemctl", "poweroff"], check=False, timeout=30)
        init = Path(f"/proc/{self.init}")
        wait_until(lambda: not init.exists() or "State:\tZ" in (init / "status").read_text(), 60,
                   "the tree's init to end")
        self._end_nspawn()

    # systemd-nspawn does not always end by itself once the tree's init has (on a host
    # whose init is not systemd): once that init is gone there is nothing left to stop.
    def _end_nspawn(self):
        try:
            self.nspawn.wait(5)
        except subprocess.TimeoutExpired:
            self.nspawn.kill()
            self.nspawn.wait()

    def stop(self):
        if self.nspawn and self.nspawn.poll() is None:
            try:
                self.power_off()
            except (Failure, subprocess.TimeoutExpired, OSError):
                self.nspawn.kill()
                self.nspawn.wait()


class Lifecycle:
    def __init__(self, tree, new_deb, old_deb, build_dir):
        self.work = Path(tempfile.mkdtemp(prefix="olvane-host-", dir="/var/tmp"))
        self.machine = Machine(tree, self.work)
        self.new_deb, self.old_deb = new_deb, old_deb
        self.build_dir = build_dir
        self.children = []
        self.excused = []  # (start, end, why): windows in which the product cannot substitute
        self.kill_to_serving = None
        self.new_version = subprocess.run(["dpkg-deb", "-f", new_deb, "Version"], check=True,
                                          capture_output=True, text=True).stdout.strip()
        self.old_version = subprocess.run(["dpkg-deb", "-f", old_deb, "Version"], check=True,
                                          capture_output=True, text=True).stdout.strip()

    # The peers out here.
    def start_peers(self):
        sim_dir = self.work / "sim"
        sim_dir.mkdir()
        self.sim = subprocess.Popen(
            [str(self.build_dir / "tools/olvane-sim/olvane-sim"), "--state-dir", str(sim_dir)],
            stdout=open(self.work / "sim.log", "w"), stderr=subprocess.STDOUT)
        self.children.append(self.sim)
        ports = sim_dir / "ports"
        wait_until(lambda: ports.exists() and "READY" in ports.read_text(), 30, "the simulator")
        self.ports = {k: int(v) for k, v in re.findall(r"(\w+)=(\d+)", ports.read_text())}
        self.sim_ca = (sim_dir / "ca.crt").read_text().strip()
        origin = subprocess.Popen([sys.executable, str(SOURCE_DIR / "tests/e2e/squid/echo_origin.py")],
                                  stdout=subprocess.PIPE, stderr=open(self.work / "origin.log", "w"),
                                  text=True)
        self.children.append(origin)
        self.origin_port = int(origin.stdout.readline())

    def settings_text(self):
        return f"""API_CA_CRT = '''
{self.sim_ca}
'''
auth_credentials_client_id = "sim-client"
auth_credentials_client_secret = "sim-secret"
olvane_public_endpoint = "https://127.0.0.1:{self.ports['https']}"
olvane_rdp_proxy_enabled = true
olvane_instance_rdp_proxy_endpoint = "wss://127.0.0.1:{self.ports['control']}/rdp-proxy"
certificate_file = "/opt/olvane/etc/web-proxy.crt"
private_key_file = "/opt/olvane/etc/web-proxy.key"
web_proxy_name = "host-tier"

[shared]
send_regular_events_to_stdout = true
"""

    def announce(self, seconds=30):
        body = {"session_id": SESSION, "services": [{
            "RandomKey": PLACEHOLDER, "Address": f"http://127.0.0.1:{self.origin_port}/",
            "LoginPageURL": f"http://127.0.0.1:{self.origin_port}/", "Username": "alice",
            "Password": PASSWORD, "UsernameFieldName": "username", "PasswordFieldName": "password",
            "LoginRequestUrl": f"http://127.0.0.1:{self.origin_port}/login",
            "LoginRequestPasswordProperty": "password"}]}
        request = urllib.request.Request(f"http://127.0.0.1:{self.ports['admin']}/sessions",
                                         data=json.dumps(body).encode(), method="POST",
                                         headers={"Content-Type": "application/json"})

        def announced():
            try:
                with DIRECT.open(request, timeout=10) as reply:
                    return reply.status == 200
            except (urllib.error.URLError, OSError):
                return False
        wait_until(announced, seconds, "the session's announcement")

    def frame(self):
        writer = self.build_dir / "bench/local_socket/bench_frame_writer"
        return subprocess.run([str(writer), f"http://127.0.0.1:{self.origin_port}/login",
                               "application/x-www-form-urlencoded", AGENT,
                               f"username=alice&password={PLACEHOLDER}&remember=on"],
                              check=True, capture_output=True).stdout

    # Before the first boot: Squid on a loopback port of its own, quick to stop.
    def prepare_tree(self):
        root = self.machine.root
        self.squid_port = free_port()
        conf = root / "etc/squid/squid.conf"
        text = re.sub(r"^http_port 3128$", f"http_port 127.0.0.1:{self.squid_port}",
                      conf.read_text(), flags=re.M)
        conf.write_text(text)
        (root / "etc/squid/conf.d/host-tier.conf").write_text(
            "shutdown_lifetime 1 second\ncache deny all\n")
        # No apt timers that could take dpkg's lock in the middle of a step.
        for timer in ("apt-daily.timer", "apt-daily-upgrade.timer"):
            link = root / "etc/systemd/system" / timer
            link.unlink(missing_ok=True)
            link.symlink_to("/dev/null")
        for deb, name in ((self.new_deb, "new.deb"), (self.old_deb, "old.deb")):
            shutil.copy(deb, root / "root" / name)

    def socket_path(self):
        return self.machine.root / "opt/olvane/sockets/socket"

    def excuse(self, start, why):
        self.excused.append((start, time.monotonic(), why))

    def step(self, name):
        print(f"== {name}", flush=True)
        return time.monotonic()

    # The steps.
    def install_and_enrol(self):
        m = self.machine
        self.step(f"install the package {self.old_version} as documented")
        m.run(["apt-get", "install", "-y", "-q", "/root/old.deb"], timeout=300)
        for unit in ("olvane-icap.socket", "olvane-icap.service"):
            enabled = m.out(["systemctl", "is-enabled", unit], check=False)
            active = m.out(["systemctl", "is-active", unit], check=False)
            check(enabled == "disabled" and active == "inactive",
                  f"install left {unit} {enabled} and {active}")
        print("   nothing enabled, nothing started")

        self.step("enable without settings: the daemon stops looping, the journal says why")
        self.start_without_usable_settings("missing", "is missing")
        m.run(["sh", "-c", f"umask 077; cat >{SETTINGS}"], input=self.settings_text())
        self.start_without_usable_settings("unreadable (0600 root)", "FATAL ERROR")

        self.step("settings and enrolment as documented")
        m.run(["chown", "root:olvane", SETTINGS])
        m.run(["chmod", "0640", SETTINGS])
        checked = m.run(["olvane-icap", "-check"], check=False)
        check(checked.returncode == 0, f"olvane-icap -check: {checked.stdout}{checked.stderr}")
        m.run(["systemctl", "start", "olvane-icap-register.service"], timeout=120)
        m.run(["systemctl", "reset-failed", "olvane-icap.service", "olvane-icap.socket"], check=False)
        m.run(["systemctl", "enable", "--now", "olvane-icap.service"])
        check(m.out(["systemctl", "is-enabled", "olvane-icap.socket"]) == "enabled",
              "enabling the service did not enable the socket")
        m.run(["cp", "/usr/share/doc/olvane-web-proxy/squid-olvane.conf", "/etc/squid/conf.d/olvane.conf"])
        m.run(["systemctl", "restart", "squid"], timeout=60)
        self.announce()

    def start_without_usable_settings(self, what, line):
        m = self.machine
        since = m.clock()
        m.run(["systemctl", "reset-failed", "olvane-icap.service", "olvane-icap.socket"], check=False)
        m.run(["systemctl", "enable", "--now", "olvane-icap.service"], check=False)
        # A connection as the module would make it: it must not hold it for long.
        wait_until(lambda: m.out(["systemctl", "is-failed", "olvane-icap.service"], check=False) == "failed",
                   30, f"the start limit with the settings file {what}")
        try:
            Flow(self.socket_path(), b"", 0, 0).socket_login()
        except OSError:
            pass
        wait_until(lambda: m.out(["systemctl", "is-active", "olvane-icap.socket"], check=False) != "active",
                   15, "the socket to stop listening")
        journal = m.journal("olvane-icap.service", since)
        check(line in journal, f"settings file {what}: no '{line}' in the journal:\n{journal}")
        check("Start request repeated too quickly" in journal, f"no start-limit line:\n{journal}")
        check(not self.socket_path().exists(), "the socket file stays while nothing serves")
        m.run(["systemctl", "disable", "olvane-icap.service"], check=False)
        print(f"   settings file {what}: '{line}', start limit reached, socket closed")

    def wait_serving(self, since, seconds, what):
        wait_until(lambda: self.flow.first_success_after(since, "socket") is not None and
                   self.flow.first_success_after(since, "squid") is not None, seconds, what)

    def upgrade(self, deb, version, what):
        m = self.machine
        start = self.step(what)
        socket_since = m.unit("olvane-icap.socket", "ActiveEnterTimestampMonotonic")
        old_pid = m.unit("olvane-icap.service", "MainPID")
        m.run(["apt-get", "install", "-y", "-q", "--reinstall", f"/root/{deb}"], timeout=300)
        check(m.unit("olvane-icap.socket", "ActiveEnterTimestampMonotonic") == socket_since,
              "the socket was stopped by the package's scripts")
        pid = m.unit("olvane-icap.service", "MainPID")
        check(pid not in ("0", old_pid), f"the daemon was not restarted (main pid {old_pid} -> {pid})")
        running = m.out(["sh", "-c", f"/proc/{pid}/exe -version | sed -n 2p"], check=False)
        check(f"Version {version} " in running + " ", f"the running daemon says {running!r}")
        self.wait_serving(start, 15, "logins after the upgrade")
        print(f"   socket kept, daemon {old_pid} -> {pid} ({running})")

    def upgrades(self):
        self.upgrade("new.deb", self.new_version, f"upgrade {self.old_version} -> {self.new_version}")
        self.upgrade("new.deb", self.new_version, "reinstall")

    def upgrade_platform_unreachable(self):
        m = self.machine
        start = self.step("reinstall while the platform does not answer")
        since = m.clock()
        self.sim.send_signal(19)  # SIGSTOP: connections hang, nothing answers
        try:
            m.run(["apt-get", "install", "-y", "-q", "--reinstall", "/root/new.deb"], timeout=300)
            time.sleep(5)
            journal = m.journal("olvane-icap.service", since)
            check(re.search(r"(?m)^.*(ERROR|WARNING|FATAL).*$", journal),
                  f"no warning or error in the journal while the platform does not answer:\n{journal}")
            print("   journal: " + re.search(r"(?m)^.*(ERROR|WARNING|FATAL).*$", journal).group(0))
        finally:
            self.sim.send_signal(18)  # SIGCONT
        self.wait_serving(time.monotonic(), 60, "logins once the platform answers again")
        self.excuse(start, "platform stopped")

    def upgrade_damaged_state(self):
        m = self.machine
        start = self.step("upgrade that finds a damaged state file")
        since = m.clock()
        # Stopped by the operator, the daemon writes its state file last; it is damaged
        # afterwards, while nothing runs that would write it again.
        m.run(["systemctl", "stop", "olvane-icap.socket", "olvane-icap.service"])
        m.run(["sh", "-c", "printf 'not a state file' >/opt/olvane/state/sessions"])
        m.run(["apt-get", "install", "-y", "-q", "--reinstall", "/root/new.deb"], timeout=300)
        m.run(["systemctl", "start", "olvane-icap.socket"])
        # Idle behind the socket: the next login starts the new daemon.
        wait_until(lambda: "damaged" in m.journal("olvane-icap.service", since), 20,
                   "the damaged state file's line")
        line = next(l for l in m.journal("olvane-icap.service", since).splitlines() if "damaged" in l)
        check((m.root / "opt/olvane/state/sessions.damaged").exists(), "the damaged file was not set aside")
        self.announce()  # the sessions are known again once the platform announces them anew
        self.wait_serving(time.monotonic(), 30, "logins after the session's new announcement")
        # The new announcement reaches the state file shortly, but not at once: written after
        # 50 ms and made durable before it replaces the file, it is lost to a kill in between
        # (the next step's).
        state = m.root / "opt/olvane/state/sessions"
        wait_until(lambda: state.exists() and SESSION in state.read_text(errors="replace"), 10,
                   "the new announcement in the state file")
        self.excuse(start, "daemon stopped, then the sessions forgotten with the damaged file")
        print(f"   journal: {line}")

    def kill(self):
        m = self.machine
        start = self.step("kill the daemon with KILL")
        old_pid = m.unit("olvane-icap.service", "MainPID")
        # Sent from out here, the signal's moment is known to the microsecond: the login in
        # flight at it is told apart from those just before and after.
        target = m.host_pid(old_pid)
        sending = time.monotonic()
        os.kill(target, signal.SIGKILL)
        # From the moment the signal has gone out: only logins sent after it count, so the
        # old daemon cannot have answered them.
        killed = time.monotonic()
        self.wait_serving(killed, 11, "logins after the kill")
        self.kill_to_serving = self.flow.first_success_after(killed, "socket") - killed
        pid = m.unit("olvane-icap.service", "MainPID")
        check(pid not in ("0", old_pid), f"the daemon was not restarted (main pid {old_pid} -> {pid})")
        check(self.kill_to_serving < 2, f"serving again {self.kill_to_serving:.2f} s after the kill")
        # The exchange the daemon holds when it dies ends with it: the connection closes with
        # no reply (or is reset, the frame unread), and the module then leaves that body
        # unchanged. So a login in flight at the signal may pass with its placeholder, at
        # most one a channel as each sends one at a time, and in no other way. Every login
        # that ended before the signal or began after it must be substituted: connections
        # that wait in the socket's queue are the restarted daemon's.
        in_flight = [l for l in self.flow.since(start) if l.started <= killed and l.ended >= sending
                     and l.outcome in CUT_OFF[l.channel]]
        self.excused.append((sending, killed, "the exchange in flight when the daemon was killed"))
        failed = [l for l in self.flow.since(start) if l.outcome != "substituted" and l not in in_flight]
        check(not failed, f"logins lost to the kill (signal sent {sending:.6f} to {killed:.6f}): "
                          f"{failed[:3]}")
        caught = "".join(f"; in flight at the signal: {l.channel} {l.outcome} (sent "
                         f"{(sending - l.started) * 1000:.1f} ms before it, back "
                         f"{(l.ended - killed) * 1000:.1f} ms after)"
                         for l in in_flight if l.outcome != "substituted")
        print(f"   daemon {old_pid} -> {pid}, serving again {self.kill_to_serving:.2f} s after the "
              f"kill{caught}")

    def watchdog(self):
        m = self.machine
        start = self.step("stop the daemon (SIGSTOP) and let the watchdog end it")
        since = m.clock()
        watchdog = m.unit("olvane-icap.service", "WatchdogUSec")
        m.run(["systemctl", "kill", "-s", "STOP", "olvane-icap.service"])
        try:
            wait_until(lambda: "Watchdog timeout" in m.out(["journalctl", "-q", "-o", "cat", "--no-pager",
                                                            "_PID=1", "--since", since], check=False),
                       60, f"the watchdog ({watchdog})")
        except Failure:
            print(m.out(["systemctl", "show", "-p", "WatchdogUSec,WatchdogTimestamp,ActiveState,SubState,"
                         "MainPID,NRestarts", "olvane-icap.service"], check=False))
            print(m.out(["journalctl", "-q", "--no-pager", "_PID=1", "--since", since], check=False))
            raise
        ended = time.monotonic()
        self.wait_serving(ended, 11, "logins after the watchdog")
        self.excuse(start, "daemon stopped until the watchdog ends it")
        print(f"   watchdog ({watchdog}) ended it after {ended - start:.1f} s; serving again "
              f"{self.flow.first_success_after(ended, 'socket') - ended:.2f} s later")

    def descriptor_table_full(self):
        """Stuck peers fill the daemon's descriptor table for longer than the watchdog's
        interval: the daemon pauses accepting and keeps its heartbeat, so systemd neither
        kills nor restarts it, and it serves again once the peers are gone."""
        m = self.machine
        self.step(f"descriptor table full (LimitNOFILE={FD_LIMIT}) for longer than the watchdog")
        dropin = m.root / "etc/systemd/system/olvane-icap.service.d/host-tier-fd-limit.conf"
        dropin.parent.mkdir(parents=True, exist_ok=True)
        dropin.write_text(f"[Service]\nLimitNOFILE={FD_LIMIT}\n")
        m.run(["systemctl", "daemon-reload"])
        m.run(["systemctl", "restart", "olvane-icap.service"], timeout=60)
        try:
            self.wait_serving(time.monotonic(), 15, "logins with the small descriptor table")
            self._hold_table_full()
        finally:
            dropin.unlink(missing_ok=True)
            m.run(["systemctl", "daemon-reload"])
            m.run(["systemctl", "restart", "olvane-icap.service"], timeout=60)
        self.wait_serving(time.monotonic(), 15, "logins with the unit's own descriptor limit")

    def _hold_table_full(self):
        m = self.machine
        since = m.clock()
        pid = m.unit("olvane-icap.service", "MainPID")
        restarts = m.unit("olvane-icap.service", "NRestarts")
        watchdog = timespan_seconds(m.unit("olvane-icap.service", "WatchdogUSec"))
        check(watchdog > 0, "the unit has no watchdog")
        daemon = m.host_pid(pid)
        limits = Path(f"/proc/{daemon}/limits").read_text()
        check(re.search(rf"^Max open files\s+{FD_LIMIT}\s", limits, re.M),
              f"the drop-in did not reach the daemon:\n{limits}")
        # Each peer sends the start of a frame and waits, as a stuck module would: the daemon
        # holds the connection until its frame deadline. More peers than descriptors, so
        # that those left in the socket's queue take the place of any the daemon closes.
        peers = []
        counts = []
        blocked = time.monotonic()
        try:
            for _ in range(FD_LIMIT + 80):
                peer = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                peer.settimeout(5)
                peer.connect(str(self.socket_path()))
                peer.sendall(self.flow.frame[:8])
                peers.append(peer)

            def full():
                counts.append(open_descriptors(daemon))
                return counts[-1] >= FD_LIMIT
            wait_until(full, 10, f"the daemon's descriptor table to fill ({FD_LIMIT})")
            filled = time.monotonic()
            held_for = watchdog * 1.3 + 1
            while time.monotonic() - filled < held_for and counts[-1] > 0:
                counts.append(open_descriptors(daemon))
                time.sleep(0.2)
        finally:
            for peer in peers:
                peer.close()
        released = time.monotonic()
        ended = f" (it ended {released - filled:.1f} s after the table filled)" if counts[-1] == 0 else ""
        check(m.unit("olvane-icap.service", "MainPID") == pid and
              m.unit("olvane-icap.service", "NRestarts") == restarts,
              f"the daemon was restarted (pid {pid} -> {m.unit('olvane-icap.service', 'MainPID')}, "
              f"NRestarts {restarts} -> {m.unit('olvane-icap.service', 'NRestarts')}){ended}:\n"
              + m.out(["journalctl", "-q", "-o", "cat", "--no-pager", "_PID=1", "--since", since], check=False))
        # From the moment it filled: a closed connection's place is taken by a queued one
        # within the accept loop's pause, so a sample may catch one or two free.
        fullness = counts[next(i for i, c in enumerate(counts) if c >= FD_LIMIT):]
        check(min(fullness) >= FD_LIMIT - 2,
              f"the table did not stay full: {min(fullness)} of {FD_LIMIT} descriptors at one moment")
        manager = m.out(["journalctl", "-q", "-o", "cat", "--no-pager", "_PID=1", "--since", since], check=False)
        journal = m.journal("olvane-icap.service", since)
        check("Watchdog timeout" not in manager + journal, f"the watchdog fired:\n{manager}")
        full_line = next((l for l in journal.splitlines() if "Too many open files" in l), None)
        check(full_line, f"no line about the full descriptor table in the journal:\n{journal[-2000:]}")
        self.wait_serving(released, 20, "logins once the stuck peers are gone")
        # The logins sent meanwhile wait behind the stuck peers, as they would on a real host.
        self.excuse(blocked, "descriptor table full")
        print(f"   {len(peers)} stuck peers; {FD_LIMIT} of {FD_LIMIT} descriptors for "
              f"{released - filled:.1f} s (watchdog {watchdog:g} s, at least {min(fullness)} throughout); "
              f"same daemon, NRestarts {restarts}, no watchdog timeout; journal: {full_line}; serving "
              f"again {self.flow.first_success_after(released, 'socket') - released:.2f} s after release")

    def reboot(self):
        m = self.machine
        start = self.step("power off and boot again")
        m.power_off()
        m.boot()
        check(m.out(["systemctl", "is-active", "olvane-icap.socket"], check=False) == "active",
              "the socket does not listen after the boot")
        booted = time.monotonic()
        self.wait_serving(booted, 60, "logins after the boot (sessions restored)")
        self.excuse(start, "machine off")
        print(f"   off and booted in {booted - start:.1f} s; socket listening, sessions restored "
              f"(logins served {time.monotonic() - booted:.1f} s later without a new announcement)")

    def remove_and_purge(self):
        m = self.machine
        start = self.step("remove, then purge")
        m.run(["apt-get", "remove", "-y", "-q", "olvane-web-proxy"], timeout=300)
        for unit in ("olvane-icap.socket", "olvane-icap.service"):
            state = m.out(["systemctl", "is-active", unit], check=False)
            check(state != "active", f"{unit} is {state} after the removal")
        check(m.out(["systemctl", "is-active", "squid"], check=False) == "active", "Squid stopped")
        check((m.root / "etc/squid/conf.d/olvane.conf.olvane-removed").exists(), "snippet not set aside")
        m.run(["systemctl", "restart", "squid"], timeout=60)
        moment = time.monotonic()
        wait_until(lambda: any(l.channel == "squid" and l.outcome == "placeholder"
                               for l in self.flow.since(moment)), 20, "Squid serving without the module")
        m.run(["apt-get", "purge", "-y", "-q", "olvane-web-proxy"], timeout=300)
        check(not (m.root / "opt/olvane").exists(), "purge left /opt/olvane")
        self.excuse(start, "package removed")
        self.excused.append((start, float("inf"), "package removed"))
        print("   removed: units stopped, Squid serves without the module; purged: /opt/olvane gone")

    # The count.
    def tally(self):
        faults = []
        counts = {}
        for login in self.flow.logins:
            key = (login.channel, login.outcome if not login.outcome.startswith("error") else "error")
            counts[key] = counts.get(key, 0) + 1
            if login.outcome == "substituted":
                continue
            if any(s <= login.ended and login.started <= e for s, e, _ in self.excused):
                continue
            faults.append(login)
        for (channel, outcome), n in sorted(counts.items()):
            print(f"   {channel:6} {outcome:12} {n}")
        for login in faults[:20]:
            print(f"   FAULT {login.channel} at +{login.started - self.flow_start:.2f} s "
                  f"({login.ended - login.started:.2f} s): {login.outcome}")
        check(not faults, f"{len(faults)} logins failed or passed with the placeholder "
                          "while the product could substitute")

    def run(self):
        m = self.machine
        try:
            self.start_peers()
            m.mount()
            self.prepare_tree()
            m.boot()
            self.install_and_enrol()
            self.flow = Flow(self.socket_path(), self.frame(), self.squid_port, self.origin_port)
            self.flow_start = time.monotonic()
            self.flow.start()
            self.wait_serving(self.flow_start, 30, "the first logins")
            self.upgrades()
            self.upgrade_platform_unreachable()
            self.upgrade_damaged_state()
            self.kill()
            self.watchdog()
            self.descriptor_table_full()
            self.reboot()
            self.remove_and_purge()
            self.flow.finish()
            print("== logins")
            self.tally()
            print(f"kill to serving: {self.kill_to_serving:.2f} s")
            return 0
        except (Failure, subprocess.TimeoutExpired) as error:
            print(f"FAILED: {error}", flush=True)
            try:
                print(m.out(["sh", "-c", "journalctl -q --no-pager -u olvane-icap.service -u olvane-icap.socket"
                             " | grep -v '\\[INFO\\] OK$' | tail -n 60"], check=False))
                # The module's lines in Squid's log: an exchange the daemon broke off says so.
                print(m.out(["sh", "-c", "tail -n 20 /var/log/squid/cache.log"], check=False))
            except Exception:
                pass
            return 1
        finally:
            if hasattr(self, "flow"):
                self.flow.stop.set()
            m.stop()
            m.unmount()
            for child in self.children:
                child.send_signal(18)
                child.terminate()
                try:
                    child.wait(10)
                except subprocess.TimeoutExpired:
                    child.kill()
            if os.environ.get("OLVANE_HOST_KEEP") != "1":
                shutil.rmtree(self.work, ignore_errors=True)
            else:
                print(f"kept {self.work}")


def main():
    if len(sys.argv) != 5:
        print(__doc__, file=sys.stderr)
        return 2
    tree, new_deb, old_deb, build_dir = (Path(a).resolve() for a in sys.argv[1:])
    return Lifecycle(tree, new_deb, old_deb, build_dir).run()


if __name__ == "__main__":
    sys.exit(main())
