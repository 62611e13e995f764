#!/usr/bin/env python3
"""The login scenario an operator watches in the demo, and that the end-to-end test runs.

Starts the whole stack (olvane_stack.py), then logs in through Squid with curl the way the
browser of a container session does: the client holds only the placeholder, its
User-Agent carries the session mark. It shows what the client sent and what the origin
received, and checks:
  - a form login arrives with the real password, form-urlencoded;
  - a JSON login arrives with the real password, as a JSON string;
  - both again over HTTPS, through Squid's TLS interception (curl trusts the interception
    CA, Squid the origin's test CA);
  - the same form login without the session mark arrives unchanged (placeholder kept).
Exit status: 0 when every check holds, 1 when one fails, 2 when the stack does not start.
With --keep the stack stays up afterwards until Ctrl-C.
"""
import argparse
import json
import subprocess
import sys
import urllib.parse

import olvane_stack
import processes

BROWSER_AGENT = "Mozilla/5.0 (X11; Linux x86_64) OlvaneDemo/1.0"


def scan_for_secret(secret, path):
    """What the shell library's scan_for_secret reports when the file holds the secret in any
    of its escaped forms (raw, query, JSON, XML), or "" when it holds none. Every secrecy
    scan of the project uses that one helper, so all of them know the same forms."""
    library = olvane_stack.SOURCE_DIR / "scripts/lib/olvane.sh"
    result = subprocess.run(["bash", "-c", 'source "$0" && scan_for_secret "$@"', str(library), secret,
                             str(path)], capture_output=True, text=True, timeout=30)
    if result.returncode not in (0, 1):
        raise RuntimeError(f"scan_for_secret failed: {result.stderr.strip()}")
    return result.stderr.strip()


def banner(text):
    print(f"\n== {text}", flush=True)


def show_body(label, body):
    print(f"   {label:<16} {body.decode('utf-8', errors='replace')}", flush=True)


class Scenario:
    def __init__(self, stack):
        self.stack = stack
        self.session = stack.session
        self.failures = []

    def check(self, ok, what):
        print(f"   [{'ok' if ok else 'FAILED'}] {what}", flush=True)
        if not ok:
            self.failures.append(what)

    def post(self, url, body, content_type, with_session_mark):
        """Posts through Squid as the browser would; returns what the origin received."""
        agent = BROWSER_AGENT + (self.session.user_agent_mark if with_session_mark else "")
        # Over HTTPS the client trusts Squid's interception CA, as the container browsers do.
        trust = ["--cacert", str(self.stack.interception_ca)] if url.startswith("https:") else []
        argv = ["curl", "-sS", "--max-time", "20", "-o", "/dev/null", "-w", "%{http_code}",
                "-x", self.stack.proxy_url, *trust, "-A", agent,
                "-H", f"Content-Type: {content_type}", "-H", "Expect:", "--data-binary", "@-", url]
        shown = " ".join(["-x", self.stack.proxy_url, *trust, "-A", f"'{agent}'"])
        print(f"   $ curl {shown} \\\n"
              f"       -H 'Content-Type: {content_type}' --data-binary @- {url}", flush=True)
        show_body("client sent", body)
        result = subprocess.run(argv, input=body, capture_output=True,
                                env=processes.direct_env(), timeout=30)
        status = result.stdout.decode(errors="replace")
        self.check(result.returncode == 0 and status in ("200", "303"),
                   f"the proxy delivered the login (curl status {result.returncode}, HTTP {status})"
                   + (f": {result.stderr.decode(errors='replace').strip()}" if result.stderr else ""))
        last = self.stack.last_login() or {"body": b"", "path": None, "scheme": None}
        scheme = urllib.parse.urlsplit(url).scheme
        self.check(last["scheme"] == scheme, f"the origin received it over {scheme.upper()}")
        show_body("origin received", last["body"])
        return last

    def form_login(self, name="form", over=""):
        service = self.session.services[name]
        banner(f"Form login (application/x-www-form-urlencoded){over} with the session mark")
        sent = f"username=alice&password={service.placeholder}".encode()
        last = self.post(service.login_request_url, sent, "application/x-www-form-urlencoded",
                         with_session_mark=True)
        fields = urllib.parse.parse_qs(last["body"].decode("ascii", errors="replace"),
                                       keep_blank_values=True)
        self.check(fields == {"username": ["alice"], "password": [self.session.password]},
                   "the origin decoded the real password from the form")
        expected = "username=alice&password=" + urllib.parse.quote_plus(self.session.password,
                                                                        safe="")
        self.check(last["body"] == expected.encode(),
                   "every other byte of the form is as the client sent it")

    def json_login(self, name="json", over=""):
        service = self.session.services[name]
        banner(f"JSON login (application/json){over} with the session mark")
        document = {"credentials": {"user": "alice", "passphrase": service.placeholder}}
        sent = json.dumps(document).encode()
        last = self.post(service.login_request_url, sent, "application/json",
                         with_session_mark=True)
        try:
            received = json.loads(last["body"])
        except ValueError:
            received = None
        document["credentials"]["passphrase"] = self.session.password
        self.check(received == document, "the origin decoded the real password from the JSON")

    def login_without_session_mark(self):
        service = self.session.services["form"]
        banner("Control: the same form login without the session mark")
        sent = f"username=alice&password={service.placeholder}".encode()
        last = self.post(service.login_request_url, sent, "application/x-www-form-urlencoded",
                         with_session_mark=False)
        self.check(last["body"] == sent, "the origin received the placeholder unchanged")

    def password_stays_out_of_logs(self):
        banner("Secrecy: the real password in no log of the platform, daemon or Squid")
        for log in sorted(self.stack.logs.glob("*.log")):
            if log.name == "origin.log":
                continue  # the origin is where the password belongs
            found = scan_for_secret(self.session.password, log)
            self.check(not found, f"no password in {log.name}" + (f": {found}" if found else ""))

    def run(self):
        print(self.stack.describe(), flush=True)
        self.form_login()
        self.json_login()
        bumped = " over HTTPS, decrypted by Squid,"
        self.form_login("form_https", bumped)
        self.json_login("json_https", bumped)
        self.login_without_session_mark()
        self.password_stays_out_of_logs()
        banner("Result")
        if self.failures:
            print(f"   {len(self.failures)} check(s) failed; logs are listed above", flush=True)
        else:
            print("   the origin received the real password; the client only ever held the "
                  "placeholder", flush=True)
        return not self.failures


def print_log_tails(stack, lines=25):
    for log in stack.logs.glob("*.log"):
        text = log.read_text(errors="replace").splitlines()[-lines:]
        if text:
            print(f"\n---- last lines of {log}", file=sys.stderr)
            print("\n".join(text), file=sys.stderr)


def keep_running(stack):
    session = stack.session
    banner("The stack keeps running until Ctrl-C")
    print(f"   proxy:             {stack.proxy_url}\n"
          f"   User-Agent suffix: '{session.user_agent_mark}'  (append it to the browser's)\n"
          f"   open {session.services['form'].login_page} through the proxy and type the "
          f"placeholder {session.services['form'].placeholder}\n"
          f"   or, with the browser trusting {stack.interception_ca},\n"
          f"   open {session.services['form_https'].login_page} and type "
          f"{session.services['form_https'].placeholder}\n"
          f"   then look at {stack.origin_url}/last", flush=True)
    olvane_stack.wait_for_interrupt()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    olvane_stack.add_arguments(parser)
    parser.add_argument("--keep", action="store_true", help="keep the stack running until Ctrl-C")
    args = parser.parse_args()
    olvane_stack.stop_on_signals()

    stack = olvane_stack.Stack(olvane_stack.binaries_from(args),
                               olvane_stack.work_dir_from(args, "olvane-demo"))
    try:
        banner("Starting origin, platform simulator, olvane-icap (-register, -run), Squid")
        try:
            stack.start()
        except olvane_stack.StackError as error:
            print(f"the stack did not start: {error}", file=sys.stderr)
            print_log_tails(stack)
            return 2
        passed = Scenario(stack).run()
        if not passed:
            print_log_tails(stack)
        if args.keep:
            keep_running(stack)
        return 0 if passed else 1
    except KeyboardInterrupt:
        print("\ninterrupted", file=sys.stderr)
        return 130
    finally:
        stack.stop()
        if stack.children_started:
            print(f"\nstopped; logs stay in {stack.logs}", flush=True)


if __name__ == "__main__":
    sys.exit(main())
