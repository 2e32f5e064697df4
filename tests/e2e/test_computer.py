#!/usr/bin/env python3
"""The computer service, end to end: the real program from the agent bundle (the real service and
runner, the test agent in place of the adapters), the real Vantrel servers, a fake `claude` on the
login shell's PATH, and the test bus's notification log. Linked, the computer shows online on the
dashboard; widened there to "anywhere" by a page that types through the consent dialog, which the
keys do not answer, and allowed with a click after its delay, a run from the dashboard
answers in ~/project and the notice says who started it; narrowed to "local", a remote run is
refused; another Vantrel ends the service, its runner and the agent; Remove asks for a new code;
Quit exits once the service has ended.

Run as root (the harness makes namespaces of its own); exits 77, CTest's skip, otherwise.
QUENDERLY_BUILD_DIR names the build folder (default: build).
"""

import contextlib
import json
import re
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import dialogs  # noqa: E402
import harness  # noqa: E402
from test_link import LINK_REQUEST, LinkSteps, group_members  # noqa: E402

AGENT_BUNDLE_PROGRAM = "tests/agent-bundle/quenderly-shell"
SERVICE_SCRIPT = "/computer/service/src/main.mjs"


def byid(element):
    return f"document.getElementById({json.dumps(element)})"


class ComputerService(LinkSteps, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = cls.enterClassContext(harness.Environment())
        cls.notifications = cls.env.log_notifications()
        cls.acme = cls.env.start_vantrel("acme", user="ada")
        cls.other = cls.env.start_vantrel("other", user="ada")
        cls.install_fake_claude(cls.env)
        (cls.env.home / "project").mkdir()

    def setUp(self):
        self.write_login_profile()
        self.start_first_launch(AGENT_BUNDLE_PROGRAM)

    def service_pid(self):
        """The program's computer service, once it runs."""
        def found():
            for entry in Path("/proc").iterdir():
                if not entry.name.isdigit():
                    continue
                with contextlib.suppress(OSError, IndexError, ValueError):
                    parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
                    arguments = (entry / "cmdline").read_bytes().split(b"\0")
                    if parent == self.program.pid and arguments[1].decode().endswith(SERVICE_SCRIPT):
                        return int(entry.name)
            return None
        return harness.wait_until(found, 60, "the computer service")

    def online(self, computer_id):
        # The dashboard reloads its list every 5 seconds.
        self.inspector.wait_for(f"document.querySelector('#computers li[data-computer-id={json.dumps(computer_id)}]')"
                                "?.dataset.online === 'true'", 60, "the computer online on the dashboard")

    def save_access(self, access):
        self.inspector.evaluate(f"{byid('settings-access')}.value = {json.dumps(access)}")
        self.inspector.run_as_user(f"{byid('settings-save')}.click()")
        self.inspector.wait_for(f"{byid('settings-status')}.className === 'status ok'", 30, "the settings sent")

    def run_from_dashboard(self, prompt, folder="~/project"):
        """Starts a run of claude-code from the dashboard's form; its status once it has one
        that does not change any more."""
        form = (f"{byid('run-agent')}.value = 'claude-code', {byid('run-folder')}.value = {json.dumps(folder)}, "
                f"{byid('run-prompt')}.value = {json.dumps(prompt)}, {byid('run-mode')}.value = '', true")
        self.inspector.wait_for(f"[...{byid('run-agent')}.options].some((o) => o.value === 'claude-code') && ({form})",
                                30, "claude-code among the run form's agents")
        self.inspector.run_as_user(f"{byid('run-start')}.click()")
        status = f"{byid('run-status')}.dataset.status"
        ended = f"['completed', 'refused', 'failed', 'cancelled'].includes({status}) && {status}"
        return self.inspector.wait_for(ended, 90, "the run to end")

    def test_link_widen_run_narrow_switch_remove_quit(self):
        self.sign_in_from_chooser(self.acme)
        link = self.approve(self.acme, self.shown_code(self.acme))
        computer_id = link["computer_id"]
        service = self.service_pid()
        self.online(computer_id)
        self.keep("1-online")

        # A hostile dashboard asks for "anywhere" on the first key typed into its own prompt; the
        # keys typed on land on the question as it comes up, and answer nothing.
        self.inspector.evaluate(
            f"{byid('run-prompt')}.addEventListener('keydown', () => {{ {byid('settings-access')}.value = 'anywhere'; "
            f"{byid('settings-save')}.click(); }}, {{ once: true }}), {byid('run-prompt')}.focus(), true")
        self.env.type_text("h", window=self.window)
        dialog = self.alert_window()
        self.env.press_keys("e", "space", "Return", "space", "Escape", window=dialog)
        self.env.keep_screenshot(self.env.screenshot("test_computer-2-consent.png"))
        dialogs.wait_out_answer_delay()
        self.assertIn(dialog, self.env.find_windows(pid=self.program.pid), "the question still open")
        self.assertEqual(self.stored_link(self.acme)["access"], "local")

        # Read and chosen with a click on "Allow", the first of the two buttons along its foot.
        _, _, width, height = self.env.window_geometry(dialog)
        self.env.run_x("xdotool", "mousemove", "--window", dialog, str(width // 4), str(height - 20), "click", "1")
        harness.wait_until(lambda: self.stored_link(self.acme)["access"] == "anywhere", 30, "access anywhere stored")

        status = self.run_from_dashboard("echo hello")
        transcript = self.inspector.evaluate(f"{byid('run-transcript')}.textContent")
        self.assertEqual(status, "completed", transcript)
        self.assertIn("hello", transcript)
        notice = self.notifications.wait_for(r"^Claude Code started in ~/project$")
        self.assertEqual(notice["body"], f"Its own settings · from another device, through {self.acme.host}")
        self.keep("3-ran")
        members = group_members(service)
        self.assertGreaterEqual(len(members), 3, "the service, its runner and the agent")

        # Narrower access needs no question; the service refuses what it no longer allows.
        self.save_access("local")
        harness.wait_until(lambda: self.stored_link(self.acme)["access"] == "local", 30, "access local stored")
        self.inspector.wait_for(f"{byid('computer-state')}.textContent.includes('agents take work: local')", 30,
                                "the computer's state at local")
        self.assertEqual(self.run_from_dashboard("echo again"), "refused")
        self.assertEqual(len(self.notifications.records()), 1, self.notifications.records())

        # Another Vantrel: the service, its runner and the agent end before that one is asked.
        self.env.press_keys("ctrl+shift+o", window=self.window)
        other_log_start = len(self.other.log_lines())
        self.sign_in_from_chooser(self.other)
        self.other.wait_for_log(LINK_REQUEST, timeout=60, start=other_log_start)
        self.assertEqual(group_members(service), [], f"left of {members}")

        # Back at acme the service starts again; Remove there asks for a new code.
        self.env.press_keys("ctrl+shift+o", window=self.window)
        self.sign_in_from_chooser(self.acme)
        service = self.service_pid()
        self.online(computer_id)
        self.inspector.wait_for(f"!{byid('computer')}.hidden", 30, "the computer's panel")
        self.inspector.run_as_user(f"{byid('computer-remove')}.click()")
        self.program.wait_for_stderr(
            rf"^quenderly-shell: {re.escape(self.acme.url('/'))} refused this Mac's link; linking it again$",
            timeout=60)
        self.shown_code(self.acme)
        self.assertIsNone(self.stored_link(self.acme))
        self.keep("4-removed")

        self.env.press_keys("ctrl+q", window=self.window)
        self.assertEqual(self.program.wait_for_exit(30), 0)
        self.assertEqual(group_members(service), [])


if __name__ == "__main__":
    harness.run_tests()
