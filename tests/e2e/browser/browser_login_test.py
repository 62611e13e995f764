#!/usr/bin/env python3
"""A real browser logs in through Squid with the placeholder and the origin receives the
real password, escaped for the body the page sends.

Headless Chromium runs as the browser of a container session: every request goes through
Squid (with ecap_relay) and its User-Agent ends with the session mark. For each login page
of the origin, over HTTP and over HTTPS, it types the user name and the placeholder, submits,
and the test reads what the origin received. HTTPS pages reach the browser through Squid's
TLS interception: it trusts the interception CA by the pin of its key, where a container
browser trusts it through its profile; every other certificate is verified as usual. A screenshot of the page the browser ends on is kept per case.

    browser_login_test.py --build-dir BUILD --artifact-dir DIR [unittest options]
"""
import argparse
import json
import sys
import unittest
import urllib.parse
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "stack"))
import certificates  # noqa: E402
import olvane_stack  # noqa: E402
from headless_chromium import HeadlessChromium  # noqa: E402

BROWSER_AGENT = "Mozilla/5.0 (X11; Linux x86_64) OlvaneBrowserTest/1.0"
options = None


def form_fields(body):
    return urllib.parse.parse_qs(body.decode("ascii"), keep_blank_values=True)


def expected_form(password):
    return {"username": ["alice"], "password": [password]}


def expected_json(password):
    return {"credentials": {"user": "alice", "passphrase": password}}


# service, how the origin's page sends the login, how the body decodes, what it must hold
CASES = [
    ("form", "application/x-www-form-urlencoded", form_fields, expected_form),
    ("json", "application/json", json.loads, expected_json),
    ("form_https", "application/x-www-form-urlencoded", form_fields, expected_form),
    ("json_https", "application/json", json.loads, expected_json),
]


class BrowserLogin(unittest.TestCase):
    stack = None
    browser = None

    @classmethod
    def setUpClass(cls):
        work = Path(options.work_dir)
        cls.stack = olvane_stack.Stack(olvane_stack.binaries_from(options), work)
        try:
            cls.stack.start()
            agent = BROWSER_AGENT + cls.stack.session.user_agent_mark
            pin = certificates.spki_pin(cls.stack.interception_ca)
            cls.browser = HeadlessChromium(cls.stack.proxy_url, agent, work / "chromium-profile",
                                           cls.stack.logs / "chromium.log", spki_pins=[pin])
        except BaseException:
            cls.release()
            raise
        print(cls.stack.describe(), file=sys.stderr)
        print(f"log chromium          {cls.stack.logs / 'chromium.log'}", file=sys.stderr)

    @classmethod
    def tearDownClass(cls):
        cls.release()

    @classmethod
    def release(cls):
        """Stops the browser and the stack; also reached when Ctrl-C skips tearDownClass."""
        if cls.browser:
            cls.browser.close()
            cls.browser = None
        if cls.stack:
            cls.stack.stop()

    def test_login_through_the_proxy_carries_the_real_password(self):
        session = self.stack.session
        artifacts = Path(options.artifact_dir)
        artifacts.mkdir(parents=True, exist_ok=True)
        for name, content_type, decode, expected in CASES:
            with self.subTest(name):
                service = session.services[name]
                self.browser.open(service.login_page)
                self.browser.type_into("username", "alice")
                self.browser.type_into("password", service.placeholder)
                self.browser.click_and_wait_for_page("submit")
                screenshot = artifacts / f"{name}-login-result.png"
                self.browser.screenshot(screenshot)
                print(f"screenshot of the {name} login result: {screenshot}", file=sys.stderr)

                last = self.stack.last_login()
                self.assertIsNotNone(last, "the origin received no login")
                login_request = urllib.parse.urlsplit(service.login_request_url)
                self.assertEqual(last["scheme"], login_request.scheme)
                self.assertEqual(last["path"], login_request.path)
                self.assertTrue(last["content_type"].startswith(content_type), last["content_type"])
                self.assertNotIn(service.placeholder.encode(), last["body"])
                self.assertEqual(decode(last["body"]), expected(session.password))
                self.assertNotIn("Session=", last["user_agent"])
                self.assertEqual(urllib.parse.urlsplit(self.browser.location()).path, "/last")


def main():
    global options
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    olvane_stack.add_arguments(parser)
    parser.add_argument("--artifact-dir", required=True, help="where the screenshots go")
    options, rest = parser.parse_known_args()
    if not options.work_dir:
        options.work_dir = str(Path(options.artifact_dir).parent / "browser-stack")
    olvane_stack.stop_on_signals()
    try:
        unittest.main(argv=[sys.argv[0], *rest], verbosity=2)
    finally:
        BrowserLogin.release()


if __name__ == "__main__":
    main()
