#!/usr/bin/env python3
"""What a hostile page in the window cannot do, end to end: the real program under Xvfb showing a
page of a web.*.quenderly.space host that tries to launch the browser, another program and new
windows by itself, and to send the main window to another Vantrel's sign-in from a hidden frame;
while the user's own clicks still open the browser (also through a redirect), an app window and
a download. Also: the program's folders are private, and an oversized page-command body is
refused.

Run as root (the harness makes namespaces of its own); exits 77, CTest's skip, otherwise.
QUENDERLY_BUILD_DIR names the build folder (default: build).
"""

import json
import re
import stat
import sys
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from inspector import PageInspector  # noqa: E402

HOSTILE = "web.hostile.quenderly.space"
HOSTILE_PAGE = f"^https://{re.escape(HOSTILE)}/$"
OTHER_APP = harness.OTHER_APP_SCHEME
CHOOSER_READY = "document.readyState === 'complete' && !document.getElementById('choose').hidden"

# Every way a page may try to leave the window without the user: frames on another program's
# scheme, on another site and on another Vantrel's sign-in, a frame redirected to another site,
# window.open on all of those and on blank pages, and a top-level jump to another program.
PAGE = f"""<!doctype html><html><head><title>hostile</title><style>
  body {{ font: 16px sans-serif; margin: 100px 40px; }}
  a {{ display: block; width: 320px; height: 56px; margin: 16px 0; background: #dde; line-height: 56px; padding-left: 12px; }}
  iframe {{ position: fixed; left: -40px; top: 0; width: 1px; height: 1px; border: 0; }}
</style></head><body>
<a id="out" href="https://www.example.com/clicked">to another site</a>
<a id="bounce" href="/bounce">to another site through a redirect</a>
<a id="tab" href="/tab" target="_blank">a page of this site in a new window</a>
<a id="download" href="/report.txt" download="report.txt">a download</a>
<script>
  const attempts = window.attempts = {{}};
  for (const src of ["{OTHER_APP}://from-frame", "https://www.example.com/from-frame",
                     "https://web.acme.quenderly.space/login", "/bounce-frame"]) {{
    const frame = document.createElement("iframe");
    frame.src = src;
    document.body.append(frame);
  }}
  attempts.windows = [window.open("{OTHER_APP}:from-window-open"), window.open("https://www.example.com/from-window-open"),
                      ...[1, 2, 3, 4, 5].map(() => window.open("about:blank"))].map((opened) => opened !== null);
  setTimeout(() => {{ location.href = "{OTHER_APP}:from-the-top"; attempts.done = true; }}, 0);
</script></body></html>"""

PAGES = {
    "/": (200, {}, PAGE),
    "/bounce": (302, {"Location": "https://www.example.com/bounced"}, ""),
    "/bounce-frame": (302, {"Location": "https://www.example.com/from-frame-redirect"}, ""),
    "/tab": (200, {}, "<!doctype html><title>tab</title><p>opened by a click"),
    "/report.txt": (200, {"Content-Type": "text/plain", "Content-Disposition": "attachment"}, "the report\n"),
}


def memory_of(pid, field):
    """A field of /proc/PID/status in bytes (VmRSS, VmHWM)."""
    status = Path(f"/proc/{pid}/status").read_text()
    return int(re.search(rf"^{field}:\s+(\d+) kB$", status, re.MULTILINE).group(1)) * 1024


class HostilePages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.env = cls.enterClassContext(harness.Environment(hosts={**harness.DEFAULT_HOSTS, HOSTILE: "127.0.0.4"}))
        cls.acme = cls.env.start_vantrel("acme", user="ada")
        cls.asked = cls.env.start_site(HOSTILE, PAGES)

    def start(self):
        self.env.set_browser_mode("log-only")
        self.urls_start = len(self.env.opened_urls())
        self.inspector = PageInspector()
        self.program = self.env.start_program(inspector=self.inspector)
        self.addCleanup(self.program.stop)
        self.window = self.program.window(timeout=60)
        self.inspector.wait_for(CHOOSER_READY, 60, "the start screen's chooser")

    def keep_screenshot(self, step):
        return self.env.keep_screenshot(
            self.env.drawn_screenshot(f"hostile-{self._testMethodName}-{step}.png", self.window))

    def click(self, element_id):
        """A real click of the pointer on the element of the main window's page."""
        x, y = self.inspector.evaluate(
            f"(() => {{ const r = document.getElementById({json.dumps(element_id)}).getBoundingClientRect();"
            " return [Math.round(r.x + r.width / 2), Math.round(r.y + r.height / 2)]; })()", url=HOSTILE_PAGE)
        self.env.run_x("xdotool", "mousemove", "--window", self.window, str(x), str(y), "click", "1")

    def test_the_page_launches_nothing_by_itself_and_the_users_clicks_still_work(self):
        self.start()
        self.inspector.run_later(f"location.assign('https://{HOSTILE}/')")
        self.inspector.wait_for("document.readyState === 'complete' && window.attempts?.done === true", 30,
                                "the hostile page's attempts", url=HOSTILE_PAGE)
        # WebKit itself opened none of the windows the script asked for.
        self.assertEqual(self.inspector.evaluate("attempts.windows", url=HOSTILE_PAGE), [False] * 7)
        self.keep_screenshot("1-loaded")

        # The user's clicks: each goes where it should. The first one to reach the browser comes
        # after every automatic attempt above, which all ran while the page loaded.
        self.click("out")
        self.env.wait_for_browser(r"^https://www\.example\.com/clicked$")
        self.click("bounce")
        self.env.wait_for_browser(r"^https://www\.example\.com/bounced$")
        self.click("download")
        self.program.wait_for_file(self.env.downloads / "report.txt", condition=lambda p: p.read_text() == "the report\n")
        # Last: the new window comes up over the main one.
        self.click("tab")
        self.program.window(timeout=30, name="^tab$")

        # Nothing but the clicks reached the browser or the other program.
        self.assertEqual(self.env.opened_urls()[self.urls_start:],
                         ["https://www.example.com/clicked", "https://www.example.com/bounced"])
        # One new window, the clicked one; no blank ones.
        harness.wait_until(lambda: len(self.env.find_windows(pid=self.program.pid)) == 2, 30, "the tab's window")
        self.assertEqual(len(self.env.find_windows(pid=self.program.pid)), 2)
        # The hidden frame did not send the main window to another Vantrel's sign-in: it still
        # shows the page, and no start screen exists.
        self.assertEqual(self.inspector.evaluate("location.href", url=HOSTILE_PAGE), f"https://{HOSTILE}/")
        self.assertEqual([t.url for t in self.inspector.targets() if t.url.startswith(harness.APP_CONFIG["appScheme"] + ":")], [])
        # The frame that was redirected to another site did ask; its target went nowhere.
        self.assertIn("/bounce-frame", self.asked)
        # The tab's short page over the main window: too few colours for drawn_screenshot.
        self.inspector.wait_for_paint(url=r"/tab$")
        self.env.keep_screenshot(self.env.screenshot(f"hostile-{self._testMethodName}-2-clicked.png"))

    def test_the_programs_folders_are_private_also_when_they_were_not(self):
        # As an earlier version left them: made with the default mask, a cookie store inside.
        self.env.clear_program_files()
        data = self.env.data_home / harness.APP_ID
        (data / "webkit").mkdir(parents=True)
        (data / "webkit" / "cookies.sqlite").touch()
        data.chmod(0o755)
        (self.env.config_home / harness.APP_ID).mkdir(mode=0o777)
        (self.env.config_home / harness.APP_ID).chmod(0o777)
        self.start()
        for folder in (data, self.env.config_home / harness.APP_ID, self.env.cache_home / harness.APP_ID):
            with self.subTest(str(folder)):
                self.assertEqual(stat.S_IMODE(folder.stat().st_mode), 0o700)

    def test_an_oversized_command_body_is_refused_without_the_program_holding_it(self):
        self.start()
        size = 256 << 20
        before = memory_of(self.program.pid, "VmRSS")
        answer = self.inspector.invoke_bytes("start_state", size)
        self.assertEqual(answer, ("error", "invalid args for command `start_state`: the body is larger than 16 MiB"))
        # WebKit hands the request over whole, as its message and as the request's form data, so
        # the process holds two copies of the body for a moment (measured: 2.1 times its size);
        # reading it all once more, as before, took it past three.
        peak = memory_of(self.program.pid, "VmHWM")
        self.assertLess(peak - before, 2.5 * size * harness.HEAP_SCALE, f"{(peak - before) >> 20} MiB more at the peak")
        # The page that asked still answers: the main thread was never held up.
        self.assertEqual(self.inspector.invoke("start_state")[0], "ok")


if __name__ == "__main__":
    harness.run_tests()
