"""Debian's Chromium, headless, driven over the DevTools protocol.

Only what a login test needs: open a page, type into a field as the user would, click,
wait for the next page, take a screenshot.
"""
import base64
import collections
import json
import os
import signal
import subprocess
import time
import urllib.request
from pathlib import Path

import websocket  # Debian: python3-websocket

DIRECT = urllib.request.build_opener(urllib.request.ProxyHandler({}))

# Keep the browser to the pages under test: no updates, sync, reporting or other
# background traffic of its own.
QUIET_FLAGS = [
    "--no-first-run", "--no-default-browser-check", "--disable-background-networking",
    "--disable-component-update", "--disable-sync", "--disable-default-apps",
    "--disable-extensions", "--disable-domain-reliability",
    "--disable-client-side-phishing-detection", "--disable-breakpad", "--disable-gpu",
    "--metrics-recording-only", "--password-store=basic", "--use-mock-keychain",
    "--disable-features=AutofillServerCommunication,PasswordLeakDetection,Translate,"
    "OptimizationHints,MediaRouter",
    "--window-size=1000,700",
]


def _quiet_password_manager(profile):
    """No saving, and no leak check that would send the typed credentials out."""
    preferences = profile / "Default/Preferences"
    preferences.parent.mkdir(parents=True, exist_ok=True)
    preferences.write_text(json.dumps({
        "credentials_enable_service": False,
        "profile": {"password_manager_enabled": False,
                    "password_manager_leak_detection": False},
    }))


class DevToolsError(RuntimeError):
    pass


class DevTools:
    """One DevTools session with a page: commands by id, events buffered in order."""

    def __init__(self, url, timeout):
        # Chromium refuses DevTools connections that carry an Origin header.
        self._ws = websocket.create_connection(url, timeout=timeout, suppress_origin=True)
        self._next_id = 0
        self._events = collections.deque()

    def close(self):
        self._ws.close()

    def call(self, method, **params):
        self._next_id += 1
        call_id = self._next_id
        self._ws.send(json.dumps({"id": call_id, "method": method, "params": params}))
        while True:
            message = self._receive()
            if message.get("id") == call_id:
                if "error" in message:
                    raise DevToolsError(f"{method}: {message['error']}")
                return message.get("result", {})
            if "method" in message:
                self._events.append(message)

    def forget_events(self):
        self._events.clear()

    def wait_for_event(self, method, timeout):
        deadline = time.monotonic() + timeout
        while True:
            while self._events:
                event = self._events.popleft()
                if event["method"] == method:
                    return event.get("params", {})
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                raise DevToolsError(f"no {method} within {timeout}s")
            self._ws.settimeout(remaining)
            try:
                message = self._receive()
            except websocket.WebSocketTimeoutException:
                continue
            if "method" in message:
                self._events.append(message)

    def _receive(self):
        return json.loads(self._ws.recv())


class HeadlessChromium:
    def __init__(self, proxy_url, user_agent, profile_dir, log, timeout=30, spki_pins=()):
        """spki_pins: public keys (spki_pin form) whose certificates are accepted although no
        CA of the system signed them, such as a TLS-intercepting proxy's; every other
        certificate is verified as usual."""
        self.timeout = timeout
        profile = Path(profile_dir)
        profile.mkdir(parents=True, exist_ok=True)
        _quiet_password_manager(profile)
        port_file = profile / "DevToolsActivePort"
        port_file.unlink(missing_ok=True)  # a stale one would name a closed port
        argv = [
            "chromium", "--headless=new", "--no-sandbox",
            f"--proxy-server={proxy_url}",
            # Chromium sends loopback addresses around a proxy unless told otherwise.
            "--proxy-bypass-list=<-loopback>",
            f"--user-agent={user_agent}",
            *([f"--ignore-certificate-errors-spki-list={','.join(spki_pins)}"] if spki_pins else []),
            f"--user-data-dir={profile}",
            "--remote-debugging-address=127.0.0.1", "--remote-debugging-port=0",
            *QUIET_FLAGS, "about:blank",
        ]
        self._log = open(log, "wb")
        self._process = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=self._log,
                                         stderr=subprocess.STDOUT, start_new_session=True)
        try:
            self.page = DevTools(self._page_target(port_file), timeout)
            self.page.call("Page.enable")
            self.page.call("Runtime.enable")
        except BaseException:
            self.close()
            raise

    def _page_target(self, port_file):
        deadline = time.monotonic() + self.timeout
        while not (port_file.exists() and port_file.read_text().strip()):
            if self._process.poll() is not None:
                raise DevToolsError(f"chromium exited with {self._process.returncode}")
            if time.monotonic() > deadline:
                raise DevToolsError("chromium did not open its DevTools port")
            time.sleep(0.05)
        port = int(port_file.read_text().split()[0])
        with DIRECT.open(f"http://127.0.0.1:{port}/json/list", timeout=10) as reply:
            targets = json.load(reply)
        return next(t["webSocketDebuggerUrl"] for t in targets if t["type"] == "page")

    def close(self):
        page = getattr(self, "page", None)
        if page:
            page.close()
        if self._process.poll() is None:
            os.killpg(self._process.pid, signal.SIGTERM)
            try:
                self._process.wait(10)
            except subprocess.TimeoutExpired:
                os.killpg(self._process.pid, signal.SIGKILL)
                self._process.wait()
        self._log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # Page actions.
    def evaluate(self, expression):
        result = self.page.call("Runtime.evaluate", expression=expression, returnByValue=True,
                                awaitPromise=True)
        if "exceptionDetails" in result:
            raise DevToolsError(f"{expression}: {result['exceptionDetails']}")
        return result["result"].get("value")

    def open(self, url):
        self._until_next_load(lambda: self.page.call("Page.navigate", url=url))

    def type_into(self, element_id, text):
        """Focuses the field by clicking it and types the text as keyboard input."""
        self._click_at(self._centre_of(element_id))
        self.page.call("Input.insertText", text=text)
        value = self.evaluate(f"document.getElementById({json.dumps(element_id)}).value")
        if value != text:
            raise DevToolsError(f"field {element_id} holds {value!r} after typing {text!r}")

    def click_and_wait_for_page(self, element_id):
        centre = self._centre_of(element_id)
        self._until_next_load(lambda: self._click_at(centre))

    def location(self):
        return self.evaluate("location.href")

    def screenshot(self, path):
        data = self.page.call("Page.captureScreenshot", format="png")["data"]
        Path(path).write_bytes(base64.b64decode(data))

    def _until_next_load(self, action):
        self.page.forget_events()
        action()
        self.page.wait_for_event("Page.loadEventFired", self.timeout)

    def _centre_of(self, element_id):
        box = self.evaluate(
            f"(() => {{ const r = document.getElementById({json.dumps(element_id)})"
            ".getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()")
        if not box:
            raise DevToolsError(f"no element {element_id}")
        return box

    def _click_at(self, centre):
        x, y = centre
        for kind in ("mousePressed", "mouseReleased"):
            self.page.call("Input.dispatchMouseEvent", type=kind, x=x, y=y, button="left",
                           clickCount=1)
