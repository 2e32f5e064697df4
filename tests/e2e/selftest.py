#!/usr/bin/env python3
"""Checks the end-to-end harness itself: display, bus, host names, trust in the Vantrel's CA (by
Python's OpenSSL and by WebKit), that none of it reaches beyond the test process and that it is
all taken back, the scripted browser's sign-in when GIO launches it, and the test bus's
notification log.

Run as root (the harness makes namespaces of its own); exits 77, CTest's skip, otherwise.
QUENDERLY_BUILD_DIR names the build folder (default: build).
"""

import base64
import hashlib
import http.client
import http.server
import json
import os
import re
import secrets
import socket
import ssl
import struct
import subprocess
import sys
import threading
import time
import unittest
import urllib.parse
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
import inspector  # noqa: E402
from inspector import PageInspector  # noqa: E402


class CallbackListener:
    """A loopback HTTP listener standing in for the program's sign-in callback."""

    TITLE = "Signed in to Quenderly"

    def __init__(self):
        self.requests = []
        listener = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                listener.requests.append((self.command, self.path, dict(self.headers)))
                body = f"<!doctype html><title>{CallbackListener.TITLE}</title><p>Back to the app.".encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/html; charset=utf-8")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exception):
        self.server.shutdown()
        self.server.server_close()


def pkce_pair():
    verifier = secrets.token_urlsafe(48)
    challenge = base64.urlsafe_b64encode(hashlib.sha256(verifier.encode()).digest()).rstrip(b"=").decode()
    return verifier, challenge


def https_request(host, method, path, body=None, headers=None, context=None):
    """One request without following redirects; (status, headers, body)."""
    connection = http.client.HTTPSConnection(host, 443, context=context or ssl.create_default_context(), timeout=20)
    try:
        connection.request(method, path, body=body, headers=headers or {})
        answer = connection.getresponse()
        return answer.status, answer.headers, answer.read().decode("utf-8", "replace")
    finally:
        connection.close()


def child_processes():
    """The ids of this process's children."""
    children = set()
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            # The command name in parentheses may hold spaces: the parent's id follows it.
            fields = stat.read_text().rsplit(")", 1)[1].split()
        except (OSError, IndexError):
            continue  # ended meanwhile
        if int(fields[1]) == os.getpid():
            children.add(int(stat.parent.name))
    return children


def listening_inode(tcp_table, address, port):
    """The inode of the socket listening on address:port in a /proc/net/tcp table, or None."""
    local = "{:08X}:{:04X}".format(int.from_bytes(socket.inet_aton(address), "little"), port)
    for row in tcp_table.splitlines()[1:]:
        fields = row.split()
        if fields[1] == local and fields[3] == "0A":  # TCP_LISTEN
            return fields[9]
    return None


class FakePageInspector:
    """Speaks the part of WebKit's remote inspector that inspector.PageInspector uses, for one
    page at /socket/1/1/WebPage whose evaluations answer with the current target's name. It counts
    the WebSockets opened to the page: WebKit's own server never sets up one that it takes while
    it still holds the page's last one."""

    PATH = "/socket/1/1/WebPage"

    def __init__(self):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.opened = 0
        self.target = "page-1"
        # What the page does with the next evaluation instead of answering it: "replace" (a new
        # target takes over first), "replace unnamed" (the same, its commit naming a target the
        # client never saw), "close" (the socket closes) or "silence" (nothing more is answered
        # on this socket, as by a session WebKit dropped); later ones are answered.
        self.next_evaluation = None
        # How long the server takes to answer the next WebSocket upgrade (a busy main loop).
        self.next_handshake_delay = 0
        self.client = None
        threading.Thread(target=self._serve, daemon=True).start()

    def _serve(self):
        while True:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return  # closed
            threading.Thread(target=self._answer, args=(client,), daemon=True).start()

    def _answer(self, client):
        with client:
            head = b""
            while b"\r\n\r\n" not in head:
                head += client.recv(4096)
            path = head.split(b" ")[1].decode()
            if path == "/":
                page = (f'<div class="targetname">Page</div><div class="targeturl">https://page.test/</div>'
                        f"<input onclick=\"window.open('Main.html?ws=' + window.location.host + '{self.PATH}')\">")
                client.sendall(f"HTTP/1.1 200 OK\r\nContent-Length: {len(page)}\r\nConnection: close\r\n\r\n{page}".encode())
                return
            self.opened += 1
            delay, self.next_handshake_delay = self.next_handshake_delay, 0
            time.sleep(delay)
            key = re.search(rb"Sec-WebSocket-Key: (\S+)", head).group(1)
            accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest()).decode()
            client.sendall(f"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           f"Sec-WebSocket-Accept: {accept}\r\n\r\n".encode())
            self.client = client
            self.send({"method": "Target.targetCreated", "params": {"targetInfo": {"targetId": self.target, "type": "page"}}})
            silent = False
            while (message := self._receive(client)) is not None:
                if silent:
                    continue
                call = json.loads(message)
                inner = json.loads(call["params"]["message"])
                if call["params"]["targetId"] != self.target:
                    self.send({"id": call["id"], "error": {"message": "Missing target for given targetId"}})
                    continue
                self.send({"id": call["id"], "result": {}})
                action, self.next_evaluation = self.next_evaluation, None
                if action == "close":
                    return
                if action == "silence":
                    silent = True
                    continue
                if action in ("replace", "replace unnamed"):
                    self.replace_target(named=action == "replace")
                    continue
                self.send({"method": "Target.dispatchMessageFromTarget", "params": {"targetId": self.target, "message":
                           json.dumps({"id": inner["id"], "result": {"result": {"type": "string", "value": self.target}}})}})

    def replace_target(self, named=True):
        """What a navigation to another web process shows: a provisional target that commits."""
        old, self.target = self.target, f"page-{int(self.target.split('-')[1]) + 1}"
        self.send({"method": "Target.targetCreated",
                   "params": {"targetInfo": {"targetId": self.target, "type": "page", "isProvisional": True}}})
        self.send({"method": "Target.didCommitProvisionalTarget",
                   "params": {"oldTargetId": old if named else "page-0", "newTargetId": self.target}})
        self.send({"method": "Target.targetDestroyed", "params": {"targetId": old}})

    def send(self, message):
        data = json.dumps(message).encode()
        header = struct.pack("!BB", 0x81, len(data)) if len(data) < 126 else struct.pack("!BBH", 0x81, 126, len(data))
        self.client.sendall(header + data)

    @staticmethod
    def _receive(client):
        """The next text message's payload (client frames are masked); None at a close."""
        def read(size):
            data = b""
            while len(data) < size:
                chunk = client.recv(size - len(data))
                if not chunk:
                    return None
                data += chunk
            return data
        head = read(2)
        if head is None or head[0] & 0x0F == 0x8:
            return None
        size = head[1] & 0x7F
        if size == 126:
            size = struct.unpack("!H", read(2))[0]
        elif size == 127:
            size = struct.unpack("!Q", read(8))[0]
        mask = read(4)
        return bytes(byte ^ mask[i % 4] for i, byte in enumerate(read(size))).decode()

    def close(self):
        self.listener.close()


class PageInspectorConnections(unittest.TestCase):
    """The page inspector's calls against a stand-in for WebKit's inspector server."""

    def test_calls_keep_one_connection_and_follow_the_page_target(self):
        cases = [
            # (name, what happens before the calls, what happens to the first evaluation,
            #  answers of the three calls, WebSockets opened)
            ("calls in a row", None, None, ["page-1"] * 3, 1),
            ("the page replaced during a call", None, "replace", ["page-2"] * 3, 1),
            ("the page replaced between calls", "replace", None, ["page-2"] * 3, 1),
            ("the page replaced by a commit naming another target", None, "replace unnamed", ["page-2"] * 3, 1),
            ("the connection closed during a call", None, "close", ["page-1"] * 3, 2),
        ]
        for name, before, during, answers, opened in cases:
            with self.subTest(name):
                server = FakePageInspector()
                self.addCleanup(server.close)
                pages = PageInspector(port=server.port)
                self.addCleanup(pages.close)
                self.assertEqual(pages.evaluate("1"), "page-1")
                if before == "replace":
                    server.replace_target()
                server.next_evaluation = during
                self.assertEqual([pages.evaluate("1", timeout=10) for _ in answers], answers)
                self.assertEqual(server.opened, opened)

    def test_a_connection_gone_silent_is_closed_and_the_next_call_opens_another(self):
        server = FakePageInspector()
        self.addCleanup(server.close)
        pages = PageInspector(port=server.port)
        self.addCleanup(pages.close)
        self.assertEqual(pages.evaluate("1"), "page-1")
        server.next_evaluation = "silence"
        with self.assertRaisesRegex(TimeoutError, "target page-1 took the call"):
            pages.evaluate("1", timeout=0.5)
        self.assertEqual(pages.evaluate("1", timeout=10), "page-1")
        self.assertEqual(server.opened, 2)

    def test_a_call_that_times_out_in_the_handshake_leaves_the_next_call_its_socket(self):
        # A second socket opened while the server still holds the first would never be set up.
        server = FakePageInspector()
        self.addCleanup(server.close)
        pages = PageInspector(port=server.port)
        self.addCleanup(pages.close)
        server.next_handshake_delay = 2 * inspector.TIME_SCALE
        with self.assertRaises(TimeoutError):
            pages.evaluate("1", timeout=0.5)
        self.assertEqual(pages.evaluate("1", timeout=10), "page-1")
        self.assertEqual(server.opened, 1)


class PipeLines(unittest.TestCase):
    def test_read_line_leaves_what_follows_in_the_pipe(self):
        read_end, write_end = os.pipe()
        self.addCleanup(os.close, read_end)
        os.write(write_end, b"first\nsecond\n")
        os.close(write_end)
        self.assertEqual(harness.read_line(read_end, 10, "the first line"), "first")
        self.assertEqual(os.read(read_end, 100), b"second\n")


class HarnessSelfTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = cls.enterClassContext(harness.Environment())
        cls.acme = cls.env.start_vantrel("acme", user="ada")
        cls.other = cls.env.start_vantrel("other", user="grace")

    def gio_open(self, url):
        # gio opens through g_app_info_launch_default_for_uri, as the program's opener does.
        done = subprocess.run(["gio", "open", url], env=self.env.env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, timeout=30)
        self.assertEqual(done.returncode, 0, done.stderr)

    def test_display_and_session_bus_are_our_own(self):
        self.assertRegex(self.env.display, r"^:\d+$")
        self.assertEqual(self.env.run_x("xdotool", "getdisplaygeometry").split(), ["1600", "1000"])
        bus = self.env.run_x("gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                             "--object-path", "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetId")
        self.assertRegex(bus, r"[0-9a-f]{32}")
        self.assertTrue(self.env.env["DBUS_SESSION_BUS_ADDRESS"].startswith(f"unix:path={self.env.runtime_dir}/bus"))
        self.assertEqual(os.stat(self.env.runtime_dir).st_mode & 0o777, 0o700)

    def test_hosts_are_mapped_to_their_addresses(self):
        for host, address in harness.DEFAULT_HOSTS.items():
            with self.subTest(host):
                self.assertEqual(harness.resolve(host), address)
        self.assertEqual(harness.HOSTS_FILE.read_text().count(self.env.hosts_marker), len(harness.DEFAULT_HOSTS))

    def test_servers_are_reached_by_name_through_the_system_store(self):
        for vantrel in (self.acme, self.other):
            with self.subTest(vantrel.host):
                self.assertEqual(vantrel.port, 443)
                status, _, body = https_request(vantrel.host, "GET", "/login")
                self.assertEqual(status, 200)
                self.assertIn(f"<title>Sign in · {vantrel.label}</title>", body)
                # Control: without the system store the same certificate is refused.
                bare = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                with self.assertRaises(ssl.SSLCertVerificationError):
                    https_request(vantrel.host, "GET", "/login", context=bare)

    def test_hosts_trust_and_servers_stay_in_the_process(self):
        # What another run or the rest of the machine sees: none of ours.
        outside_hosts = harness.run_outside(["cat", harness.HOSTS_FILE])
        self.assertEqual(outside_hosts.returncode, 0, outside_hosts.stderr)
        self.assertIn(self.env.hosts_marker, harness.HOSTS_FILE.read_text())
        self.assertNotIn(self.env.hosts_marker, outside_hosts.stdout)

        ca = self.acme.ca_file.read_text().strip()
        outside_bundle = harness.run_outside(["cat", harness.SYSTEM_BUNDLE])
        self.assertEqual(outside_bundle.returncode, 0, outside_bundle.stderr)
        self.assertIn(ca, harness.SYSTEM_BUNDLE.read_text())
        self.assertNotIn(ca, outside_bundle.stdout)

        # The other Vantrel's listening socket, by its inode, in each side's TCP table.
        inside_tcp = Path("/proc/self/net/tcp").read_text()
        listener = listening_inode(inside_tcp, self.other.address, 443)
        self.assertIsNotNone(listener, inside_tcp)
        outside_tcp = harness.run_outside(["cat", "/proc/self/net/tcp"])
        self.assertEqual(outside_tcp.returncode, 0, outside_tcp.stderr)
        self.assertNotIn(listener, [row.split()[9] for row in outside_tcp.stdout.splitlines()[1:]])

    def test_display_is_reached_through_its_socket_file_too(self):
        # WebKit's sandboxed web process has a network namespace of its own, where the X server's
        # abstract socket is out of reach: it connects through the socket file, which must lead to
        # this environment's display and be nobody else's.
        x, y = 100 + secrets.randbelow(1400), 100 + secrets.randbelow(800)
        self.env.run_x("xdotool", "mousemove", "--sync", str(x), str(y))
        pointer = dict(line.split("=", 1) for line in
                       self.env.run_x("unshare", "--net", "--", "xdotool", "getmouselocation", "--shell").split())
        self.assertEqual((pointer["X"], pointer["Y"]), (str(x), str(y)))
        socket_file = harness.X_SOCKET_FOLDER / f"X{self.env.display.removeprefix(':')}"
        identity = ["stat", "--format", "%d %i", socket_file]
        inside = subprocess.run(identity, capture_output=True, text=True, timeout=30)
        self.assertEqual(inside.returncode, 0, inside.stderr)
        # Outside, the same name is absent or another run's.
        self.assertNotEqual(harness.run_outside(identity).stdout, inside.stdout)

    def test_clean_up_takes_everything_back_also_after_a_failed_step(self):
        host = "web.third.quenderly.space"
        hosts, bundle = harness.HOSTS_FILE.read_text(), harness.SYSTEM_BUNDLE.read_text()
        children = child_processes()
        with self.assertRaisesRegex(RuntimeError, "a step failed"):
            with harness.Environment(hosts={host: "127.0.0.3"}) as inner:
                root = inner.root
                self.assertGreater(child_processes(), children)  # its X server and bus at least
                inner.start_site(host, {"/": (200, {}, "<title>third</title>")})
                self.assertEqual(harness.resolve(host), "127.0.0.3")
                self.assertEqual(https_request(host, "GET", "/")[0], 200)
                raise RuntimeError("a step failed")
        self.assertEqual(harness.HOSTS_FILE.read_text(), hosts)
        self.assertEqual(harness.SYSTEM_BUNDLE.read_text(), bundle)
        with self.assertRaises(socket.gaierror):
            harness.resolve(host)
        with self.assertRaises(ConnectionRefusedError):
            socket.create_connection(("127.0.0.3", 443), timeout=20).close()
        self.assertEqual(root.exists(), harness.KEEP)
        self.assertEqual(child_processes(), children)
        # The outer environment is as it was.
        self.assertEqual(https_request(self.acme.host, "GET", "/login")[0], 200)

    def probe(self, url):
        probe = self.env.build_dir / "tests/e2e/e2e-webkit-probe"
        done = subprocess.run([probe, url, "60"], env=self.env.env, capture_output=True, text=True, timeout=90)
        return done.returncode, done.stdout.strip(), done.stderr

    def test_webkit_accepts_the_server_certificate(self):
        status, said, stderr = self.probe(self.acme.url("/login"))
        self.assertEqual((status, said), (0, "loaded: Sign in · acme"), stderr)
        # Control: the other Vantrel's certificate is trusted but names 127.0.0.1, not 127.0.0.2.
        status, said, stderr = self.probe(f"https://{self.other.address}/login")
        self.assertEqual(status, 1, stderr)
        self.assertRegex(said, r"^TLS refused for https://127\.0\.0\.2/login")

    def test_browser_signs_in_and_delivers_the_code(self):
        verifier, challenge = pkce_pair()
        state = secrets.token_urlsafe(16)
        with CallbackListener() as listener:
            query = urllib.parse.urlencode([("challenge", challenge), ("state", state), ("port", listener.port)])
            url = self.acme.url("/desktop/sign-in?" + query)
            self.gio_open(url)
            record = self.env.wait_for_browser(re.escape(url), timeout=60)

        self.assertEqual(record["event"], "done", record)
        self.assertEqual(record["action"], "signed-in")
        self.assertEqual((record["status"], record["title"]), (200, CallbackListener.TITLE))
        self.assertEqual(len(listener.requests), 1)
        method, path, headers = listener.requests[0]
        self.assertEqual(method, "GET")
        self.assertNotIn("Cookie", headers)  # the Vantrel's session stays with the Vantrel
        parts = urllib.parse.urlsplit(path)
        self.assertEqual(parts.path, "/callback")
        fields = urllib.parse.parse_qs(parts.query)
        self.assertEqual(fields["state"], [state])
        self.assertRegex(fields["code"][0], r"^[A-Za-z0-9_-]{16,128}$")
        self.assertIn(url, self.env.opened_urls())

        # The code is real: the Vantrel trades it, with the verifier, for a session of the user.
        form = urllib.parse.urlencode({"code": fields["code"][0], "verifier": verifier})
        status, answer_headers, _ = https_request(
            self.acme.host, "POST", "/api/auth/desktop-exchange", body=form,
            headers={"Content-Type": "application/x-www-form-urlencoded"})
        self.assertEqual(status, 303)
        cookie = answer_headers["Set-Cookie"].split(";", 1)[0]
        status, _, dashboard = https_request(self.acme.host, "GET", "/", headers={"Cookie": cookie})
        self.assertEqual(status, 200)
        self.assertIn('<strong id="user">ada</strong>', dashboard)

    def test_browser_reports_a_failed_sign_in(self):
        # Nothing listens on the callback port: the browser must say so, not claim success.
        with CallbackListener() as listener:
            port = listener.port
        _, challenge = pkce_pair()
        query = urllib.parse.urlencode([("challenge", challenge), ("state", "s"), ("port", port)])
        url = self.acme.url("/desktop/sign-in?" + query)
        self.gio_open(url)
        record = self.env.wait_for_browser(re.escape(url), timeout=60)
        self.assertEqual(record["event"], "failed", record)
        self.assertIn("Connection refused", record["error"])

    def test_browser_only_logs_when_told_to(self):
        _, challenge = pkce_pair()
        with CallbackListener() as listener:
            query = urllib.parse.urlencode([("challenge", challenge), ("state", "s"), ("port", listener.port)])
            signin_url = self.acme.url("/desktop/sign-in?" + query)
            other_url = "https://web.other.quenderly.space/docs?page=1"
            self.env.set_browser_mode("log-only")
            try:
                for url in (signin_url, other_url):
                    with self.subTest(url):
                        self.gio_open(url)
                        record = self.env.wait_for_browser(re.escape(url))
                        self.assertEqual((record["event"], record["action"]), ("done", "logged"))
            finally:
                self.env.set_browser_mode("sign-in")
            self.assertEqual(listener.requests, [])

    def test_screenshot_is_the_whole_display(self):
        path = self.env.screenshot("selftest.png")
        header = path.read_bytes()[:24]
        self.assertEqual(header[:8], b"\x89PNG\r\n\x1a\n")
        self.assertEqual(struct.unpack(">II", header[16:24]), (1600, 1000))

    def test_notification_service_logs_each_notify(self):
        notifications = self.env.log_notifications()
        sent = []
        for summary, body in (("Claude Code started in ~/project", "Its own settings · from another device"),
                              ("Second \"one\" ✓", "")):
            # Notify (app, replaces, icon, summary, body, actions, hints, timeout), as libnotify sends it.
            answer = self.env.run_x("gdbus", "call", "--session", "--dest", "org.freedesktop.Notifications",
                                    "--object-path", "/org/freedesktop/Notifications",
                                    "--method", "org.freedesktop.Notifications.Notify", "selftest", "0", "",
                                    summary, body, "['default', 'Open']", "{}", "5000")
            sent.append(int(re.fullmatch(r"\(uint32 (\d+),\)\n", answer).group(1)))
        self.assertEqual(sent, [1, 2])
        self.assertEqual(notifications.wait_for("^Second"), {
            "id": 2, "app_name": "selftest", "summary": 'Second "one" ✓', "body": "", "actions": ["default", "Open"]})
        self.assertEqual([(r["summary"], r["body"]) for r in notifications.records()],
                         [("Claude Code started in ~/project", "Its own settings · from another device"),
                          ('Second "one" ✓', "")])
        # The name is taken: a second service gives up instead of queueing behind the first.
        second = subprocess.run([self.env.build_dir / "tests/e2e/e2e-notification-log", self.env.root / "second.log"],
                                env=self.env.env, capture_output=True, text=True, timeout=30)
        self.assertEqual((second.returncode, second.stdout), (1, ""), second.stderr)

    def test_inspector_calls_end_with_the_program(self):
        # A program that ended never answers on the inspector's port: the calls say so with its
        # last words instead of polling a closed port until their time runs out.
        inspector = PageInspector()
        program = self.env.start_program(path="/bin/sh", args=["-c", "echo 'the last words' >&2; exit 3"],
                                         inspector=inspector)
        self.assertEqual(program.wait_for_exit(), 3)
        calls = [
            ("wait_for", lambda: inspector.wait_for("true", 120)),
            ("evaluate", lambda: inspector.evaluate("1 + 1")),
            ("invoke", lambda: inspector.invoke("start_state")),
        ]
        for name, call in calls:
            with self.subTest(name):
                with self.assertRaisesRegex(harness.HarnessError, r"(?s)status 3 .*the last words"):
                    call()

    @unittest.skipUnless((harness.BUILD_DIR / "Quenderly.app/quenderly-shell").exists(), "Quenderly.app is not built")
    def test_program_window_is_found_and_closed(self):
        program = self.env.start_program()
        window = program.window(timeout=60)
        self.assertIn(window, self.env.find_windows(class_name="Quenderly"))
        self.env.close_window(window)
        # The main window only hides on close; the program keeps running.
        harness.wait_until(lambda: window not in self.env.find_windows(class_name="Quenderly"), 30,
                           "the main window to hide")
        self.assertIsNone(program.process.poll())
        program.stop()


if __name__ == "__main__":
    harness.run_tests()
