#!/usr/bin/env python3
"""The computer link, end to end: the real program from a bundle whose computer service is the
stand-in (tests/support/stand_in_service.mjs), the real Vantrel servers, the browser sign-in with
the device key, and a fake `claude` on the login shell's PATH. The user code shows on the
dashboard, Approve links this computer and the service reads its configuration; a Vantrel that
refuses the link gets a new code; opening another Vantrel stops the service before that one is
asked for a link; Quit waits for a service that ignores the end of its input, and its group goes
with it.

The stand-in takes its orders from its environment, which is the login shell's: the test writes
them into the temporary HOME's .profile before the visit whose service should follow them.

Run as root (the harness makes namespaces of its own); exits 77, CTest's skip, otherwise.
QUENDERLY_BUILD_DIR names the build folder (default: build).
"""

import contextlib
import json
import os
import re
import shlex
import signal
import sys
import time
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import dialogs  # noqa: E402
import harness  # noqa: E402
from inspector import PageInspector  # noqa: E402

BUNDLE_PROGRAM = "tests/stand-in-bundle/quenderly-shell"
CHOOSER_READY = "document.readyState === 'complete' && !document.getElementById('choose').hidden"
DASHBOARD_READY = "document.readyState === 'complete' && document.getElementById('user')?.textContent === 'ada'"
# The code the shell put on the page, once the dashboard's request panel shows that same code.
SHOWN_CODE = """(() => { const code = document.documentElement.getAttribute('data-desktop-computer-request');
    const panel = document.getElementById('link-request');
    return code !== null && !panel.hidden && document.getElementById('link-code').textContent === code && code; })()"""
NO_CODE = "!document.documentElement.hasAttribute('data-desktop-computer-request')"
LINK_REQUEST = r"vantrel-server: POST /api/v1/auth/device 200$"
# What the fake claude answers to --version, and the version the shell takes from it.
CLAUDE_ANSWER = "2.1.0 (Claude Code)"
CLAUDE_VERSION = "2.1.0"
SANITIZER_REPORT = r"ERROR: AddressSanitizer|ERROR: LeakSanitizer|runtime error:"
# The shell kills a service that has not ended 5 s after its input closed.
SERVICE_GRACE_SECONDS = 5


def vantrel_rows(vantrel, query, parameters=()):
    return harness.read_sqlite(vantrel.data_dir / "vantrel.db", query, parameters)


def group_members(group):
    """The live processes of a process group; zombies count as gone."""
    members = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        with contextlib.suppress(OSError, IndexError, ValueError):
            fields = (entry / "stat").read_text().rsplit(")", 1)[1].split()
            if int(fields[2]) == group and fields[0] != "Z":
                members.append(int(entry.name))
    return members


def alive(pid):
    with contextlib.suppress(OSError, IndexError):
        return (Path("/proc") / str(pid) / "stat").read_text().rsplit(")", 1)[1].split()[0] != "Z"
    return False


class StandIn:
    """One run of the stand-in service, as its log tells it."""

    def __init__(self, pid):
        self.pid = pid
        self.read = []  # the lines it read, parsed
        self.ended_input = False
        self.grandchild = None


class LinkSteps:
    """What a test of the computer link does as its user would: sign in from the chooser, see the
    code, approve it. Mixed into a unittest.TestCase with self.env (an Environment whose HOME has
    the fake claude: install_fake_claude), self.acme and self.other."""

    @staticmethod
    def install_fake_claude(env):
        tools = env.home / "bin"
        tools.mkdir()
        claude = tools / "claude"
        claude.write_text(f'#!/bin/sh\n[ "$1" = --version ] && echo {shlex.quote(CLAUDE_ANSWER)}\nexit 0\n')
        claude.chmod(0o755)

    def start_first_launch(self, program, env=None):
        """Starts the program (a path below the build folder) as on a first launch: no cookies, no
        device key, no link; bash is the login shell."""
        self.env.clear_program_files()
        self.inspector = PageInspector()
        self.program = self.env.start_program(path=self.env.build_dir / program, inspector=self.inspector,
                                              env={"SHELL": "/bin/bash", **(env or {})})
        self.addCleanup(self.assert_no_sanitizer_report)  # runs after the stop below
        self.addCleanup(self.program.stop)
        self.window = self.program.window(timeout=60)

    def write_login_profile(self, **variables):
        """The login shell's start-up file: the fake claude first on PATH, then the variables."""
        lines = ['PATH="$HOME/bin:$PATH"', "export PATH"]
        lines += [f"export {name}={shlex.quote(value)}" for name, value in variables.items()]
        (self.env.home / ".profile").write_text("\n".join(lines) + "\n")

    # The program and the pages.

    def assert_no_sanitizer_report(self):
        reports = [line for line in self.program.stderr_lines() if re.search(SANITIZER_REPORT, line)]
        self.assertEqual(reports, [], "\n".join(self.program.stderr_lines()[-40:]))

    def keep(self, step):
        self.inspector.wait_for_paint()
        name = f"{Path(sys.argv[0]).stem}-{self._testMethodName}-{step}.png"
        return self.env.keep_screenshot(self.env.drawn_screenshot(name, self.window))

    def alert_window(self):
        """The one window the program shows beside its main window: an alert, once it shows."""
        def shown():
            return [window for window in self.env.find_windows(pid=self.program.pid) if window != self.window]
        windows = harness.wait_until(shown, 30, "an alert window")
        self.assertEqual(len(windows), 1, windows)
        return windows[0]

    def answerable_alert(self):
        """The alert window, once it takes answers."""
        window = self.alert_window()
        dialogs.wait_out_answer_delay()
        return window

    def sign_in_from_chooser(self, vantrel):
        """Opens the Vantrel from the chooser; the scripted browser signs in there with the device
        key, and the signed-in dashboard loads."""
        # The keys go to the page once it knows it has the focus, not only its field.
        self.env.focus(self.window)
        self.inspector.wait_for(f"{CHOOSER_READY} && document.activeElement?.id === 'address' && document.hasFocus()",
                                60, "the chooser with the focus")
        self.env.type_text(vantrel.label)
        try:
            self.inspector.wait_for(f"document.getElementById('address').value === {json.dumps(vantrel.label)}",
                                    what="the typed name")
        except TimeoutError as error:
            field = self.inspector.evaluate("[document.getElementById('address').value, document.hasFocus()]")
            raise TimeoutError(f"{error}; the field holds {field[0]!r}, the page has the focus: {field[1]}") from None
        self.env.press_keys("Return")
        self.inspector.wait_for(f"location.origin === {json.dumps(vantrel.origin)} && {DASHBOARD_READY}", 90,
                                f"{vantrel.label}'s signed-in dashboard")

    def shown_code(self, vantrel, other_than=None):
        condition = SHOWN_CODE if other_than is None else f"({SHOWN_CODE}) !== {json.dumps(other_than)} && {SHOWN_CODE}"
        return self.inspector.wait_for(f"location.origin === {json.dumps(vantrel.origin)} && {condition}", 60,
                                       f"a new user code on {vantrel.label}'s dashboard")

    def approve(self, vantrel, code):
        """Presses Approve on the code (the one the Vantrel itself waits with); returns the stored
        link once it is there and the code is off the page."""
        waiting = vantrel_rows(vantrel, "SELECT COUNT(*) FROM device_requests WHERE user_code = ?", (code,))
        self.assertEqual(waiting, [(1,)], f"{vantrel.label} has no request with the code {code!r}")
        log_start = len(vantrel.log_lines())
        self.inspector.run_as_user("document.getElementById('approve').click()")
        vantrel.wait_for_log(r"vantrel-server: POST /api/v1/auth/device/decision 200$", start=log_start)
        self.program.wait_for_file(self.store, 30, lambda path: self.stored_link(vantrel))
        self.inspector.wait_for(NO_CODE, 30, "the code to leave the page")
        return self.stored_link(vantrel)

    @property
    def store(self):
        return self.env.program_config / "computers.json"

    def stored_link(self, vantrel):
        with contextlib.suppress(OSError, ValueError):
            return json.loads(self.store.read_text()).get(vantrel.url("/"))
        return None

    def device_key(self):
        sessions = vantrel_rows(self.acme, "SELECT device_key FROM sessions")
        keys = {key for key, in sessions if key}
        self.assertEqual(len(keys), 1, sessions)
        return keys.pop()


class ComputerLink(LinkSteps, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = cls.enterClassContext(harness.Environment())
        cls.acme = cls.env.start_vantrel("acme", user="ada")
        cls.other = cls.env.start_vantrel("other", user="ada")
        cls.install_fake_claude(cls.env)
        cls.fifo = cls.env.root / "stand-in.fifo"
        os.mkfifo(cls.fifo)

    def setUp(self):
        self.log = self.env.root / f"stand-in-{self._testMethodName}.log"
        self.log.touch()
        self.addCleanup(self.kill_stand_ins)
        self.login_profile()
        self.start_first_launch(BUNDLE_PROGRAM)

    # The stand-in.

    def login_profile(self, **orders):
        """The stand-in's log and FIFO, and orders such as STAND_IN_IGNORE_END="1" for the
        services started from now on, in the login environment."""
        self.write_login_profile(STAND_IN_LOG=str(self.log), STAND_IN_FIFO=str(self.fifo), **orders)

    def stand_ins(self):
        """Every run of the stand-in so far, in order: the shell runs one at a time, so each
        "started" line opens the record of the next one."""
        runs = []
        for line in self.log.read_text().splitlines():
            word, _, rest = line.partition(" ")
            if word == "started":
                runs.append(StandIn(int(rest)))
            elif word == "read":
                runs[-1].read.append(json.loads(rest))
            elif word == "grandchild":
                runs[-1].grandchild = int(rest)
            elif line == "end of input":
                runs[-1].ended_input = True
        return runs

    def link_and_serve(self, vantrel):
        """Signs in at the Vantrel, approves the code and returns (the stored link, the stand-in
        run that serves it)."""
        before = len(self.stand_ins())
        self.sign_in_from_chooser(vantrel)
        code = self.shown_code(vantrel)
        link = self.approve(vantrel, code)
        run = self.wait_for_stand_in(before + 1, "its configuration", lambda run: run.read)
        return link, run

    def wait_for_stand_in(self, number, what, check, timeout=60):
        """The stand-in's run `number` (from 1) once check(run) holds."""
        def found():
            runs = self.stand_ins()
            return len(runs) >= number and check(runs[number - 1]) and runs[number - 1]
        try:
            return harness.wait_until(found, timeout, f"stand-in run {number}: {what}")
        except TimeoutError as error:
            raise TimeoutError(f"{error}; its log:\n{harness.tail(self.log)}\nthe program's stderr:\n"
                               f"{harness.tail(self.program.stderr_file)}") from None

    def send_from_service(self, message):
        with open(self.fifo, "w") as fifo:
            fifo.write(json.dumps(message) + "\n")

    def kill_stand_ins(self):
        # A failed test may leave a service behind: it runs in a process group of its own.
        for run in self.stand_ins():
            with contextlib.suppress(ProcessLookupError):
                os.killpg(run.pid, signal.SIGKILL)

    # The tests.

    def test_approve_links_and_serves_refused_asks_again_another_vantrel_stops_the_service_first(self):
        self.sign_in_from_chooser(self.acme)
        code = self.shown_code(self.acme)
        self.assertRegex(code, r"^\S+$")
        self.keep("1-code")
        # Nothing runs until this computer is linked.
        self.assertEqual(self.stand_ins(), [])

        link = self.approve(self.acme, code)
        computers = vantrel_rows(self.acme, "SELECT id, public_key, os FROM computers")
        self.assertEqual(len(computers), 1, computers)
        computer_id, public_key, os_name = computers[0]
        self.assertEqual(public_key, self.device_key())
        os_release = Path("/etc/os-release").read_text()
        self.assertIn(f'PRETTY_NAME="{os_name}"', os_release)
        self.assertEqual(link, {
            "access": "local", "all_listed": True, "computer_id": computer_id, "terminal_sessions": True,
            # The Vantrel lets the installed agents take messages: the fake claude only.
            "connected": {"claude-code": True, "codex": False, "gemini-cli": False, "opencode": False, "pi": False,
                          "hermes": False, "openclaw": False},
        })
        # The dashboard lists it once the code is gone.
        listed = f"document.querySelector('#computers li[data-computer-id={json.dumps(computer_id)}]') !== null"
        self.inspector.wait_for(listed, 30, "the computer on the dashboard")
        self.keep("2-linked")

        first = self.wait_for_stand_in(1, "its configuration", lambda run: run.read)
        config = first.read[0]
        self.assertEqual((config["t"], config["api"], config["computer_id"], config["public_key"], config["access"]),
                         ("config", self.acme.origin, computer_id, public_key, "local"))
        self.assertEqual(config["data_dir"], str(self.env.program_config / "computers"))
        claude = next(entry for entry in config["harnesses"] if entry["harness"] == "claude-code")
        self.assertEqual((claude["installed"], claude["connected"], claude["path"], claude["version"]),
                         (True, True, str(self.env.home / "bin/claude"), CLAUDE_VERSION))
        self.assertEqual(len(first.read), 1, first.read)

        # The services started from now on stay after their input ends, so that a service the
        # shell did not wait for would still be there when the next Vantrel is asked.
        self.login_profile(STAND_IN_IGNORE_END="1")
        requests_before = len([line for line in self.acme.log_lines() if re.search(LINK_REQUEST, line)])
        self.send_from_service({"t": "link", "state": "refused"})
        self.program.wait_for_stderr(
            rf"^quenderly-shell: {re.escape(self.acme.url('/'))} refused this Mac's link; linking it again$")
        # The link is forgotten, the service told to end, and a new request made.
        harness.wait_until(lambda: self.stored_link(self.acme) is None, 10, "the link to leave computers.json")
        self.wait_for_stand_in(1, "the end of its input", lambda run: run.ended_input)
        again = self.shown_code(self.acme, other_than=code)
        requests = [line for line in self.acme.log_lines() if re.search(LINK_REQUEST, line)]
        self.assertEqual(len(requests), requests_before + 1)
        harness.wait_until(lambda: not alive(first.pid), 10, "the first stand-in to be gone")
        self.keep("3-code-again")

        relinked = self.approve(self.acme, again)
        second = self.wait_for_stand_in(2, "its configuration", lambda run: run.read)
        self.assertEqual(second.read[0]["computer_id"], relinked["computer_id"])

        # Another Vantrel: the start screen alone leaves the service running; the other
        # dashboard's visit stops it (5 s, as it ignores its input's end) before asking there.
        self.env.press_keys("ctrl+shift+o", window=self.window)
        other_log_start = len(self.other.log_lines())
        self.sign_in_from_chooser(self.other)
        self.other.wait_for_log(LINK_REQUEST, timeout=60, start=other_log_start)
        self.assertFalse(alive(second.pid), "the other Vantrel was asked for a link while the service still ran")
        runs = self.stand_ins()
        self.assertTrue(runs[1].ended_input)
        self.assertEqual(len(runs), 2, "a service started for a Vantrel that is not linked")
        self.shown_code(self.other)
        self.keep("4-other")

    def test_quit_waits_for_a_service_ignoring_its_input_and_ends_its_group(self):
        self.login_profile(STAND_IN_IGNORE_END="1", STAND_IN_GRANDCHILD="1")
        _, run = self.link_and_serve(self.acme)
        run = self.wait_for_stand_in(1, "its grandchild", lambda run: run.grandchild)
        self.assertTrue(alive(run.grandchild))
        self.assertEqual(group_members(run.pid), sorted([run.pid, run.grandchild]))

        quit_at = time.monotonic()
        self.env.press_keys("ctrl+q", window=self.window)
        status = self.program.wait_for_exit(30)
        took = time.monotonic() - quit_at
        self.assertEqual(status, 0, harness.tail(self.program.stderr_file))
        self.assertTrue(self.stand_ins()[0].ended_input)
        self.assertGreaterEqual(took, SERVICE_GRACE_SECONDS - 0.5)
        # Beyond that, the window and WebKit close; a loaded machine takes its time.
        self.assertLess(took, (SERVICE_GRACE_SECONDS + 15) * harness.TIME_SCALE)
        self.assertEqual(group_members(run.pid), [])


if __name__ == "__main__":
    harness.run_tests()
