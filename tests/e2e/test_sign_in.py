#!/usr/bin/env python3
"""The browser sign-in, end to end: the real program under Xvfb, the real Vantrel server, and the
scripted browser that GIO launches as the default https handler.

Run as root (the harness makes namespaces of its own); exits 77, CTest's skip, otherwise.
QUENDERLY_BUILD_DIR names the build folder (default: build).
"""

import base64
import json
import re
import socket
import subprocess
import sys
import unittest
import urllib.parse
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from inspector import PageInspector  # noqa: E402

SESSION_COOKIE = "__Host-vantrel_session"
SIGN_IN_URL = r"^https://web\.acme\.quenderly\.space/desktop/sign-in\?"
# The listener looks at its flag every 100 ms while idle; the rest is the page's round trip.
PORT_CLOSE_SECONDS = 1.0
SANITIZER_REPORT = r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:"
CHOOSER_READY = "document.readyState === 'complete' && !document.getElementById('choose').hidden"
# The waiting flow as the card shows it: its error box, whether it says it opened the browser,
# and the marks of its steps.
FLOW_CARD = """(() => { const flow = document.getElementById('flow');
    if (flow.hidden || flow.dataset.state !== 'waiting') return null;
    const box = flow.querySelector('[role=alert]');
    return {error: box.hidden ? null : box.textContent, opened: !document.getElementById('flow-opened').hidden,
            steps: [...flow.querySelectorAll('.step')].map((step) => step.dataset.status)}; })()"""


def sign_in_query(url):
    """The sign-in page's query as a dict, after checking each pair occurs once."""
    pairs = urllib.parse.parse_qsl(urllib.parse.urlsplit(url).query, keep_blank_values=True)
    names = [name for name, _ in pairs]
    if len(set(names)) != len(names):
        raise AssertionError(f"repeated query pairs in {url}")
    return dict(pairs)


def session_payload(cookie_value):
    """The JSON payload of a session cookie: Base64url without padding, then "." and the MAC."""
    encoded = cookie_value.split(".", 1)[0]
    return json.loads(base64.urlsafe_b64decode(encoded + "=" * (-len(encoded) % 4)))


def public_key_of(key_file):
    """The public half of a PEM private key as standard Base64 of its DER SubjectPublicKeyInfo."""
    der = subprocess.run(["openssl", "pkey", "-in", key_file, "-pubout", "-outform", "DER"],
                         check=True, capture_output=True, timeout=30).stdout
    return base64.b64encode(der).decode()


def callback_answer(port):
    """The loopback listener's status line for a stray request, or the connection's error."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=5) as connection:
            connection.sendall(b"GET /favicon.ico HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
            answer = b""
            while b"\r\n" not in answer:
                chunk = connection.recv(4096)
                if not chunk:
                    break
                answer += chunk
            return answer.split(b"\r\n", 1)[0].decode()
    except OSError as error:
        return error


def refuses(port):
    try:
        # Connecting and closing at once: the listener reads nothing, answers into the void and
        # goes on, so a poll that lands before the close does not hold the listener up.
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return False
    except ConnectionRefusedError:
        return True
    except ConnectionResetError:
        # The listener closed while this connection waited in its queue: look again.
        return False


class SignInThroughTheBrowser(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = cls.enterClassContext(harness.Environment())
        cls.acme = cls.env.start_vantrel("acme", user="ada")

    def setUp(self):
        # Each test starts as a first launch: no remembered Vantrel, no cookies, no device key.
        self.env.clear_program_files()
        self.env.set_browser_mode("sign-in")
        self.log_start = len(self.acme.log_lines())
        self.urls_start = len(self.env.opened_urls())
        self.inspector = PageInspector()
        self.program = self.env.start_program(inspector=self.inspector)
        self.addCleanup(self.assert_no_sanitizer_report)  # runs after the stop below
        self.addCleanup(self.program.stop)
        self.window = self.program.window(timeout=60)
        # Keys typed before the start screen has drawn its chooser are lost.
        self.still_screenshot("0-chooser")

    def assert_no_sanitizer_report(self):
        # In a sanitizer build a report may come from a thread the test never waits on.
        reports = [line for line in self.program.stderr_lines() if re.search(SANITIZER_REPORT, line)]
        self.assertEqual(reports, [], "\n".join(self.program.stderr_lines()[-40:]))

    def screenshot_name(self, step):
        return f"{self.id().rsplit('.', 1)[-1]}-{step}.png"

    def screenshot(self, step):
        return self.env.screenshot(self.screenshot_name(step))

    def still_screenshot(self, step):
        # Not for the waiting flow: its spinner never stands still.
        return self.env.drawn_screenshot(self.screenshot_name(step), self.window)

    def settled_screenshot(self, step):
        """A kept screenshot once the page's transitions have ended (its spinner turns on) and
        the window shows what its document says."""
        self.inspector.wait_for("document.getAnimations().every((a) => a.effect.getTiming().iterations === Infinity)",
                                30, "the page's transitions to end")
        self.inspector.wait_for_paint()
        return self.env.keep_screenshot(self.screenshot(step))

    def server_log(self, pattern, timeout=30):
        return self.acme.wait_for_log(pattern, timeout=timeout, start=self.log_start)

    def open_from_chooser(self, text):
        """Types the address into the chooser and presses Return until the Vantrel is asked."""
        head = re.compile(r"vantrel-server: HEAD / \d+$")

        def asked():
            if any(head.search(line) for line in self.acme.log_lines()[self.log_start:]):
                return True
            # Should a key still get lost, typing again is harmless: ctrl+a replaces whatever an
            # earlier try left in the field.
            self.env.press_keys("ctrl+a", window=self.window)
            self.env.type_text(text)
            self.env.press_keys("Return")
            return False
        harness.wait_until(asked, 60, f"the chooser to open {text!r}", interval=3)

    def new_sign_in_url(self, after, timeout=60):
        """The first desktop sign-in URL the browser was given after the first `after` ones."""
        def found():
            urls = self.env.opened_urls()[after:]
            return next((url for url in urls if re.search(SIGN_IN_URL, url)), None)
        return harness.wait_until(found, timeout, "the browser to be given the desktop sign-in page")

    def test_dashboard_sign_in_redirect_signs_in_with_the_device_key(self):
        self.open_from_chooser("acme")
        # Not signed in: the dashboard sends the window to /login, which the shell turns into
        # its own sign-in step; that step probes the exchange and opens the browser.
        self.server_log(r"vantrel-server: GET / 302$")
        self.server_log(r"vantrel-server: POST /api/auth/desktop-exchange 403$")
        url = self.new_sign_in_url(self.urls_start)
        query = sign_in_query(url)
        self.assertEqual(sorted(query), ["challenge", "port", "state"])
        self.assertRegex(query["challenge"], r"^[A-Za-z0-9_-]{43}$")
        self.assertRegex(query["state"], r"^[A-Za-z0-9_-]{32}$")
        port = int(query["port"])
        self.screenshot("1-browser")

        record = self.env.wait_for_browser(re.escape(url), timeout=60)
        self.assertEqual((record["event"], record["action"]), ("done", "signed-in"), record)
        self.assertEqual((record["status"], record["title"]), (200, "You're signed in"))
        callback = urllib.parse.urlsplit(record["callback"])
        self.assertEqual((callback.hostname, callback.port, callback.path), ("127.0.0.1", port, "/callback"))
        self.assertEqual(dict(urllib.parse.parse_qsl(callback.query))["state"], query["state"])

        # The start screen posts the exchange and the dashboard loads in the window.
        self.server_log(r"vantrel-server: POST /api/auth/desktop-exchange 303$", timeout=60)
        self.server_log(r"vantrel-server: GET / 200$")
        self.program.window(timeout=60, name="^acme$")
        self.still_screenshot("2-dashboard")
        # The code was taken, so the listener is gone.
        self.assertTrue(refuses(port), f"the callback port {port} still accepts connections")

        self.program.wait_for_stderr(r"^Quenderly device key backend: software$")
        keys = self.env.data_home / harness.APP_ID / "keys"
        key_files = [path for path in keys.iterdir() if path.is_file()]
        self.assertEqual(len(key_files), 1, key_files)
        self.assertEqual(keys.stat().st_mode & 0o777, 0o700)
        self.assertEqual(key_files[0].stat().st_mode & 0o777, 0o600)
        device_key = public_key_of(key_files[0])
        self.assertEqual(len(device_key), 124)

        cookie_store = self.env.data_home / harness.APP_ID / "webkit/cookies.sqlite"
        query_cookie = "SELECT value FROM moz_cookies WHERE name = ? AND host = ?"
        rows = harness.wait_until(
            lambda: cookie_store.exists()
            and harness.read_sqlite(cookie_store, query_cookie, (SESSION_COOKIE, self.acme.host)),
            30, f"the {SESSION_COOKIE} cookie in {cookie_store}")
        self.assertEqual(len(rows), 1, rows)
        payload = session_payload(rows[0][0])
        self.assertEqual(payload.get("dk"), device_key, payload)

        # The server's own record of that session holds the same key.
        sessions = harness.read_sqlite(self.acme.data_dir / "vantrel.db",
                               "SELECT device_key FROM sessions WHERE id = ?", (payload["sid"],))
        self.assertEqual(sessions, [(device_key,)])

        # Frames of the dashboard, of its own origin and sandboxed, that load its sign-in page do
        # not send the window to the start screen: only the page's own navigation may, as above.
        login_start = len(self.acme.log_lines())
        self.inspector.evaluate("""(() => { for (const sandbox of [null, 'allow-scripts']) {
            const frame = document.createElement('iframe');
            if (sandbox !== null) frame.setAttribute('sandbox', sandbox);
            frame.src = '/login';
            document.body.append(frame); } })()""", url="^https://")

        def frames_asked():
            return len([line for line in self.acme.log_lines()[login_start:]
                        if re.search(r"vantrel-server: GET /login \d+$", line)]) == 2

        def start_screens():
            return [t.url for t in self.inspector.targets() if t.url.startswith(harness.APP_CONFIG["appScheme"] + ":")]
        harness.wait_until(lambda: frames_asked() or start_screens(), 30, "both frames to ask for the sign-in page")
        self.assertEqual(start_screens(), [])
        self.still_screenshot("3-framed-sign-in")
        self.assertEqual(self.inspector.evaluate("location.href", url="^https://"), self.acme.url("/"))
        self.assertEqual([t.url for t in self.inspector.targets() if not t.url.startswith("https://")
                          and not t.url.startswith("quenderly-chat:") and t.url != "about:blank"], [])

    def begin_waiting(self):
        """Opens acme from the chooser with the browser only logging; the attempt's port once the
        start screen waits for the browser and the port answers."""
        self.env.set_browser_mode("log-only")
        self.open_from_chooser("acme")
        url = self.new_sign_in_url(self.urls_start)
        port = int(sign_in_query(url)["port"])
        self.assertEqual(callback_answer(port), "HTTP/1.1 404 Not Found")
        self.screenshot("1-waiting")
        return port

    def assert_port_closes(self, port):
        try:
            harness.wait_until(lambda: refuses(port), PORT_CLOSE_SECONDS, f"port {port} to refuse connections")
        except TimeoutError as error:
            self.fail(f"{error}: the attempt did not end")

    def test_cancel_ends_the_attempt_and_closes_the_port(self):
        port = self.begin_waiting()
        # Escape presses Cancel while the flow waits for the browser.
        self.env.press_keys("Escape", window=self.window)
        self.assert_port_closes(port)
        self.still_screenshot("2-chooser")
        # Cancel leaves the chooser with this Vantrel's address in the field: Return opens it
        # again, and the new attempt listens on a port of its own.
        opened = len(self.env.opened_urls())
        self.env.press_keys("Return", window=self.window)
        again = int(sign_in_query(self.new_sign_in_url(opened))["port"])
        self.assertEqual(callback_answer(again), "HTTP/1.1 404 Not Found")
        self.assertTrue(refuses(port))
        card = self.inspector.wait_for(FLOW_CARD, 30, "the waiting flow")
        self.assertEqual(card, {"error": None, "opened": True, "steps": ["done", "active", "pending"]})

        # With no handler for https the browser cannot be opened: the card says why instead of
        # claiming it opened, and the flow waits all the same; "Open the browser again" retries.
        self.env.set_https_handler(False)
        self.addCleanup(self.env.set_https_handler, True)
        self.env.press_keys("Escape", window=self.window)
        self.assert_port_closes(again)
        self.inspector.wait_for(CHOOSER_READY, 30, "the chooser")
        opened = len(self.env.opened_urls())
        self.env.press_keys("Return", window=self.window)
        card = self.inspector.wait_for(f"(() => {{ const card = {FLOW_CARD}; return card?.error ? card : null; }})()",
                                       60, "the browser's failure on the card")
        self.assertRegex(card["error"], r"^Can't open the browser: ")
        self.assertEqual((card["opened"], card["steps"]), (False, ["active", "pending", "pending"]))
        self.program.wait_for_stderr(
            r"^quenderly-shell: could not open https://web\.acme\.quenderly\.space/desktop/sign-in in the browser: ")
        self.settled_screenshot("3-no-browser")
        self.assertEqual(self.env.opened_urls()[opened:], [])

        self.env.set_https_handler(True)
        self.inspector.run_as_user("document.getElementById('flow-again').click()")
        retried = int(sign_in_query(self.new_sign_in_url(opened))["port"])
        self.assertEqual(callback_answer(retried), "HTTP/1.1 404 Not Found")
        card = self.inspector.wait_for(f"(() => {{ const card = {FLOW_CARD}; return card?.opened ? card : null; }})()",
                                       30, "the card once the browser opened")
        self.assertEqual(card, {"error": None, "opened": True, "steps": ["done", "active", "pending"]})

    def test_open_another_vantrel_ends_the_attempt_and_closes_the_port(self):
        port = self.begin_waiting()
        # "Open another Vantrel" is the flow's first button in the focus order.
        self.env.press_keys("Tab", window=self.window)
        self.env.press_keys("Return")
        self.assert_port_closes(port)
        self.still_screenshot("2-chooser")
        # Unlike Cancel, it leaves the field empty: what is typed after it is the whole address.
        opened = len(self.env.opened_urls())
        self.env.press_keys("End", window=self.window)
        self.env.type_text("acme")
        self.env.press_keys("Return")
        self.new_sign_in_url(opened)


if __name__ == "__main__":
    harness.run_tests()
