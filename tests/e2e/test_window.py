#!/usr/bin/env python3
"""The program and its main window, end to end: the real program under Xvfb on a fresh HOME,
its pages read and driven through WebKit's remote inspector.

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
from inspector import PageInspector  # noqa: E402

START_PAGE = f"{harness.APP_CONFIG['appScheme']}://localhost/index.html"
FIND_VANTREL = f"https://app{harness.APP_CONFIG['serviceDomains'][0]}/"
CHOOSER_READY = "document.readyState === 'complete' && !document.getElementById('choose').hidden"


class MainWindow(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = cls.enterClassContext(harness.Environment())
        cls.acme = cls.env.start_vantrel("acme", user="ada")

    def setUp(self):
        self.env.clear_program_files()
        self.env.set_browser_mode("log-only")
        self.inspector = PageInspector()
        self.program = self.env.start_program(inspector=self.inspector)
        self.addCleanup(self.program.stop)
        self.window = self.program.window(timeout=60)

    def screenshot(self, step):
        self.inspector.wait_for_paint()
        return self.env.keep_screenshot(
            self.env.drawn_screenshot(f"window-{self._testMethodName}-{step}.png", self.window))

    def page(self, expression, url=None):
        return self.inspector.evaluate(expression, url=url)

    def wait_for_chooser(self):
        self.inspector.wait_for(CHOOSER_READY, 60, "the start screen's chooser")

    def test_first_launch_shows_the_start_screen(self):
        self.wait_for_chooser()
        self.assertEqual(self.page("location.href"), START_PAGE)
        self.assertEqual(self.env.window_name(self.window), "Quenderly")
        self.assertEqual(self.page("[innerWidth, innerHeight]"), [1280, 820])
        # The shell's marks are on the page: the title-bar band, its height, the inset for the
        # window buttons and the zoom, as the page's style sheet reads them.
        marks = self.page("""(() => { const root = document.documentElement, style = getComputedStyle(root);
            return [root.hasAttribute('data-desktop-app'), root.hasAttribute('data-desktop-titlebar'),
                    ...['--desktop-titlebar-height', '--desktop-titlebar-inset', '--desktop-zoom']
                        .map((name) => style.getPropertyValue(name).trim())]; })()""")
        self.assertEqual(marks, [True, True, "60px", "92px", "1"])
        self.assertTrue(self.page("document.activeElement.id === 'address' && document.getElementById('back').hidden"))

        self.screenshot("start")

    def launch_again(self):
        """A second launch hands over to the running program and ends with status 0."""
        second = self.env.start_program()
        self.assertEqual(second.wait_for_exit(60), 0, "\n".join(second.stderr_lines()))

    def test_closing_hides_the_window_and_a_second_launch_shows_it_again(self):
        self.wait_for_chooser()
        self.env.type_text("acme", window=self.window)
        self.inspector.wait_for("document.getElementById('address').value === 'acme'", what="the typed address")
        self.page("window.e2eMarker = 'same page'")
        # While the window shows, a second launch changes nothing: no other window, same page.
        self.launch_again()
        self.assertEqual(self.env.find_windows(pid=self.program.pid), [self.window])

        closes = [
            ("the window manager's close", lambda: self.env.close_window(self.window)),
            ("Close Window (ctrl+w)", lambda: self.env.press_keys("ctrl+w", window=self.window)),
        ]
        for name, close in closes:
            with self.subTest(name):
                close()
                harness.wait_until(lambda: self.window not in self.env.find_windows(pid=self.program.pid), 30,
                                   "the main window to hide")
                self.assertIsNone(self.program.process.poll(), "closing the main window ended the program")

                # The running program shows its main window again, with the page as it was.
                self.launch_again()
                self.assertEqual(self.program.window(timeout=30), self.window)
                self.assertEqual(self.page("[window.e2eMarker, document.getElementById('address').value]"),
                                 ["same page", "acme"])
                self.assertIsNone(self.program.process.poll())
        self.screenshot("reopened")

    def test_ctrl_q_quits_with_status_0(self):
        self.wait_for_chooser()
        self.env.press_keys("ctrl+q", window=self.window)
        self.assertEqual(self.program.wait_for_exit(30), 0, "\n".join(self.program.stderr_lines()))
        self.assertEqual(self.env.find_windows(pid=self.program.pid), [])

    def test_start_state_tells_the_page_the_last_vantrel(self):
        # The start screen asks start_state as it loads; "last" decides whether it offers Back.
        last_origin = self.env.program_config / "last-origin"
        cases = [
            ("no file", None, None),
            ("a dashboard origin and a line end", f"{self.acme.origin}\n", f"{self.acme.origin}/"),
            ("a dashboard page", f"{self.acme.origin}/some/page?q=1", f"{self.acme.origin}/some/page?q=1"),
            ("a page of another site", "https://www.example.com/", None),
            ("not a URL", "web.acme.quenderly.space", None),
        ]
        self.wait_for_chooser()
        for number, (name, content, last) in enumerate(cases, 1):
            with self.subTest(name):
                if content is None:
                    last_origin.unlink(missing_ok=True)
                else:
                    last_origin.parent.mkdir(parents=True, exist_ok=True)
                    last_origin.write_text(content)
                self.page("window.e2eMarker = 'old page'")
                self.inspector.run_later("location.reload()")
                self.inspector.wait_for(f"window.e2eMarker === undefined && {CHOOSER_READY}", 30,
                                        "the reloaded chooser")
                self.assertEqual(self.inspector.invoke("start_state"),
                                 ("ok", {"last": last, "findVantrel": FIND_VANTREL, "phone": False,
                                         "switchShortcut": "Shift+Ctrl+O"}))
                self.assertEqual(self.page("document.getElementById('back').hidden"), last is None)
                self.screenshot(f"{number}-{'back' if last else 'no-back'}")

    def test_commands_are_refused_to_remote_pages_the_access_table_does_not_name(self):
        self.wait_for_chooser()
        # The built-in page may ask for the start screen's state ...
        self.assertEqual(self.inspector.invoke("start_state")[0], "ok")

        # ... a Vantrel's page may not. Any page of the Vantrel's host stays in the window (here
        # one that needs no session); the access table grants it the framework's notification
        # commands, which answer, and nothing of the start screen. The first such page is left
        # for the start screen's sign-in, which the computer link asks for once per run while this
        # Mac has not signed in there; the next one stays.
        remote_page = self.acme.url("/assets/vantrel.css")
        self.inspector.run_later(f"location.assign({json.dumps(remote_page)})")
        sign_in_step = "^" + re.escape(START_PAGE + "?sign-in=")
        self.inspector.wait_for("document.readyState === 'complete'", 60, "the start screen's sign-in step",
                                url=sign_in_step)
        self.inspector.run_later(f"location.assign({json.dumps(remote_page)})", url=sign_in_step)
        self.program.wait_for_stderr("links this Mac once the app signs in there again", 60)
        self.inspector.wait_for("document.readyState === 'complete'", 30, "the Vantrel's page", url="^https://")
        self.assertEqual(self.page("location.href"), remote_page)
        self.assertEqual(self.inspector.invoke("start_state"),
                         ("error", "start_state not allowed by the command access table"))
        status, granted = self.inspector.invoke("notification.is_permission_granted")
        self.assertEqual(status, "ok", granted)
        self.assertIsInstance(granted, bool)

        # A page of another site never gets into the window: it goes to the browser when the
        # user asked for it, and nowhere when the page went there by itself.
        by_itself = "https://www.example.com/e2e-by-itself"
        other_site = "https://www.example.com/e2e"
        self.inspector.run_later(f"location.assign({json.dumps(by_itself)})")
        self.inspector.run_as_user(f"location.assign({json.dumps(other_site)})")
        self.env.wait_for_browser("^" + other_site.replace(".", r"\.") + "$")
        self.assertEqual(self.page("location.href"), remote_page)
        self.assertNotIn(by_itself, self.env.opened_urls())

        # A blob page stays in the window, and it matches none of the table's remote patterns:
        # even the command its creator may call is refused to it.
        blob = "new Blob(['<!doctype html><title>blob</title><p>blob'], {type: 'text/html'})"
        self.inspector.run_later(f"location.assign(URL.createObjectURL({blob}))")
        self.inspector.wait_for("document.readyState === 'complete' && document.title === 'blob'", 30,
                                "the blob page", url="^blob:")
        self.assertEqual(self.inspector.invoke("notification.is_permission_granted"),
                         ("error", "notification.is_permission_granted not allowed by the command access table"))
        self.assertEqual(self.inspector.invoke("start_state"),
                         ("error", "start_state not allowed by the command access table"))


if __name__ == "__main__":
    harness.run_tests()
