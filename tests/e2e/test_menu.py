#!/usr/bin/env python3
"""The menu's keyboard shortcuts on a real Vantrel's dashboard, end to end: zoom, Switch Vantrel
and Back, Reload; and the window buttons over the page's title-bar band, with the menu button
that opens the application menu as F10 does. The real program runs
under Xvfb; its pages are read through WebKit's remote inspector.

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
DASHBOARD_READY = "document.readyState === 'complete' && document.getElementById('user')?.textContent === 'ada'"
CHOOSER_READY = "document.readyState === 'complete' && !document.getElementById('choose').hidden"
# What the shell tells the page about zoom, and what the zoom does to the page's own viewport.
ZOOM_STATE = """(() => { const style = getComputedStyle(document.documentElement);
    return {zoom: style.getPropertyValue('--desktop-zoom').trim(),
            inset: style.getPropertyValue('--desktop-titlebar-inset').trim(),
            width: innerWidth}; })()"""
# The inner size of a shell window, in points, at zoom 1.
WINDOW_WIDTH = 1280
TITLEBAR_HEIGHT = 60
CLOSE_BUTTON_X = 20


def shortest(number):
    """A number as the shell writes it into the page: the shortest text that reads back the same,
    without a trailing ".0"."""
    return repr(number).removesuffix(".0")


class MenuShortcuts(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = cls.enterClassContext(harness.Environment())
        cls.acme = cls.env.start_vantrel("acme", user="ada")
        # Signed in once: from then on every launch opens the dashboard directly.
        cls.env.clear_program_files()
        inspector = PageInspector()
        program = cls.env.start_program(inspector=inspector)
        try:
            window = program.window(timeout=60)
            inspector.wait_for(f"{CHOOSER_READY} && document.activeElement?.id === 'address'", 60, "the chooser")
            cls.env.type_text("acme", window=window)
            inspector.wait_for("document.getElementById('address').value === 'acme'", what="the typed name")
            cls.env.press_keys("Return")
            inspector.wait_for(DASHBOARD_READY, 90, "the signed-in dashboard", url="^https://")
            cls.env.press_keys("ctrl+q", window=window)
            program.wait_for_exit(30)
        finally:
            program.stop()

    def setUp(self):
        self.log_start = len(self.acme.log_lines())
        self.inspector = PageInspector()
        self.program = self.env.start_program(inspector=self.inspector)
        self.addCleanup(self.program.stop)
        self.window = self.program.window(timeout=60)
        self.inspector.wait_for(DASHBOARD_READY, 60, "the dashboard", url="^https://")

    def page(self, expression):
        return self.inspector.evaluate(expression)

    def requests(self, pattern):
        return [line for line in self.acme.log_lines()[self.log_start:] if re.search(pattern, line)]

    def keep(self, step):
        self.inspector.wait_for_paint()
        name = f"menu-{self._testMethodName}-{step}.png"
        return self.env.keep_screenshot(self.env.drawn_screenshot(name, self.window))

    def test_zoom_steps_through_its_levels_on_the_page(self):
        steps = [
            ("ctrl+equal", 1.15), ("ctrl+equal", 1.25), ("ctrl+equal", 1.5), ("ctrl+equal", 1.75),
            ("ctrl+equal", 2.0),
            # At the top nothing changes; the step down after it shows that nothing was skipped.
            ("ctrl+equal", 2.0), ("ctrl+minus", 1.75),
            ("ctrl+0", 1.0), ("ctrl+minus", 0.85), ("ctrl+minus", 0.75), ("ctrl+minus", 0.5),
            ("ctrl+minus", 0.5), ("ctrl+equal", 0.75),
            ("ctrl+0", 1.0),
        ]
        self.assertEqual(self.page(ZOOM_STATE), {"zoom": "1", "inset": "92px", "width": WINDOW_WIDTH})
        # What the window draws around its page, if anything, so that the page's width can be
        # told from the window's.
        frame = self.env.window_geometry(self.window)[2] - WINDOW_WIDTH
        for number, (keys, factor) in enumerate(steps, 1):
            with self.subTest(f"{number}: {keys} gives {factor}"):
                self.env.press_keys(keys, window=self.window)
                state = self.inspector.wait_for(f"(({ZOOM_STATE}).zoom === {shortest(factor)!r}) && {ZOOM_STATE}",
                                                what=f"zoom {factor}")
                self.assertEqual(state["inset"], f"{shortest(92 / factor)}px")

                # The webview itself is zoomed: its viewport in CSS pixels times the factor is
                # the window's inner width, and that is at least 768 times the factor.
                def zoomed():
                    width = self.page(ZOOM_STATE)["width"]
                    inner = self.env.window_geometry(self.window)[2] - frame
                    return abs(width * factor - inner) <= factor + 1 and inner >= 768 * factor - 1
                harness.wait_until(zoomed, 10, f"the page and the window to agree on zoom {factor}")
                if factor == 2.0 and keys == "ctrl+equal":
                    self.keep("zoom-2")

    def test_switch_vantrel_opens_the_chooser_and_back_returns_to_the_page(self):
        page = self.acme.url("/?view=computers")
        self.inspector.run_later(f"location.assign({json.dumps(page)})")
        self.inspector.wait_for(f"location.href === {json.dumps(page)} && {DASHBOARD_READY}", 30, "the dashboard page")
        log_start = len(self.acme.log_lines())

        self.env.press_keys("ctrl+shift+o", window=self.window)
        self.inspector.wait_for(f"location.href === {json.dumps(START_PAGE + '?choose')} && {CHOOSER_READY}", 30,
                                "the chooser")
        # The chooser offers Back to the remembered Vantrel, with an empty field.
        shown = self.page("[document.getElementById('back').hidden, document.getElementById('address').value]")
        self.assertEqual(shown, [False, ""])
        self.keep("chooser")

        # Escape presses Back, which opens the page the window showed, query and all, without
        # asking first whether the Vantrel answers.
        self.env.press_keys("Escape", window=self.window)
        self.inspector.wait_for(f"location.href === {json.dumps(page)} && {DASHBOARD_READY}", 30, "the page again")
        new_requests = self.acme.log_lines()[log_start:]
        self.assertIn("vantrel-server: GET / 200", new_requests)
        self.assertFalse([line for line in new_requests if " HEAD " in line], new_requests)
        harness.wait_until(lambda: self.env.window_name(self.window) == "acme", 30, "the dashboard's title")

    def test_reload_loads_the_page_again(self):
        self.assertEqual(len(self.requests(r" GET / 200$")), 1)
        self.page("window.e2eMarker = 'before the reload'")
        self.env.press_keys("ctrl+r", window=self.window)
        self.inspector.wait_for(f"window.e2eMarker === undefined && {DASHBOARD_READY}", 30, "the reloaded dashboard")
        self.assertEqual(self.page("location.href"), self.acme.url("/"))
        self.assertEqual(len(self.requests(r" GET / 200$")), 2, self.acme.log_lines()[self.log_start:])

    def test_window_buttons_sit_in_the_page_title_bar_band(self):
        # The dashboard leaves the band's left part to the buttons.
        band = self.page("""(() => { const bar = getComputedStyle(document.querySelector('.topbar'));
            return [bar.minHeight, bar.paddingLeft, innerWidth, innerHeight]; })()""")
        self.assertEqual(band[:2], [f"{TITLEBAR_HEIGHT}px", "100px"])
        path = self.keep("buttons")

        # Where the page starts on the screen: the window may draw a frame around it.
        x, y, width, height = self.env.window_geometry(self.window)
        left, top = x + (width - band[2]) // 2, y + (height - band[3]) // 2
        pixels = harness.image_pixels(path, (left, top, 100, TITLEBAR_HEIGHT))
        colours = {
            "close": lambda r, g, b: r > 200 and g < 140 and b < 140,
            "minimize": lambda r, g, b: r > 200 and g > 150 and b < 100,
            "maximize": lambda r, g, b: g > 150 and r < 120 and b < 120,
            # The menu button's grey (#8e8e93), its white mark aside.
            "menu": lambda r, g, b: abs(r - 142) < 12 and abs(g - 142) < 12 and abs(b - 147) < 12,
        }
        boxes = {}
        for name, matches in colours.items():
            points = [point for point, colour in pixels.items() if matches(*colour)]
            self.assertTrue(points, f"no {name} button in the band")
            xs, ys = [px for px, _ in points], [py for _, py in points]
            boxes[name] = (min(xs) - left, max(xs) - left, min(ys) - top, max(ys) - top)
        self.assertEqual(boxes["close"][0], CLOSE_BUTTON_X, boxes)
        for name, (x_min, x_max, y_min, y_max) in boxes.items():
            with self.subTest(name):
                # Centred in the band's height.
                self.assertAlmostEqual((y_min + y_max) / 2, TITLEBAR_HEIGHT / 2, delta=1, msg=boxes)
        # In a row from the left, evenly spaced, and clear of the page's content in the band.
        self.assertLess(boxes["close"][1], boxes["minimize"][0])
        self.assertLess(boxes["minimize"][1], boxes["maximize"][0])
        self.assertEqual(boxes["minimize"][0] - boxes["close"][0], boxes["maximize"][0] - boxes["minimize"][0])
        # The menu button follows at the same step, still within the band's part left to the buttons.
        self.assertLess(boxes["maximize"][1], boxes["menu"][0])
        self.assertAlmostEqual(boxes["menu"][0] - boxes["maximize"][0], boxes["maximize"][0] - boxes["minimize"][0],
                               delta=1, msg=boxes)
        self.assertLess(boxes["menu"][1], 92)

        # A click on it opens the application menu below it, the same one as F10.
        below = (left, top + TITLEBAR_HEIGHT, 360, 320)
        closed = harness.image_signature_of(path, below)
        centre_x = (width - band[2]) // 2 + (boxes["menu"][0] + boxes["menu"][1]) // 2
        centre_y = (height - band[3]) // 2 + (boxes["menu"][2] + boxes["menu"][3]) // 2
        self.env.run_x("xdotool", "mousemove", "--window", self.window, str(centre_x), str(centre_y), "click", "1")
        clicked = self.still_region("menu-clicked", below, closed)
        # Off the button, whose tooltip would otherwise come up below it in the while.
        self.env.run_x("xdotool", "mousemove", "--window", self.window, str(width // 2), str(height - 10))
        self.env.press_keys("Escape")
        harness.wait_until(lambda: harness.image_signature_of(self.env.screenshot(), below) == closed, 30,
                           "the menu to close")
        self.env.press_keys("F10", window=self.window)
        keyed = self.still_region("menu-f10", below, closed)
        self.assertEqual(harness.image_signature_of(clicked, below), harness.image_signature_of(keyed, below))

        # Its first submenu's first item is About, whose window shows the application's icon:
        # the product's orange mark, a colour nothing else in the window has.
        self.env.press_keys("Return", "Down", "Return")
        about = self.program.window(timeout=30, name="^About Quenderly$")
        shot = self.env.keep_screenshot(self.env.drawn_screenshot(f"menu-{self._testMethodName}-about.png", about,
                                                                  band=0, colours=20))
        orange = [point for point, (r, g, b) in harness.image_pixels(shot, self.env.window_geometry(about)).items()
                  if abs(r - 0xd6) < 24 and abs(g - 0x56) < 24 and abs(b - 0x1a) < 24]
        self.assertGreater(len(orange), 50, "no application icon in the About window")
        self.env.press_keys("Escape", window=about)

    def still_region(self, step, region, closed):
        """A kept screenshot once the region differs from `closed` and stands still."""
        previous = [None]

        def drawn():
            path = self.env.screenshot(f"menu-{self._testMethodName}-{step}.png")
            signature = harness.image_signature_of(path, region)
            still, previous[0] = signature == previous[0], signature
            return path if still and signature != closed else None
        path = harness.wait_until(drawn, 30, f"the region {region} to change and stand still", interval=0.2)
        return self.env.keep_screenshot(path)


if __name__ == "__main__":
    harness.run_tests()
