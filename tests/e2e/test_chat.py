#!/usr/bin/env python3
"""The chat page in the program, end to end: the real program from the agent bundle (the real
computer service, the test agent in place of the adapters), the real Vantrel server with its
paced replies. Signed in and linked, "Open chat" brings the chat forward with the keys in its
message box; its dashboard link and Escape each put the dashboard back in front; the Vantrel's agent
answers in several steps and its screen shows what it did; a message to this Mac's agent reaches
the test agent in the chosen folder, its reply shows and the thread takes the agent's session as
its id; widening this Mac to "anywhere" asks first, and Escape keeps it as it was.

Run as root (the harness makes namespaces of its own); exits 77, CTest's skip, otherwise.
QUENDERLY_BUILD_DIR names the build folder (default: build).
"""

import json
import re
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from test_computer import AGENT_BUNDLE_PROGRAM  # noqa: E402
from test_link import LinkSteps  # noqa: E402

DASHBOARD = "^https://"
CHAT = "^quenderly-chat://"
# Long enough that the Vantrel's reply comes in many pieces, a few words each, and streams for a
# few seconds: the sanitizer build's page on a loaded machine takes a while to show a new thread.
VANTREL_MESSAGE = ("Please read this whole message and tell me how many words it has, since the "
                   "count is all I need from you today and nothing more than that, thank you kindly. " * 3).strip()
LOCAL_PROMPT = "echo hello from the chat"
KEPT = "Kept as it was on this Mac."


def query(selector):
    return f"document.querySelector({json.dumps(selector)})"


class ChatPage(LinkSteps, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = cls.enterClassContext(harness.Environment())
        cls.acme = cls.env.start_vantrel("acme", user="ada")
        cls.install_fake_claude(cls.env)
        (cls.env.home / "project").mkdir()

    def setUp(self):
        self.write_login_profile()
        self.start_first_launch(AGENT_BUNDLE_PROGRAM)

    def chat(self, expression, timeout=30, what=None):
        return self.inspector.wait_for(expression, timeout, what, url=CHAT)

    def pick_agent(self, name):
        """Opens a new chat with the agent named `name` from the sidebar."""
        button = (f"[...document.querySelectorAll('.sidebar .agent-name')]"
                  f".find((b) => b.firstChild?.textContent === {json.dumps(name)})")
        self.chat(f"!!{button}", 60, f"{name} in the sidebar")
        self.inspector.run_as_user(f"{button}.click()", url=CHAT)
        self.chat(f"{query('.timeline .empty')}?.textContent === {json.dumps(f'A new chat with {name}.')}", 30,
                  f"a new chat with {name}")

    def type_into(self, selector, text):
        """Focuses a field of the chat page and types over what it holds, as the user does."""
        self.inspector.run_as_user(f"{query(selector)}.focus(), {query(selector)}.select()", url=CHAT)
        self.chat(f"document.activeElement === {query(selector)}", what=f"the focus in {selector}")
        self.env.type_text(text, window=self.window)
        self.chat(f"{query(selector)}.value === {json.dumps(text)}", what=f"the text in {selector}")

    def toggle_panel(self, name):
        """Presses the title bar's button that shows or hides a panel."""
        button = f"[...document.querySelectorAll('.titlebar button')].find((b) => b.textContent === {json.dumps(name)})"
        self.chat(f"!!{button}", 30, f"the {name} button")
        self.inspector.run_as_user(f"{button}.click()", url=CHAT)

    def keep_chat(self, step):
        self.inspector.wait_for_paint(url=CHAT)
        return self.keep(step)

    def open_chat(self):
        """Presses the dashboard's "Open chat" and waits for the chat in front with the keyboard."""
        self.inspector.run_as_user("document.getElementById('show-chat').click()", url=DASHBOARD)
        self.chat("!document.documentElement.inert && document.hasFocus()", 30, "the chat in front")

    def assert_dashboard_in_front(self, step):
        """The dashboard loaded again, in front with the keyboard, and the chat behind it."""
        self.inspector.wait_for("document.readyState === 'complete' && document.hasFocus() && "
                                "document.getElementById('user')?.textContent === 'ada'", 30,
                                "the dashboard in front", url=DASHBOARD)
        self.chat("document.documentElement.inert && !document.hasFocus()", 30, "the chat behind the dashboard")
        self.inspector.wait_for_paint(url=DASHBOARD)
        self.keep(step)

    def test_open_answer_screen_local_agent_and_wider_access(self):
        self.sign_in_from_chooser(self.acme)
        link = self.approve(self.acme, self.shown_code(self.acme))
        computer_id = link["computer_id"]

        # "Open chat" on the dashboard brings the chat forward and gives its message box the
        # keyboard: what the user types at once is there.
        self.chat("document.documentElement.inert", 60, "the chat page behind the dashboard")
        self.open_chat()
        self.chat(f"{query('.titlebar .user')}?.textContent === 'ada'", 60, "the chat with ada's page data")
        self.env.type_text("first keys", window=self.window)
        self.chat(f"document.activeElement?.id === 'message' && {query('#message')}.value === 'first keys'", 10,
                  "the first keys in the message box")
        self.keep_chat("1-open")

        # The header's link names the Vantrel and leads back to the dashboard; so does Escape.
        link = query(".titlebar a.dashboard")
        self.assertEqual(self.inspector.evaluate(f"{link}.getAttribute('href')", url=CHAT), "/")
        self.assertIn("acme", self.inspector.evaluate(f"{link}.textContent", url=CHAT))
        x, y = self.inspector.evaluate(f"(() => {{ const r = {link}.getBoundingClientRect(); "
                                       f"return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)]; }})()",
                                       url=CHAT)
        left, top, _, _ = self.env.window_geometry(self.window)
        self.env.run_x("xdotool", "mousemove", "--sync", str(left + x), str(top + y), "click", "1")
        self.assert_dashboard_in_front("1-back-by-link")
        self.open_chat()
        self.chat(f"document.activeElement?.id === 'message' && {query('#message')}.value === 'first keys'", 10,
                  "the message box as it was left")
        self.env.press_keys("Escape", window=self.window)
        self.assert_dashboard_in_front("1-back-by-escape")
        self.open_chat()

        # The Vantrel's agent, with its screen open: the screen socket connects, and the reply
        # grows on the page in several steps before it completes.
        self.pick_agent("Scribe")
        self.toggle_panel("Screen")
        screen_state = f"({query('.screen p')}?.textContent ?? '')"
        self.chat(f"!!{query('.screen-lines')} && {screen_state} === ''", 30, "the screen socket open")
        self.inspector.evaluate(
            "window.e2eSteps = [], new MutationObserver(() => {"
            " const reply = document.querySelector('.timeline article.message.assistant');"
            " const text = reply?.textContent ?? '';"
            " if (text && window.e2eSteps.at(-1)?.text !== text)"
            "  window.e2eSteps.push({ text, streaming: reply.classList.contains('streaming') });"
            " }).observe(document.body, { subtree: true, childList: true, characterData: true }), true", url=CHAT)
        self.type_into("#message", VANTREL_MESSAGE)
        self.env.press_keys("Return", window=self.window)
        final = self.chat(f"{query('.timeline article.message.assistant.completed')}?.textContent", 60,
                          "Scribe's reply to complete")
        self.assertIn("Scribe read 93 words.", final)
        self.assertIn("thank you kindly", final)
        steps = self.inspector.evaluate("window.e2eSteps", url=CHAT)
        growing = [step["text"] for step in steps if step["streaming"] and step["text"] != final]
        self.assertGreaterEqual(len(growing), 2, steps)
        self.assertTrue(all(len(text) < len(final) for text in growing), steps)

        # The screen's new lines came one by one while it was open; opened again, the whole
        # screen comes at once.
        for again in (False, True):
            if again:
                self.toggle_panel("Screen")
                self.chat(f"!{query('.screen')}", 30, "the screen closed")
                self.toggle_panel("Screen")
            lines = self.chat(f"{query('.screen-lines')}?.textContent.includes('Answered in') && {screen_state} === '' && "
                              f"{query('.screen-lines')}.textContent.split('\\n')", 30, "the screen's lines")
            self.assertEqual(len(lines), 2, lines)
            self.assertRegex(lines[0], r'^\d\d:\d\d:\d\d Reading a message in ".+"$')
            self.assertRegex(lines[1], r'^\d\d:\d\d:\d\d Answered in ".+"$')
        self.keep_chat("2-screen")

        # This Mac's agent: the message runs in the chosen folder, the reply shows, and the thread
        # takes the session the agent made as its id.
        self.pick_agent("Claude Code")
        self.type_into("input[aria-label=Folder]", "~/project")
        self.type_into("#message", LOCAL_PROMPT)
        self.env.press_keys("Return", window=self.window)
        self.chat(f"{query('.timeline article.message.assistant')}?.textContent.trim() === 'hello from the chat'", 90,
                  "the test agent's reply")
        agent = f"claude-code-{computer_id}"
        thread = self.chat(f"new URLSearchParams(location.search).get('thread')?.match(/^here:.*:(?!new-)[^:]+$/) && "
                           f"new URLSearchParams(location.search).get('thread')", 60, "the thread's lasting id")
        self.assertTrue(thread.startswith(f"here:{agent}:"), thread)
        session = thread[len(f"here:{agent}:"):]
        state, sessions = self.inspector.invoke("computer_call", {"engine": "claude-code", "method": "GET",
                                                                  "path": "/v1/native-sessions", "query": "since=0",
                                                                  "body": None}, url=CHAT)
        self.assertEqual(state, "ok", sessions)
        record = next((entry for entry in sessions["body"]["sessions"] if entry["id"] == session), None)
        self.assertIsNotNone(record, sessions)
        self.assertEqual(record["title"], LOCAL_PROMPT)
        self.assertEqual(record["cwd"], str(self.env.home / "project"))
        self.keep_chat("3-local")

        # Wider access from this Mac's chat asks; Escape keeps it as it was.
        self.toggle_panel("This computer")
        access = query(".panel select")
        self.chat(f"{access}?.value === 'local'", 30, "this Mac's access in the panel")
        self.keep_chat("4-computer")
        self.inspector.run_as_user(f"{access}.value = 'anywhere', "
                                   f"{access}.dispatchEvent(new Event('change', {{ bubbles: true }}))", url=CHAT)
        alert = self.answerable_alert()
        self.env.keep_screenshot(self.env.drawn_screenshot("test_chat-5-wider.png", alert, band=0, colours=20))
        self.env.press_keys("Escape", window=alert)
        self.chat(f"{query('.panel .error')}?.textContent === {json.dumps(KEPT)}", 30, "the kept answer")
        self.assertEqual(self.inspector.evaluate(f"{access}.value", url=CHAT), "local")
        self.assertEqual(self.stored_link(self.acme)["access"], "local")
        harness.wait_until(lambda: self.env.find_windows(pid=self.program.pid) == [self.window], 30, "the alert to close")


if __name__ == "__main__":
    harness.run_tests()
