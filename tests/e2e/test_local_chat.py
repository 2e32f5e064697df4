#!/usr/bin/env python3
"""The local chat over a real Vantrel's dashboard, end to end, in e2e-shell (the program with a
stand-in chat page): a pointer click on "Open chat" fades the chat in over the dashboard, the
keyboard goes to it, its page reaches the Vantrel through the bridge with the dashboard's
session; "Hide chat" fades it out again. With the Vantrel's app chat off, "Open chat" answers
that the chat opens on the dashboard and nothing comes forward.

Run as root (the harness makes namespaces of its own); exits 77, CTest's skip, otherwise.
QUENDERLY_BUILD_DIR names the build folder (default: build).
"""

import re
import subprocess
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from inspector import PageInspector  # noqa: E402

DASHBOARD = "^https://"
CHAT = "^quenderly-chat://"
DASHBOARD_READY = "document.readyState === 'complete' && document.getElementById('user')?.textContent === 'ada'"
CHOOSER_READY = "document.readyState === 'complete' && !document.getElementById('choose').hidden"
# e2e-shell's bundle, assembled as build/Quenderly.app is.
E2E_SHELL = "tests/e2e-shell/Quenderly.app/quenderly-shell"
CHAT_COLOUR = (200, 40, 120)
DASHBOARD_TEXT = "This Vantrel's Chat opens on the dashboard."
# Where a button is, in CSS pixels of the page, which at zoom 1 are the window's points.
BUTTON_CENTRE = """(() => { const r = document.getElementById(%r).getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; })()"""


def close_to(colour, other, slack=6):
    return all(abs(a - b) <= slack for a, b in zip(colour, other))


def blend_of(colour, start, end):
    """Whether colour mixes start and end, strictly between them: what a frame of a fade from one
    to the other shows, however near its end (a busy display may draw only that one)."""
    widest = max(range(3), key=lambda channel: abs(end[channel] - start[channel]))
    if min(abs(colour[widest] - start[widest]), abs(colour[widest] - end[widest])) < 2:
        return False
    part = (colour[widest] - start[widest]) / (end[widest] - start[widest])
    return 0 < part < 1 and all(abs(colour[channel] - (start[channel] + part * (end[channel] - start[channel]))) <= 6
                                for channel in range(3))


class LocalChat(unittest.TestCase):
    """A signed-in session in e2e-shell; each test launches the program on the dashboard."""

    server_args = ()

    @classmethod
    def setUpClass(cls):
        cls.env = cls.enterClassContext(harness.Environment())
        cls.acme = cls.env.start_vantrel("acme", user="ada", extra_args=cls.server_args)
        cls.env.clear_program_files()
        inspector = PageInspector()
        program = cls.start(inspector)
        try:
            window = program.window(timeout=60)
            inspector.wait_for(f"{CHOOSER_READY} && document.activeElement?.id === 'address'", 60, "the chooser")
            cls.env.type_text("acme", window=window)
            inspector.wait_for("document.getElementById('address').value === 'acme'", what="the typed name")
            cls.env.press_keys("Return")
            inspector.wait_for(DASHBOARD_READY, 90, "the signed-in dashboard", url=DASHBOARD)
            cls.env.press_keys("ctrl+q", window=window)
            program.wait_for_exit(30)
        finally:
            program.stop()

    @classmethod
    def start(cls, inspector):
        return cls.env.start_program(path=cls.env.build_dir / E2E_SHELL, inspector=inspector)

    def setUp(self):
        self.log_start = len(self.acme.log_lines())
        self.inspector = PageInspector()
        self.program = self.start(self.inspector)
        self.addCleanup(self.program.stop)
        self.window = self.program.window(timeout=60)
        self.inspector.wait_for(DASHBOARD_READY, 60, "the dashboard", url=DASHBOARD)
        # The program asks to link its computer a moment after the page; the request's panel then
        # moves the chat's buttons down, so they are measured only once it shows.
        self.inspector.wait_for("!document.getElementById('link-request').hidden", 60, "the link request", url=DASHBOARD)

    def requests(self, pattern):
        return [line for line in self.acme.log_lines()[self.log_start:] if re.search(pattern, line)]

    def screen_point(self, button):
        """The button's centre on the screen."""
        x, y = self.inspector.evaluate(BUTTON_CENTRE % button, url=DASHBOARD)
        left, top, _, _ = self.env.window_geometry(self.window)
        return left + x, top + y

    def sampler(self, x, y, milliseconds):
        """Starts sampling one pixel of the screen; the process prints "ms r g b" per change.
        Returns once the first sample is in, so that whatever the test does next comes after it."""
        tool = self.env.build_dir / "tests/e2e/e2e-sample-pixel"
        process = subprocess.Popen([tool, str(x), str(y), str(milliseconds)], env=self.env.env,
                                   stdout=subprocess.PIPE, text=True)
        return process, harness.read_line(process.stdout, 10, "the first sample of the pixel", process)

    @staticmethod
    def samples(sampling):
        process, first = sampling
        output, _ = process.communicate(timeout=30)
        return [(int(ms), (int(r), int(g), int(b)))
                for ms, r, g, b in (line.split() for line in [first, *output.splitlines()])]

    def click(self, x, y):
        self.env.run_x("xdotool", "mousemove", "--sync", str(x), str(y), "click", "1")

    def keep(self, step):
        self.inspector.wait_for_paint(url=DASHBOARD)
        return self.env.keep_screenshot(self.env.drawn_screenshot(f"chat-{self._testMethodName}-{step}.png", self.window,
                                                            colours=20))


class ChatInTheApp(LocalChat):
    def test_open_type_and_hide(self):
        # The chat page asked for its chat-page answer at start, through the bridge, with the
        # dashboard's cookies and the Vantrel's origin: it knows the user.
        self.inspector.wait_for("document.getElementById('user').textContent === 'ada'", 60, "the chat page", url=CHAT)
        harness.wait_until(lambda: self.requests(r"GET /api/chat/page 200"), 10, "the Vantrel's log of the chat page")
        self.assertTrue(self.inspector.evaluate("document.documentElement.inert", url=CHAT))

        # A point of the dashboard away from its panels and its title-bar band.
        left, top, width, height = self.env.window_geometry(self.window)
        probe = (left + width - 30, top + height - 30)
        dashboard_colour = self.samples(self.sampler(*probe, 1))[0][1]
        self.assertFalse(close_to(dashboard_colour, CHAT_COLOUR))

        point = self.screen_point("show-chat")
        sampling = self.sampler(*probe, 3000)
        self.click(*point)
        opening = self.samples(sampling)
        self.assertTrue(close_to(opening[0][1], dashboard_colour), opening)
        self.assertTrue(close_to(opening[-1][1], CHAT_COLOUR), opening)
        self.assertEqual(self.inspector.evaluate("document.getElementById('chat-status').textContent", url=DASHBOARD), "")
        self.keep("open")

        # The keyboard goes to the chat page's input.
        self.inspector.wait_for("document.activeElement?.id === 'message' && !document.documentElement.inert",
                                10, "the focused input", url=CHAT)
        self.env.type_text("hello ada")
        self.inspector.wait_for("document.getElementById('message').value === 'hello ada'", 10, "the typed text", url=CHAT)
        self.keep("typed")

        # The chat covers the dashboard, so its "Hide chat" is clicked from inside its page.
        sampling = self.sampler(*probe, 3000)
        self.inspector.run_later("document.getElementById('hide-chat').click()", url=DASHBOARD)
        hiding = self.samples(sampling)
        self.assertTrue(close_to(hiding[0][1], CHAT_COLOUR), hiding)
        self.assertTrue(close_to(hiding[-1][1], dashboard_colour), hiding)
        # The fades pass through blends of the two colours. The display draws in software and
        # skips frames while the machine is busy, so only some of the blends reach the screen.
        blends = [colour for _, colour in opening + hiding if blend_of(colour, dashboard_colour, CHAT_COLOUR)]
        self.assertTrue(blends, f"no blend on the way in {opening} or out {hiding}")
        self.inspector.wait_for("document.documentElement.inert", 10, "the inert chat root", url=CHAT)
        self.inspector.wait_for("document.hasFocus()", 10, "the focus back on the dashboard", url=DASHBOARD)
        self.keep("hidden")


class ChatOnTheDashboard(LocalChat):
    server_args = ("--no-app-chat",)

    def test_open_chat_says_it_opens_on_the_dashboard(self):
        left, top, width, height = self.env.window_geometry(self.window)
        probe = (left + width - 30, top + height - 30)
        dashboard_colour = self.samples(self.sampler(*probe, 1))[0][1]

        point = self.screen_point("show-chat")
        sampling = self.sampler(*probe, 1500)
        self.click(*point)
        self.inspector.wait_for(f"document.getElementById('chat-status').textContent === {DASHBOARD_TEXT!r}", 10,
                                "the dashboard sentence", url=DASHBOARD)
        seen = self.samples(sampling)
        self.assertTrue(all(close_to(colour, dashboard_colour) for _, colour in seen), seen)
        self.assertTrue(self.requests(r"GET /api/chat/page 404"))
        self.keep("dashboard")


if __name__ == "__main__":
    harness.run_tests()
