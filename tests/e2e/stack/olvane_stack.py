#!/usr/bin/env python3
"""The whole Olvane Web Proxy on loopback, as an operator runs it.

Starts, in this order:
  origin     a loopback web site with a form login and a JSON login (origin.py), over HTTP
             and, with a server certificate from a test CA made at start, over HTTPS
  platform   the platform simulator olvane-sim
  register   olvane-icap -register (enrolls the daemon's certificate, exits 0)
  daemon     olvane-icap -run, serving /opt/olvane/sockets/socket
  squid      Squid with the ecap_relay module, listening on 127.0.0.1, configured from the
             two packaged snippets: it bumps HTTPS with an interception CA made at start
             and trusts the origin's test CA
and then announces one container session to the platform with a web service for each
login page (form and JSON, over HTTP and over HTTPS), each with its own placeholder
standing for the real password. Clients trust the interception CA (`interception_ca`).

The daemon and Squid see a private /opt/olvane: each runs in a mount namespace of its own
with the same work directory bind-mounted there, so the host's /opt/olvane stays empty.
Squid connects to the socket as its effective user "proxy", so the daemon runs with the
group proxy and the directories leading to the socket belong to that group.

Used as a library (`with Stack(...) as stack:`) by the demo scenario and the browser
test, or on its own to keep the stack up until Ctrl-C:
    olvane_stack.py --build-dir build [--work-dir DIR]
"""
import argparse
import base64
import grp
import json
import os
import pwd
import re
import secrets
import shutil
import signal
import subprocess
import sys
import time
import urllib.error
import urllib.request
from dataclasses import dataclass, field
from pathlib import Path

import certificates
from processes import (Child, StackError, accepts_tcp, accepts_unix, direct_env,
                       free_loopback_port, wait_until)

HERE = Path(__file__).resolve().parent
SOURCE_DIR = HERE.parents[2]

# Characters that need escaping both in a form-urlencoded body and in a JSON string.
DEFAULT_PASSWORD = 'p&ss=w"rd+\u00fc'

# Requests made by this module go straight to loopback peers, never through a proxy.
DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))

CERTGEN = "/usr/lib/squid/security_file_certgen"


@dataclass
class Binaries:
    daemon: Path
    simulator: Path
    module: Path

    @classmethod
    def from_build_dir(cls, build_dir):
        build = Path(build_dir).resolve()
        return cls(daemon=build / "tools/olvane-icap/olvane-icap",
                   simulator=build / "tools/olvane-sim/olvane-sim",
                   module=build / "ecap_adapter/ecap_relay.so")

    def check(self):
        for path in (self.daemon, self.simulator, self.module):
            if not path.is_file():
                raise StackError(f"not built: {path}")


@dataclass
class WebService:
    """One web service of the announced session, as the platform describes it."""
    name: str
    login_page: str            # where the user opens the login page
    login_request_url: str     # where the login is posted (matched exactly by the daemon)
    password_property: str     # the body field that must hold the placeholder
    placeholder: str
    username: str = "alice"

    def record(self, password):
        return {
            "RandomKey": self.placeholder,
            "Address": self.login_page,
            "LoginPageURL": self.login_page,
            "Username": self.username,
            "Password": password,
            "UsernameFieldName": "username",
            "PasswordFieldName": "password",
            "LoginRequestUrl": self.login_request_url,
            "LoginRequestPasswordProperty": self.password_property,
        }


@dataclass
class Session:
    session_id: str
    password: str
    services: dict = field(default_factory=dict)

    @property
    def user_agent_mark(self):
        return f" Session={self.session_id}"


def share_with_proxy(path, mode):
    os.chown(path, 0, grp.getgrnam("proxy").gr_gid)
    os.chmod(path, mode)


class Stack:
    def __init__(self, binaries, work_dir, password=DEFAULT_PASSWORD, log_level="DEBUG"):
        self.binaries = binaries
        self.work = Path(work_dir).resolve()
        self.password = password
        self.log_level = log_level
        self.children = []
        self.children_started = 0
        self.session = None
        self.ports = {}
        self.interception_ca = None  # what the browsers trust: Squid signs with it
        self.origin_ca = None  # what Squid trusts for the HTTPS origin
        self.origin_certificate = None

    # Layout of the work directory.
    @property
    def logs(self):
        return self.work / "logs"

    @property
    def root(self):
        return self.work / "opt-olvane"

    @property
    def proxy_url(self):
        return f"http://127.0.0.1:{self.ports['squid']}"

    @property
    def tls(self):
        return self.work / "tls"

    @property
    def origin_url(self):
        return f"http://127.0.0.1:{self.ports['origin']}"

    @property
    def https_origin_url(self):
        return f"https://127.0.0.1:{self.ports['origin_https']}"

    # Lifecycle.
    def __enter__(self):
        try:
            self.start()
        except BaseException:
            self.stop()
            raise
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self._prepare_work_dir()
        self.binaries.check()
        self._make_certificates()
        self._start_origin()
        self._start_platform()
        self._write_settings()
        self._register()
        self._start_daemon()
        self._start_squid()
        self._announce_session()

    def stop(self):
        while self.children:
            self.children.pop().stop()

    # Steps.
    def _prepare_work_dir(self):
        # Only a directory this launcher made is emptied: a mistyped --work-dir must not
        # wipe anything else.
        marker = self.work / ".olvane-stack"
        if self.work.exists() and any(self.work.iterdir()) and not marker.exists():
            raise StackError(f"{self.work} is not empty and was not made by this launcher")
        shutil.rmtree(self.work, ignore_errors=True)
        self.work.mkdir(parents=True)
        marker.touch()
        for folder in (self.logs, self.root / "etc", self.root / "sockets", self.root / "state", self.work / "squid",
                       self.work / "platform", self.tls):
            folder.mkdir(parents=True)
        Path("/opt/olvane").mkdir(parents=True, exist_ok=True)  # the mount point
        share_with_proxy(self.root, 0o750)
        share_with_proxy(self.root / "sockets", 0o750)
        proxy = pwd.getpwnam("proxy")
        os.chown(self.work / "squid", proxy.pw_uid, proxy.pw_gid)

    def _spawn(self, name, argv, extra_env=None):
        child = Child(name, argv, self.logs / f"{name}.log", direct_env(extra_env))
        self.children.append(child)
        self.children_started += 1
        return child

    def _in_private_opt(self, argv):
        # The daemon's paths are fixed; this namespace shows the work directory there.
        return ["unshare", "-m", "--propagation", "private", "sh", "-c",
                'mount --bind "$0" /opt/olvane && exec "$@"', str(self.root), *argv]

    def _as_group_proxy(self, argv):
        return ["setpriv", "--regid", "proxy", "--clear-groups", *argv]

    def _make_certificates(self):
        origin_ca = certificates.make_ca(self.tls / "origin-ca", "Olvane stack origin test CA")
        self.origin_certificate = certificates.make_server_certificate(
            origin_ca, self.tls / "origin-ca", "127.0.0.1")
        self.origin_ca = origin_ca.certificate
        interception = certificates.make_ca(self.tls / "interception",
                                            "Olvane stack interception test CA")
        certificates.share_key_with_proxy(interception)
        self.interception_ca = interception.certificate
        # The cache of minted certificates, made and owned as docs/operations.md says.
        ssl_db = self.work / "squid/ssl_db"
        result = subprocess.run([CERTGEN, "-c", "-s", str(ssl_db), "-M", "4MB"],
                                capture_output=True, timeout=30)
        if result.returncode != 0:
            raise StackError(f"{CERTGEN} -c failed: {result.stderr.decode(errors='replace')}")
        proxy = pwd.getpwnam("proxy")
        for path in [ssl_db, *ssl_db.rglob("*")]:
            os.chown(path, proxy.pw_uid, proxy.pw_gid)

    def _start_origin(self):
        port_file = self.work / "origin.port"
        child = self._spawn("origin", [sys.executable, str(HERE / "origin.py"),
                                       "--port-file", str(port_file),
                                       "--tls-cert", str(self.origin_certificate.certificate),
                                       "--tls-key", str(self.origin_certificate.key)])
        wait_until(port_file.exists, 10, "the origin's port", child)
        ports = dict(re.findall(r"(\w+)=(\d+)", port_file.read_text()))
        self.ports["origin"] = int(ports["http"])
        self.ports["origin_https"] = int(ports["https"])

    def _start_platform(self):
        state = self.work / "platform"
        child = self._spawn("platform", [str(self.binaries.simulator), "--state-dir", str(state)])
        ports_file = state / "ports"
        wait_until(lambda: ports_file.exists() and "READY" in ports_file.read_text(), 20,
                   "the platform simulator", child)
        for key, value in re.findall(r"(\w+)=(\d+)", ports_file.read_text()):
            self.ports[f"platform_{key}"] = int(value)

    def _write_settings(self):
        ca = (self.work / "platform/ca.crt").read_text().strip()
        control = self.ports["platform_control"]
        https = self.ports["platform_https"]
        (self.root / "etc/web-proxy-config.toml").write_text(f"""\
API_CA_CRT = '''
{ca}
'''
auth_credentials_client_id = "sim-client"
auth_credentials_client_secret = "sim-secret"
olvane_public_endpoint = "https://127.0.0.1:{https}"
olvane_rdp_proxy_enabled = true
olvane_instance_rdp_proxy_endpoint = "wss://127.0.0.1:{control}/rdp-proxy"
olvane_rdp_mitm_enabled = false
certificate_file = "/opt/olvane/etc/icap.crt"
private_key_file = "/opt/olvane/etc/icap.key"
web_proxy_name = "olvane-stack"
enable_ha_mode = false
ws_keepalive_interval_sec = 30

[shared]
send_regular_events_to_stdout = true
""")

    def _daemon_argv(self, command):
        return self._in_private_opt(self._as_group_proxy([str(self.binaries.daemon), command]))

    def _register(self):
        child = self._spawn("register", self._daemon_argv("-register"),
                            {"NERIN_LOG_LEVEL": self.log_level})
        status = child.wait(60)
        if status != 0:
            raise StackError(f"olvane-icap -register ended with {status}; see {child.log}")

    def _start_daemon(self):
        # The most verbose trace level: the secrecy check then covers every line the
        # daemon can write.
        child = self._spawn("daemon", self._daemon_argv("-run"),
                            {"NERIN_LOG_LEVEL": self.log_level, "NERIN_TRACE": "10"})
        socket_path = self.root / "sockets/socket"
        wait_until(lambda: accepts_unix(socket_path), 30, "the daemon's socket", child)

    def _https_snippet(self):
        """The packaged HTTPS snippet with this stack's port, files and browser address."""
        snippet = (SOURCE_DIR / "packaging/squid/squid-olvane-https.conf").read_text()
        interception = self.interception_ca.parent
        for packaged, here in (
                (r"^http_port \S+", f"http_port 127.0.0.1:{self.ports['squid']}"),
                (r"/etc/squid/olvane/interception-ca\.", f"{interception}/ca."),
                (r"/var/spool/squid/ssl_db", str(self.work / "squid/ssl_db")),
                (r"^(acl olvane_browsers src) \S+", r"\1 127.0.0.1")):
            snippet, count = re.subn(packaged, here, snippet, flags=re.MULTILINE)
            if count == 0:
                raise StackError(f"the HTTPS snippet no longer holds {packaged}")
        return snippet

    def _squid_config(self):
        run = self.work / "squid"
        snippet = (SOURCE_DIR / "packaging/squid/squid-olvane.conf").read_text()
        snippet = re.sub(r"loadable_modules \S+", f"loadable_modules {self.binaries.module}",
                         snippet)
        # Only the loopback origin is reachable through this proxy, whatever a browser
        # tries to fetch on its own. Squid verifies the HTTPS origin against its test CA,
        # as it verifies any site against the system's.
        return f"""\
{self._https_snippet()}
tls_outgoing_options cafile={self.origin_ca}
acl stack_origin dstdomain 127.0.0.1
http_access allow localhost stack_origin
http_access deny all
cache deny all
cache_effective_user proxy
cache_log {self.logs}/squid-cache.log
access_log stdio:{self.logs}/squid-access.log
cache_store_log none
netdb_filename none
pid_filename {run}/squid.pid
coredump_dir {run}
pinger_enable off
shutdown_lifetime 0 seconds
{snippet}"""

    def _start_squid(self):
        self.ports["squid"] = free_loopback_port()
        config = self.work / "squid/squid.conf"
        config.write_text(self._squid_config())
        for name in ("squid-cache.log", "squid-access.log"):
            log = self.logs / name
            log.touch()
            os.chown(log, pwd.getpwnam("proxy").pw_uid, grp.getgrnam("proxy").gr_gid)
        # In the foreground Squid keeps its standard error, where the module reports.
        child = self._spawn("squid", self._in_private_opt(["squid", "-N", "-f", str(config)]))
        wait_until(lambda: accepts_tcp(self.ports["squid"]), 30, "Squid", child)

    def _announce_session(self):
        tag = secrets.token_hex(8)
        session = Session(session_id=f"stack-{secrets.token_hex(4)}", password=self.password)
        for scheme, origin in (("http", self.origin_url), ("https", self.https_origin_url)):
            suffix = "" if scheme == "http" else "_https"
            session.services |= {
                f"form{suffix}": WebService(f"form{suffix}", f"{origin}/form/login",
                                            f"{origin}/form/login", "password",
                                            f"OlvForm{scheme}{tag}"),
                f"json{suffix}": WebService(f"json{suffix}", f"{origin}/json/login",
                                            f"{origin}/api/login", "passphrase",
                                            f"OlvJson{scheme}{tag}"),
            }
        body = {"session_id": session.session_id, "wait_ms": 5000,
                "services": [s.record(session.password) for s in session.services.values()]}
        # The platform announces only over a registered control connection; the daemon
        # opens it shortly after it starts.
        deadline = time.monotonic() + 30
        while True:
            status, answer = self.platform_command("POST", "/sessions", body)
            if status == 200:
                break
            if status != 409 or time.monotonic() > deadline:
                raise StackError(f"announcing the session failed: {status} {answer}; "
                                 f"see {self.logs}/platform.log and {self.logs}/daemon.log")
            time.sleep(0.2)
        self.session = session

    # Peers.
    def platform_command(self, method, path, body=None):
        data = json.dumps(body).encode() if body is not None else None
        request = urllib.request.Request(
            f"http://127.0.0.1:{self.ports['platform_admin']}{path}", data=data, method=method,
            headers={"Content-Type": "application/json"})
        try:
            with DIRECT.open(request, timeout=15) as reply:
                return reply.status, reply.read().decode()
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode()

    def last_login(self):
        """What the origin received for the last login: scheme, path, content type, body
        bytes."""
        with DIRECT.open(f"{self.origin_url}/last.json", timeout=10) as reply:
            last = json.load(reply)
        if last:
            last["body"] = base64.b64decode(last.pop("body_b64"))
        return last

    def describe(self):
        session = self.session
        lines = [
            f"proxy                 {self.proxy_url}",
            f"origin                {self.origin_url}/  (pages /form/login, /json/login, /last)",
            f"origin over HTTPS     {self.https_origin_url}/  (same pages)",
            f"interception CA       {self.interception_ca}  (the browser must trust it)",
        ]
        if session:
            lines += [
                f"User-Agent suffix     '{session.user_agent_mark}'",
                f"real password         {session.password}",
            ]
            lines += [f"placeholder {name:<10} {service.placeholder}  at {service.login_page}"
                      for name, service in session.services.items()]
        lines.append(f"settings              {self.root}/etc/web-proxy-config.toml")
        lines += [f"log {child.name:<17} {child.log}" for child in self.children]
        lines += [f"log squid cache       {self.logs}/squid-cache.log",
                  f"log squid access      {self.logs}/squid-access.log"]
        return "\n".join(lines)


def stop_on_signals():
    """Turns SIGTERM and SIGHUP into an exception, so that the stack's clean-up runs, and
    makes sure Ctrl-C raises KeyboardInterrupt even when a parent started us with SIGINT
    ignored (as a shell does for a background job)."""
    def handler(signum, frame):
        raise SystemExit(128 + signum)
    signal.signal(signal.SIGTERM, handler)
    signal.signal(signal.SIGHUP, handler)
    signal.signal(signal.SIGINT, signal.default_int_handler)


def add_arguments(parser):
    parser.add_argument("--build-dir", default=str(SOURCE_DIR / "build"),
                        help="CMake build directory holding olvane-icap, olvane-sim, ecap_relay.so")
    parser.add_argument("--daemon", help="olvane-icap binary (overrides --build-dir)")
    parser.add_argument("--simulator", help="olvane-sim binary (overrides --build-dir)")
    parser.add_argument("--module", help="ecap_relay.so (overrides --build-dir)")
    parser.add_argument("--work-dir", help="where settings, state and logs go "
                        "(emptied first; default: <build-dir>/olvane-stack)")


def binaries_from(args):
    binaries = Binaries.from_build_dir(args.build_dir)
    if args.daemon:
        binaries.daemon = Path(args.daemon)
    if args.simulator:
        binaries.simulator = Path(args.simulator)
    if args.module:
        binaries.module = Path(args.module)
    return binaries


def work_dir_from(args, default_name):
    return Path(args.work_dir) if args.work_dir else Path(args.build_dir) / default_name


def wait_for_interrupt():
    try:
        signal.pause()
    except KeyboardInterrupt:
        print("\nstopping", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    add_arguments(parser)
    args = parser.parse_args()
    stop_on_signals()
    try:
        with Stack(binaries_from(args), work_dir_from(args, "olvane-stack")) as stack:
            print(stack.describe(), flush=True)
            print("running until Ctrl-C", flush=True)
            wait_for_interrupt()
    except StackError as error:
        print(f"stack failed: {error}", file=sys.stderr)
        return 1
    except KeyboardInterrupt:
        return 130
    return 0


if __name__ == "__main__":
    sys.exit(main())
