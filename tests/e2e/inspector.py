"""Reads and drives the pages of a running program through WebKitGTK's remote inspector.

    inspector = PageInspector()
    program = env.start_program(inspector=inspector)
    inspector.evaluate("document.title")                       # in the one page shown
    inspector.evaluate("location.href", url=r"^https://web\\.acme\\.")
    inspector.invoke("start_state")                            # ("ok", {...}) or ("error", "...")
    inspector.run_later("location.reload()")

With WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:PORT in its environment, the program's WebKit lists
its pages at http://127.0.0.1:PORT/ and speaks the inspector protocol for each of them over a
WebSocket. The page's own target sits behind the Target domain: commands travel wrapped in
Target.sendMessageToTarget and answers come back in Target.dispatchMessageFromTarget. A
navigation may swap the page's process, which gives the page a new target; the Target domain's
events on the connection say which one is current.

Each page keeps one connection while it answers. WebKit's server holds one socket per page: a
socket opened while it has not yet seen the page's last one close is never set up (it stays
silent), and the late close then tears down the new one's session; so a connection that went
silent is closed, and its end seen, before the next is opened.

Python 3 standard library only; nothing waits for a fixed time.
"""

import base64
import collections
import html
import itertools
import json
import os
import re
import secrets
import select
import socket
import struct
import time
import urllib.request

# The sanitizer build's slower program: see harness.TIME_SCALE.
TIME_SCALE = float(os.environ.get("QUENDERLY_E2E_TIME_SCALE", "1"))
from dataclasses import dataclass

HOST = "127.0.0.1"
# The longest one evaluation inside wait_for may take before it is tried again.
ATTEMPT_SECONDS = 15


class InspectorError(Exception):
    pass


class PageGone(InspectorError):
    """The page's target went away during a call (a navigation); worth one more try."""


class Closed(PageGone):
    """The inspector closed the page's connection (the page or the program went away)."""


def free_port():
    # Released before WebKit binds it; nothing else on this machine hands out loopback ports
    # in between often enough to matter.
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as probe:
        probe.bind((HOST, 0))
        return probe.getsockname()[1]


class WebSocket:
    """A minimal client: text messages, answers pings, no extensions (RFC 6455)."""

    def __init__(self, host, port, path, timeout):
        """Sends the upgrade request; the server's answer is read by the first receive(), so that a
        slow answer is waited for by the next call too instead of a second socket being opened."""
        self._socket = socket.create_connection((host, port), timeout=timeout)
        self._path = path
        self._buffer = b""
        self._open = False
        key = base64.b64encode(os.urandom(16)).decode()
        try:
            self._socket.sendall((f"GET {path} HTTP/1.1\r\nHost: {host}:{port}\r\nUpgrade: websocket\r\n"
                                  f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                                  "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        except OSError:
            self._socket.close()
            raise

    def _fill(self, deadline):
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no message from the inspector in time")
        self._socket.settimeout(left)
        try:
            chunk = self._socket.recv(65536)
        except socket.timeout:
            raise TimeoutError("no message from the inspector in time") from None
        if not chunk:
            raise Closed("the inspector closed the connection")
        self._buffer += chunk

    def _finish_handshake(self, deadline):
        while not self._open:
            if b"\r\n\r\n" not in self._buffer:
                self._fill(deadline)
                continue
            head, self._buffer = self._buffer.split(b"\r\n\r\n", 1)
            head = head.decode("latin-1")
            if not re.match(r"HTTP/1\.1 101 ", head):
                self.close()
                raise Closed(f"the inspector refused the WebSocket for {self._path}: {head.splitlines()[0]!r}")
            self._open = True

    def _take_frame(self):
        """(first byte, payload) of the whole frame at the start of the buffer, taken out of it;
        None while it has not all arrived, so that a time-out never leaves half a frame read."""
        if len(self._buffer) < 2:
            return None
        first, second = self._buffer[0], self._buffer[1]
        size, start = second & 0x7F, 2
        if size == 126:
            if len(self._buffer) < 4:
                return None
            size, start = struct.unpack("!H", self._buffer[2:4])[0], 4
        elif size == 127:
            if len(self._buffer) < 10:
                return None
            size, start = struct.unpack("!Q", self._buffer[2:10])[0], 10
        mask = None
        if second & 0x80:
            mask, start = self._buffer[start:start + 4], start + 4
        if len(self._buffer) < start + size:
            return None
        payload, self._buffer = self._buffer[start:start + size], self._buffer[start + size:]
        if mask:
            payload = bytes(byte ^ mask[i % 4] for i, byte in enumerate(payload))
        return first, payload

    def _send_frame(self, opcode, payload):
        # Client frames are always masked.
        mask = os.urandom(4)
        size = len(payload)
        if size < 126:
            header = struct.pack("!BB", 0x80 | opcode, 0x80 | size)
        elif size < 1 << 16:
            header = struct.pack("!BBH", 0x80 | opcode, 0x80 | 126, size)
        else:
            header = struct.pack("!BBQ", 0x80 | opcode, 0x80 | 127, size)
        masked = bytes(byte ^ mask[i % 4] for i, byte in enumerate(payload))
        self._socket.sendall(header + mask + masked)

    def send(self, text):
        self._send_frame(0x1, text.encode())

    @property
    def open(self):
        """Whether the server has taken the upgrade: a silence after it is a session's."""
        return self._open

    def pending(self):
        """Whether something has arrived that receive() has not returned yet."""
        return bool(self._buffer) or bool(select.select([self._socket], [], [], 0)[0])

    def receive(self, deadline):
        """The next text message; TimeoutError at the deadline (a time.monotonic() value)."""
        self._finish_handshake(deadline)
        message = b""
        while True:
            frame = self._take_frame()
            if frame is None:
                self._fill(deadline)
                continue
            first, payload = frame
            opcode = first & 0x0F
            if opcode == 0x8:
                raise Closed("the inspector closed the WebSocket")
            if opcode == 0x9:
                self._send_frame(0xA, payload)
                continue
            if opcode in (0x0, 0x1):
                message += payload
                if first & 0x80:
                    return message.decode()

    def close(self, deadline=None):
        """Closes the socket; with a deadline, once the server has closed its end too (or then)."""
        try:
            self._send_frame(0x8, b"")
            while deadline is not None:
                self._buffer = b""
                self._fill(deadline)
        except (OSError, TimeoutError, Closed):
            pass  # closed, gone or past the deadline: closing is all that was wanted
        self._socket.close()


@dataclass
class Target:
    name: str
    url: str
    path: str  # the WebSocket path of the page's inspector


class PageConnection:
    """The connection to one page's inspector, which follows the Target domain's events to know
    the page's current target (None while it has none: before the first event, or after its
    web process went away)."""

    def __init__(self, port, path, deadline):
        self.socket = WebSocket(HOST, port, path, max(deadline - time.monotonic(), 1))
        self.page = None
        # The last target events, for the message of a call that got no answer.
        self.history = collections.deque(maxlen=12)

    def receive(self, deadline):
        """The next message, once the page's target it may name has been taken note of."""
        event = json.loads(self.socket.receive(deadline))
        method, params = event.get("method"), event.get("params", {})
        info = params.get("targetInfo", {})
        if method == "Target.targetCreated" and info.get("type") == "page" and not info.get("isProvisional"):
            self.page = info["targetId"]
        elif method == "Target.didCommitProvisionalTarget":
            # The connection is one page's: whatever target it committed is that page's now, also
            # when the one it names as replaced is not the one this side last knew of.
            self.page = params.get("newTargetId")
        elif method == "Target.targetDestroyed" and params.get("targetId") == self.page:
            self.page = None
        if method and method != "Target.dispatchMessageFromTarget":
            self.history.append(f"{method} {json.dumps(params, separators=(',', ':'))[:160]}")
        return event

    def catch_up(self, deadline):
        """Reads what arrived since the last call, so that its target is the current one."""
        while self.socket.pending():
            self.receive(deadline)

    def current_page(self, deadline):
        while self.page is None:
            self.receive(deadline)
        return self.page

    def close(self, deadline=None):
        self.socket.close(deadline)


class PageInspector:
    def __init__(self, port=None):
        self.port = port or free_port()
        self._ids = itertools.count(1)
        self._connections = {}  # by the page's WebSocket path
        # The harness's Program whose pages these are (Environment.start_program sets it): once
        # it has ended, nothing will ever answer on the port, and its standard error says why.
        self.program = None

    @property
    def environment(self):
        """What the program's environment needs for its pages to be inspected here."""
        return {"WEBKIT_INSPECTOR_HTTP_SERVER": f"{HOST}:{self.port}"}

    def targets(self):
        """The inspectable pages, as WebKit's target list page names them."""
        with urllib.request.urlopen(f"http://{HOST}:{self.port}/", timeout=10 * TIME_SCALE) as answer:
            page = answer.read().decode()
        # Each row: the title, the URL, and a button that opens 'Main.html?ws=' + host + PATH.
        rows = re.findall(r'<div class="targetname">(.*?)</div><div class="targeturl">(.*?)</div>.*?'
                          r"host \+ '(/socket/[^']+)'", page)
        return [Target(html.unescape(name), html.unescape(url), path) for name, url, path in rows]

    def _target(self, url):
        targets = self.targets()
        if url is None:
            # The local chat view made over a dashboard is a page of its own: its chat-scheme page,
            # or a blank one when the program has none to show.
            matching = [t for t in targets if not t.url.startswith("quenderly-chat:") and t.url != "about:blank"]
            matching = matching or targets
        else:
            matching = [t for t in targets if re.search(url, t.url)]
        if len(matching) != 1:
            raise InspectorError(f"{len(matching)} pages match {url!r}; the program shows {targets}")
        return matching[0]

    def evaluate(self, expression, url=None, timeout=30, user_gesture=False):
        """The JSON value of a script run in the page whose URL matches the regular expression
        (None: the only page but the local chat view). With user_gesture, the page takes it as run while the user acts
        (a click). Runs it again in the new page whenever a navigation replaced the page before the answer came
        (a loaded machine may commit a page in several steps), until the time-out."""
        return self._evaluate(expression, url, time.monotonic() + timeout * TIME_SCALE, user_gesture)

    def _evaluate(self, expression, url, deadline, user_gesture=False):
        while True:
            try:
                return self._evaluate_once(expression, url, deadline, user_gesture)
            except (InspectorError, OSError, TimeoutError) as error:
                if self.program is not None:
                    self.program.check_running(f"its page ran {expression!r}")
                if not isinstance(error, (PageGone, ConnectionError)):
                    raise
                if time.monotonic() >= deadline:
                    raise InspectorError(f"the page kept going away while running {expression!r}: {error}") from None

    def _connection(self, target, deadline):
        connection = self._connections.get(target.path)
        if connection is None:
            connection = self._connections[target.path] = PageConnection(self.port, target.path, deadline)
        return connection

    def _evaluate_once(self, expression, url, deadline, user_gesture):
        target = self._target(url)
        connection = self._connection(target, deadline)
        page, acknowledged = None, False
        try:
            connection.catch_up(deadline)
            page = connection.current_page(deadline)
            call = next(self._ids)
            inner = {"id": call, "method": "Runtime.evaluate",
                     "params": {"expression": expression, "returnByValue": True, "emulateUserGesture": user_gesture}}
            connection.socket.send(json.dumps({"id": call, "method": "Target.sendMessageToTarget",
                                               "params": {"targetId": page, "message": json.dumps(inner)}}))
            while True:
                event = connection.receive(deadline)
                if connection.page != page:
                    raise PageGone(f"{target.url} was replaced")
                if event.get("id") == call:
                    if "error" in event:
                        raise InspectorError(f"the inspector refused {expression!r}: {event['error']}")
                    acknowledged = True
                if event.get("method") != "Target.dispatchMessageFromTarget":
                    continue
                answer = json.loads(event["params"]["message"])
                if answer.get("id") != call:
                    continue  # the late answer to a call that gave up waiting
                if "error" in answer:
                    raise InspectorError(f"the page refused {expression!r}: {answer['error']}")
                result = answer["result"]
                if result.get("wasThrown"):
                    raise InspectorError(f"{expression!r} threw: {result['result'].get('description')}")
                return result["result"].get("value")
        except TimeoutError as error:
            # Nothing for a whole try: WebKit's side of the session may be gone, or this side may
            # have missed the page's target. The next try opens a new connection, which WebKit
            # tells the page's targets afresh, once it has seen this one end (see above). A socket
            # still waiting for its upgrade stays: the answer to that is only late.
            state = ("no page target known" if page is None else
                     f"target {page} {'took the call' if acknowledged else 'never took the call'}")
            if connection.socket.open:
                del self._connections[target.path]
                connection.close(time.monotonic() + 5 * TIME_SCALE)
            raise TimeoutError(f"{error} ({target.path}: {state}; its last target events: "
                               f"{list(connection.history) or 'none'})") from None
        except (Closed, OSError):
            # The page or the program is gone: the next call opens a connection to what is there then.
            del self._connections[target.path]
            connection.close()
            raise

    def close(self):
        """Closes the connections to the pages."""
        for connection in self._connections.values():
            connection.close()
        self._connections.clear()

    def run_later(self, script, url=None):
        """Runs a script in the page just after this call returns. For navigations: one that
        replaced the page before the answer came would make evaluate() run it again in the next.
        The page runs it on its own, not for the user."""
        self.evaluate(f"setTimeout(() => {{ {script}; }}, 0)", url=url)

    def run_as_user(self, script, url=None):
        """Runs a script in the page as if the user's click ran it (for navigations: see run_later;
        the user's gesture lasts only while the evaluation runs, so the script runs at once)."""
        self.evaluate(f"void ({script})", url=url, user_gesture=True)

    def wait_for(self, expression, timeout=30, what=None, url=None):
        """Polls the expression until it gives something true and returns that. A page that is
        being replaced, or not listed yet, counts as not yet."""
        timeout *= TIME_SCALE
        deadline = time.monotonic() + timeout
        last = None
        while True:
            try:
                # One try never takes the whole wait: an answer the page lost while it was being
                # replaced never comes, and the next try asks the page that replaced it.
                now = time.monotonic()
                value = self._evaluate(expression, url, now + max(min(deadline - now, ATTEMPT_SECONDS * TIME_SCALE), 1))
                if value:
                    return value
                last = value
            except (InspectorError, OSError, TimeoutError) as error:
                last = error
            if time.monotonic() >= deadline:
                raise TimeoutError(f"gave up after {timeout} s waiting for {what or expression!r}; last: {last!r}")
            time.sleep(0.1)

    def invoke(self, command, args=None, url=None, timeout=30):
        """Calls a page command as the page itself would: ("ok", its JSON answer) or
        ("error", the sentence it was refused with)."""
        return self._invoke(command, json.dumps(args or {}), url, timeout)

    def invoke_bytes(self, command, size, url=None, timeout=60):
        """Calls a page command with `size` zero bytes as its raw-byte argument."""
        return self._invoke(command, f"new Uint8Array({int(size)})", url, timeout)

    def _invoke(self, command, args_script, url, timeout):
        slot = f"e2e-{secrets.token_hex(8)}"
        call = (f"window.quenderlyShell.invoke({json.dumps(command)}, {args_script})"
                f".then((value) => ({{ok: value}}), (error) => ({{error: String(error)}}))")
        # The promise settles later: its outcome waits in a page global for the next poll.
        self.evaluate(f"(window.__quenderlyE2e ??= {{}})[{json.dumps(slot)}] = null, "
                      f"{call}.then((outcome) => {{ window.__quenderlyE2e[{json.dumps(slot)}] = outcome; }}), true",
                      url=url, timeout=timeout)
        outcome = self.wait_for(f"window.__quenderlyE2e?.[{json.dumps(slot)}]", timeout,
                                f"the answer to {command}", url)
        return ("ok", outcome["ok"]) if "ok" in outcome else ("error", outcome["error"])

    def wait_for_paint(self, url=None, timeout=30):
        """Returns once the page has drawn two frames since the call, so that what its document
        says has reached the window."""
        slot = json.dumps(f"e2e-{secrets.token_hex(8)}")
        self.evaluate(f"requestAnimationFrame(() => requestAnimationFrame(() => {{"
                      f" (window.__quenderlyE2e ??= {{}})[{slot}] = true; }})), true", url=url, timeout=timeout)
        self.wait_for(f"window.__quenderlyE2e?.[{slot}] === true", timeout, "two frames of the page", url)
