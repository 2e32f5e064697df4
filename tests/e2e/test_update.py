#!/usr/bin/env python3
"""The self-update end to end. A (the shipped version) and B (a higher one) are the program built
as quenderly-shell is, with the updater key the build made, each in a bundle assembled as
build/Quenderly.app is, with the computer service's test copy (the real service and runner, the
test agent in place of the agents' adapters and tools); scripts/release seals and publishes them.
Sealed A runs from ~/Applications on a dashboard page with a query, and the menu item "Check for
Updates…" is chosen through the application's actions on the session bus. An empty
feed says so; a tampered archive, a wrong update key, a bundle sealed by another key and an
archive with an escaping link are each refused, leaving the bundle and TMPDIR as they were, and B
met with TMPDIR gone fails with the system's reason while the program runs on; then A links this
computer to a real Vantrel, and B, published, is downloaded, offered, installed on Return and
restarted into, in the same process, on that Vantrel's page with a query, where B's own computer
service starts and connects. Alerts are read through the accessibility bus.

Run as root (the harness makes namespaces of its own); exits 77, CTest's skip, otherwise.
QUENDERLY_BUILD_DIR names the build folder (default: build).
"""

import base64
import contextlib
import hashlib
import io
import json
import os
import shutil
import stat
import subprocess
import sys
import tarfile
import unittest
from pathlib import Path

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, str(Path(__file__).resolve().parent))
import harness  # noqa: E402
from dialogs import Alert, Dialogs, wait_out_answer_delay  # noqa: E402
from inspector import PageInspector  # noqa: E402
from test_link import DASHBOARD_READY, LinkSteps, group_members  # noqa: E402

UPDATE_BUILD = harness.BUILD_DIR / "tests/e2e/update"
UPDATE_KEY = UPDATE_BUILD / "updater.key"
RELEASE = harness.SOURCE_DIR / "scripts/release"
SHIPPED = harness.APP_CONFIG["version"]
HIGHER = json.loads((UPDATE_BUILD / "b/app_config/app.json").read_text())["version"]
APP_ID = harness.APP_ID
DOWNLOAD_HOST = harness.APP_CONFIG["downloadHost"]
DOWNLOAD_PAGE = harness.APP_CONFIG["downloadPage"]
CHANNEL = "stable"
# scripts/release names the feed's platform after this machine's processor, as the build does.
FEED = f"desktop/{CHANNEL}/linux-{os.uname().machine}.json"
DASHBOARD = "web.acme.quenderly.space"
PAGE = f"https://{DASHBOARD}/projects?view=list"
PAGE_READY = f"location.href === {json.dumps(PAGE)} && document.readyState === 'complete'"

UP_TO_DATE = Alert("Quenderly Is Up to Date", "You have the newest version on this update channel.", ["OK"])
COULD_NOT_GET = Alert("Couldn't Get the Update",
                      f"Check for updates again, or reinstall from {DOWNLOAD_PAGE}.", ["OK"])
RESTART = Alert("Restart to Update?",
                f"Quenderly {HIGHER} is ready. Restarting ends any local runs on this Mac.",
                ["Restart to Update", "Later"])
FAILED = "quenderly-shell: update check failed: "
SERVICE_FILES = (harness.SOURCE_DIR / "computer/service_files.txt").read_text().split()


def run(*command):
    done = subprocess.run([str(part) for part in command], capture_output=True, text=True, timeout=300)
    if done.returncode != 0:
        raise harness.HarnessError(f"{' '.join(map(str, command))} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def make_key(folder, name):
    """A minisign key pair without a password: FOLDER/NAME.key and FOLDER/NAME.pub."""
    run("minisign", "-G", "-W", "-p", folder / f"{name}.pub", "-s", folder / f"{name}.key")
    return folder / f"{name}.key"


def key_id(secret_key):
    """The key id as the program names it, as minisign's key comment does: upper-case hex
    without leading zeros."""
    comment = Path(secret_key).with_suffix(".pub").read_text().split("\n", 1)[0]
    return f"{int(comment.rsplit(' ', 1)[1], 16):X}"


def release(jobs):
    """scripts/release for each of jobs, {output folder: (bundle, version, seal key, update key)},
    side by side: each seals a copy of its bundle and publishes it in its folder. The archives' paths."""
    started = {output: subprocess.Popen([RELEASE, bundle, version, CHANNEL, seal_key, update_key, output],
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
               for output, (bundle, version, seal_key, update_key) in jobs.items()}
    archives = {}
    for output, process in started.items():
        out, err = process.communicate(timeout=300)
        if process.returncode != 0:
            raise harness.HarnessError(f"scripts/release for {output} failed ({process.returncode}): {err.strip()}")
        archives[output] = Path(out.strip())
    return archives


def tree(folder):
    """Every entry below folder, not following links: relative path -> (kind, permission bits,
    SHA-256 of a file's content or a link's target)."""
    entries = {}
    for top, folders, files in os.walk(folder):
        for name in folders + files:
            path = Path(top, name)
            info = path.lstat()
            if stat.S_ISLNK(info.st_mode):
                what = ("link", os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                what = ("folder", None)
            else:
                what = ("file", hashlib.sha256(path.read_bytes()).hexdigest())
            entries[str(path.relative_to(folder))] = (what[0], stat.S_IMODE(info.st_mode), what[1])
    return entries


def resign(output, archive, update_key, version):
    """Signs a changed archive again as scripts/release does and puts the new signature in the feed."""
    signature = archive.with_suffix(".minisig")
    run("minisign", "-S", "-s", update_key, "-t", f"timestamp:0\tfile:{archive.name}\tversion:{version}",
        "-m", archive, "-x", signature)
    feed = output / FEED
    record = json.loads(feed.read_text())
    for entry in record["platforms"].values():
        entry["signature"] = base64.b64encode(signature.read_bytes()).decode()
    feed.write_text(json.dumps(record))
    signature.unlink()


class Update(LinkSteps, unittest.TestCase):
    """One run of A serves every case, in the order of the test names: the refusals first, then
    the update, which ends A."""

    @classmethod
    def setUpClass(cls):
        download_host = {DOWNLOAD_HOST: "127.0.0.5"}
        cls.env = env = cls.enterClassContext(harness.Environment(hosts={**harness.DEFAULT_HOSTS, **download_host}))
        env.start_site(DASHBOARD, {"/projects": (200, {}, "<!doctype html><title>Projects</title><p>the project list")})
        # The Vantrel that A links this computer to, before the update.
        cls.other = env.start_vantrel("other", user="ada")
        cls.download = env.root / "download"
        cls.download.mkdir()
        cls.versions = env.start_download_server(cls.download)
        cls.releases = env.root / "releases"
        keys = env.root / "keys"
        keys.mkdir()
        seal_key, other_seal_key, other_update_key = (make_key(keys, name) for name in ("seal", "other-seal", "other-update"))
        cls.seal_key, cls.other_seal_key, cls.other_update_key = seal_key, other_seal_key, other_update_key

        # Releases of A, of B, and of B sealed by another key; A, sealed, is unpacked from its
        # release into ~/Applications.
        b = UPDATE_BUILD / "b/Quenderly.app"
        archives = release({cls.releases / "a": (UPDATE_BUILD / "a/Quenderly.app", SHIPPED, seal_key, UPDATE_KEY),
                            cls.releases / "b": (b, HIGHER, seal_key, UPDATE_KEY),
                            cls.releases / "other-seal-key": (b, HIGHER, other_seal_key, UPDATE_KEY)})
        a_archive, cls.b_archive = archives[cls.releases / "a"], archives[cls.releases / "b"]
        cls.applications = env.home / "Applications"
        cls.applications.mkdir()
        run("tar", "-xzf", a_archive, "-C", cls.applications)
        cls.bundle = cls.applications / "Quenderly.app"
        # B's release changed: a byte of its archive, signed by another update key, a link added.
        cls._tampered(cls.releases / "tampered")
        resign(cls.releases / "wrong-update-key", cls._copy_of_b(cls.releases / "wrong-update-key"), other_update_key, HIGHER)
        cls._escaping_link(cls.releases / "escaping-link")

        # The program's own temporary folder, to see what it leaves there.
        cls.tmp = env.root / "tmp"
        cls.tmp.mkdir()
        (env.program_config).mkdir(parents=True)
        (env.program_config / "last-origin").write_text(PAGE)
        cls.inspector = PageInspector()
        cls.dialogs = Dialogs(env)
        cls.program = env.start_program(path=cls.bundle / "quenderly-shell",
                                        inspector=cls.inspector, env={**cls.dialogs.environment, "TMPDIR": str(cls.tmp)})
        cls.inspector.wait_for(PAGE_READY, 60, "the dashboard page")
        cls.window = cls.program.window(timeout=60)
        # The automatic check comes 30 s after the start; one of them, on the empty feed, is the
        # first, and the six-hour rule keeps the automatic ones quiet after it.
        cls.first_alert = cls.check_now()

    @classmethod
    def _copy_of_b(cls, output):
        shutil.copytree(cls.releases / "b", output)
        return output / cls.b_archive.relative_to(cls.releases / "b")

    @classmethod
    def _tampered(cls, output):
        archive = cls._copy_of_b(output)
        data = bytearray(archive.read_bytes())
        data[len(data) // 2] ^= 0x01
        archive.write_bytes(data)

    @classmethod
    def _escaping_link(cls, output):
        # B's sealed tree with one more entry at its end, a link out of the bundle, signed anew
        # with the right key: unpacking has written the rest when it comes to the link.
        archive = cls._copy_of_b(output)
        rebuilt = io.BytesIO()
        with tarfile.open(archive, "r:gz") as original, tarfile.open(fileobj=rebuilt, mode="w:gz", compresslevel=1,
                                                                    format=tarfile.PAX_FORMAT) as copy:
            for member in original:
                copy.addfile(member, original.extractfile(member) if member.isfile() else None)
            link = tarfile.TarInfo("Quenderly.app/escape")
            link.type, link.linkname, link.mode = tarfile.SYMTYPE, "../../outside", 0o755
            copy.addfile(link)
        archive.write_bytes(rebuilt.getvalue())
        resign(output, archive, UPDATE_KEY, HIGHER)

    def publish(self, name):
        """Puts the release of that name on the download server in place of the one there."""
        shutil.rmtree(self.download / "desktop", ignore_errors=True)
        shutil.copytree(self.releases / name / "desktop", self.download / "desktop")

    @classmethod
    def check_now(cls):
        """Chooses "Check for Updates…" through the application's actions on the session bus;
        the alert that answers."""
        before = len(cls.versions)
        cls.env.run_x("gdbus", "call", "--session", "--dest", APP_ID, "--object-path", "/" + APP_ID.replace(".", "/"),
                       "--method", "org.gtk.Actions.Activate", "update", "[]", "{}")
        alert = cls.dialogs.wait_for(cls.program.pid, 120)
        if len(cls.versions) == before:
            raise harness.HarnessError(f"{alert} came without a feed request")
        return alert

    def answer(self):
        """Presses Return in the alert that is open, and waits for it to close."""
        # An alert's window has no title; the main window has its page's.
        alert_windows = [w for w in self.env.find_windows(pid=self.program.pid) if not self.env.window_name(w)]
        self.assertEqual(len(alert_windows), 1, "the alert's window")
        wait_out_answer_delay()
        self.env.press_keys("Return", window=alert_windows[0])
        harness.wait_until(lambda: not self.dialogs.shown(self.program.pid), 30, "the alert to close")

    def test_checks_that_find_nothing_or_are_refused_change_nothing(self):
        self.answer()
        self.assertEqual(self.first_alert, UP_TO_DATE)
        # The automatic check, 30 s after the start, may have come before it.
        self.assertEqual(set(self.versions), {SHIPPED})

        cases = [
            ("tampered", f"{FAILED}The update's signature does not verify: The signature does not match the data."),
            ("wrong-update-key", f"{FAILED}The update's signature does not verify: The signature was made with key "
                                 f"{key_id(self.other_update_key)}, not with key {key_id(UPDATE_KEY)}."),
            ("other-seal-key", f"{FAILED}The update isn't signed as this app: quenderly-seal: the seal's signature: "
                               f"The signature was made with key {key_id(self.other_seal_key)}, "
                               f"not with key {key_id(self.seal_key)}."),
            ("escaping-link", f"{FAILED}Invalid update archive path."),
        ]
        for name, line in cases:
            with self.subTest(name):
                bundle_before, tmp_before = tree(self.applications), tree(self.tmp)
                stderr_before = len(self.program.stderr_lines())
                self.publish(name)
                alert = self.check_now()
                self.answer()
                self.assertEqual(alert, COULD_NOT_GET)
                self.assertEqual([text for text in self.program.stderr_lines()[stderr_before:] if "update" in text],
                                 [line])
                self.assertEqual(tree(self.applications), bundle_before)
                self.assertEqual(tree(self.tmp), tmp_before)

        # B, sound, met without its temporary folder: the check fails with the system's reason
        # and the program goes on.
        bundle_before, tmp_before = tree(self.applications), tree(self.tmp)
        stderr_before = len(self.program.stderr_lines())
        self.publish("b")
        gone = self.tmp.with_name("tmp-gone")
        self.tmp.rename(gone)
        try:
            alert = self.check_now()
            self.answer()
        finally:
            gone.rename(self.tmp)
        self.assertEqual(alert, COULD_NOT_GET)
        self.assertEqual([text for text in self.program.stderr_lines()[stderr_before:] if "update" in text],
                         [f"{FAILED}No such file or directory"])
        self.assertIsNone(self.program.process.poll())
        self.assertEqual(tree(self.applications), bundle_before)
        self.assertEqual(tree(self.tmp), tmp_before)
        self.assertEqual(set(self.versions), {SHIPPED})

    def services(self):
        """The computer services that run from the installed bundle: {pid: (parent pid, inode of
        the node that runs it)}."""
        script = str(self.bundle / "computer" / SERVICE_FILES[1])
        found = {}
        for entry in Path("/proc").iterdir():
            with contextlib.suppress(OSError, IndexError, ValueError):
                if entry.name.isdigit() and (entry / "cmdline").read_bytes().split(b"\0")[1].decode() == script:
                    parent = int((entry / "stat").read_text().rsplit(")", 1)[1].split()[1])
                    found[int(entry.name)] = (parent, os.stat(entry / "exe").st_ino)
        return found

    def reported_version(self):
        """The app version in the last state the linked computer's service reported to the Vantrel."""
        rows = harness.read_sqlite(self.other.data_dir / "vantrel.db", "SELECT state FROM computer_reports")
        return [json.loads(state).get("app_version") for state, in rows]

    def test_update_installs_and_restarts_as_the_new_version(self):
        # A links this computer to a Vantrel and leaves its page with a query open; its computer
        # service runs from A's bundle and reports A's version.
        self.env.press_keys("ctrl+shift+o", window=self.window)
        self.sign_in_from_chooser(self.other)
        self.approve(self.other, self.shown_code(self.other))
        page = self.other.url("/?view=list")
        page_ready = f"location.href === {json.dumps(page)} && {DASHBOARD_READY}"
        self.inspector.run_later(f"location.href = {json.dumps(page)}")
        self.inspector.wait_for(page_ready, 60, "the linked Vantrel's page")
        harness.wait_until(lambda: self.reported_version() == [SHIPPED], 60, "A's service to report to the Vantrel")
        a_services = self.services()
        self.assertEqual([parent for parent, _ in a_services.values()], [self.program.pid])

        self.publish("b")
        a_program = os.stat(self.bundle / "quenderly-shell").st_ino
        tmp_before = tree(self.tmp)
        alert = self.check_now()
        self.env.keep_screenshot(self.env.screenshot("update-restart-question.png"))
        self.answer()
        self.assertEqual(alert, RESTART)

        # The bundle's path now holds B, and the same process runs B's program from it.
        harness.wait_until(lambda: os.stat(self.bundle / "quenderly-shell").st_ino != a_program, 120, "the swap")
        harness.wait_until(lambda: os.stat(f"/proc/{self.program.pid}/exe").st_ino
                           == os.stat(self.bundle / "quenderly-shell").st_ino, 60, "B's program in the same process")
        self.assertIsNone(self.program.process.poll())
        self.inspector.wait_for(page_ready, 60, "the same page in B")
        self.assertFalse((self.env.program_config / "update-page").exists())

        expected = self.env.root / "expected"
        expected.mkdir()
        run("tar", "-xzf", self.b_archive, "-C", expected)
        self.assertEqual(tree(self.applications), tree(expected))
        for file in SERVICE_FILES:
            self.assertTrue((self.bundle / "computer" / file).is_file(), file)
        self.assertEqual(hashlib.sha256((self.bundle / "quenderly-shell").read_bytes()).digest(),
                         hashlib.sha256((UPDATE_BUILD / "b/Quenderly.app/quenderly-shell").read_bytes()).digest())
        self.assertEqual(tree(self.tmp), tmp_before)

        # B's own computer service serves the linked Vantrel: B's node runs it, under B's program,
        # and it reports B's version; A's service has ended.
        harness.wait_until(lambda: self.reported_version() == [HIGHER], 60, "B's service to report to the Vantrel")
        b_node = os.stat(self.bundle / "computer" / SERVICE_FILES[0]).st_ino
        self.assertEqual(list(self.services().values()), [(self.program.pid, b_node)])
        for pid in a_services:
            self.assertEqual(group_members(pid), [], "A's service")
        # Nothing went wrong on the way: no failed install or page, no bus name kept, no GLib warning.
        self.assertFalse([line for line in self.program.stderr_lines()
                          if any(word in line for word in ("install failed", "remember", "bus name", "CRITICAL"))])

        # B asks the feed with its own version, which is the one offered.
        alert = self.check_now()
        self.answer()
        self.assertEqual(alert, UP_TO_DATE)
        self.assertEqual(self.versions[-1], HIGHER)


if __name__ == "__main__":
    harness.run_tests()
