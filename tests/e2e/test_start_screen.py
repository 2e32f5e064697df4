#!/usr/bin/env python3
"""The start screen, end to end: the real program under Xvfb types its way to a real Vantrel's
dashboard (signing in through the scripted browser), remembers it for the next launch, reports
an address it cannot reach, and follows the light or dark appearance.

Run as root (the harness makes namespaces of its own); exits 77, CTest's skip, otherwise.
QUENDERLY_BUILD_DIR names the build folder (default: build).
"""

import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from inspector import PageInspector  # noqa: E402

START_PAGE = f"{harness.APP_CONFIG['appScheme']}://localhost/index.html"
CHOOSER_READY = ("document.readyState === 'complete' && !document.getElementById('choose').hidden"
                 " && document.activeElement?.id === 'address'")
UNREACHABLE = "Couldn't open that Vantrel. Check the address and your connection, then try again."
# Mapped to an address on which nothing listens, so the probe's connection is refused.
NOBODY_HOST = "web.nobody.quenderly.space"
# What the chooser shows: the field, the grey completion, whether the "tab" hint is on, and the
# error line (its text while shown, else None).
CHOOSER = """(() => { const byId = (id) => document.getElementById(id);
    const line = document.querySelector('#choose .error-line');
    return {field: byId('address').value, rest: byId('address-rest').textContent,
            hint: byId('address-field').hasAttribute('data-rest'),
            invalid: byId('address').getAttribute('aria-invalid'),
            error: line.hidden ? null : line.textContent}; })()"""


class StartScreen(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = cls.enterClassContext(harness.Environment(hosts={**harness.DEFAULT_HOSTS, NOBODY_HOST: "127.0.0.3"}))
        cls.acme = cls.env.start_vantrel("acme", user="ada")

    def setUp(self):
        self.env.clear_program_files()
        self.env.set_browser_mode("sign-in")

    def launch(self, env=None):
        """Starts the program with its pages open to the inspector; (program, window, inspector)."""
        inspector = PageInspector()
        program = self.env.start_program(inspector=inspector, env=env)
        self.addCleanup(program.stop)
        return program, program.window(timeout=60), inspector

    def keep(self, step, window, inspector):
        """A screenshot of what the page shows now, kept in the build folder."""
        inspector.wait_for_paint()
        name = f"start-screen-{self._testMethodName}-{step}.png"
        return self.env.keep_screenshot(self.env.drawn_screenshot(name, window))

    def requests_since(self, start):
        return [line for line in self.acme.log_lines()[start:] if line.startswith("vantrel-server: ")]

    def test_a_bare_name_opens_the_dashboard_and_the_next_launch_goes_straight_there(self):
        log_start = len(self.acme.log_lines())
        program, window, inspector = self.launch()
        inspector.wait_for(CHOOSER_READY, 60, "the chooser with its field focused")
        self.env.type_text("acme", window=window)
        shown = inspector.wait_for(f"(({CHOOSER}).field === 'acme') && {CHOOSER}", what="the typed name")
        self.assertEqual(shown, {"field": "acme", "rest": ".quenderly.space", "hint": True,
                                 "invalid": None, "error": None})
        self.keep("1-completion", window, inspector)

        self.env.press_keys("Return")
        # The chooser checks that the Vantrel answers, then the window loads its dashboard; not
        # signed in yet, the dashboard sends it to /login, where the desktop sign-in takes over
        # and the scripted browser signs in.
        self.acme.wait_for_log(r"^vantrel-server: HEAD / 302$", start=log_start)
        self.acme.wait_for_log(r"^vantrel-server: GET / 200$", timeout=90, start=log_start)
        harness.wait_until(lambda: self.env.window_name(window) == "acme", 30, "the dashboard's title on the window")
        self.assertEqual(inspector.evaluate("location.href"), self.acme.url("/"))
        last_origin = self.env.program_config / "last-origin"
        program.wait_for_file(last_origin, condition=lambda path: path.read_text() == self.acme.url("/"))
        self.keep("2-dashboard", window, inspector)

        self.env.press_keys("ctrl+q", window=window)
        self.assertEqual(program.wait_for_exit(30), 0)

        # The next launch opens the remembered dashboard at once: nothing typed, no probe, no
        # browser, the session kept.
        log_start = len(self.acme.log_lines())
        browser_start = len(self.env.opened_urls())
        program, window, inspector = self.launch()
        self.acme.wait_for_log(r"^vantrel-server: GET / 200$", timeout=60, start=log_start)
        harness.wait_until(lambda: self.env.window_name(window) == "acme", 30, "the dashboard's title on the window")
        self.assertEqual(inspector.evaluate("location.href"), self.acme.url("/"))
        self.assertEqual(self.env.opened_urls()[browser_start:], [])
        self.assertFalse([line for line in self.requests_since(log_start) if " HEAD " in line or "/login" in line],
                         self.requests_since(log_start))
        self.keep("3-next-launch", window, inspector)

    def test_an_unreachable_vantrel_is_reported_under_the_field(self):
        log_start = len(self.acme.log_lines())
        program, window, inspector = self.launch()
        inspector.wait_for(CHOOSER_READY, 60, "the chooser with its field focused")
        cases = [
            ("nobody", "nothing listens on its address"),
            ("ghost", "its name does not resolve"),
        ]
        for name, why in cases:
            with self.subTest(name, why=why):
                # Typing clears the previous error line, so the one that shows is this name's.
                self.env.press_keys("ctrl+a", window=window)
                self.env.type_text(name)
                inspector.wait_for(f"({CHOOSER}).field === {name!r} && ({CHOOSER}).error === null",
                                   what=f"{name!r} in the field")
                self.env.press_keys("Return")
                shown = inspector.wait_for(f"({CHOOSER}).error !== null && {CHOOSER}", 30, "the error line")
                self.assertEqual(shown, {"field": name, "rest": ".quenderly.space", "hint": True,
                                         "invalid": "true", "error": UNREACHABLE})
                self.assertEqual(inspector.evaluate("location.href"), START_PAGE)
                self.keep(name, window, inspector)
        self.assertIsNone(program.process.poll())
        # Neither address is the Vantrel's: it heard nothing.
        self.assertEqual(self.requests_since(log_start), [])

    def test_the_chooser_follows_the_light_or_dark_appearance(self):
        # WebKit's prefers-color-scheme follows GTK's theme variant.
        cases = [
            ("light", {}, False),
            ("dark", {"GTK_THEME": "Adwaita:dark"}, True),
        ]
        for name, env, dark in cases:
            with self.subTest(name):
                program, window, inspector = self.launch(env)
                inspector.wait_for(CHOOSER_READY, 60, "the chooser")
                self.assertEqual(inspector.evaluate("matchMedia('(prefers-color-scheme: dark)').matches"), dark)
                path = self.keep(name, window, inspector)
                # The page's background beside the card, near the window's lower left corner.
                x, y, width, height = self.env.window_geometry(window)
                corner = (x + 40, y + height - 40)
                red, green, blue = harness.image_pixels(path, (*corner, 1, 1))[corner]
                if dark:
                    self.assertLess(max(red, green, blue), 60, (red, green, blue))
                else:
                    self.assertGreater(min(red, green, blue), 200, (red, green, blue))
                self.env.press_keys("ctrl+q", window=window)
                self.assertEqual(program.wait_for_exit(30), 0)


if __name__ == "__main__":
    harness.run_tests()
