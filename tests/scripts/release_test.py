#!/usr/bin/env python3
"""scripts/release refuses to make a release its clients would refuse, each time with its sentence,
a non-zero exit and nothing written; a good one goes through. The bundle is the update test's A (its
program holds the update key the build made) with a small computer service: seven small files.
The good release packs a small program instead, one that holds the key as the real one does.

QUENDERLY_BUILD_DIR names the build folder (default: build).
"""

import base64
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("QUENDERLY_BUILD_DIR", SOURCE_DIR / "build")).resolve()
RELEASE = SOURCE_DIR / "scripts/release"
UPDATE_BUILD = BUILD_DIR / "tests/e2e/update"
UPDATE_KEY = UPDATE_BUILD / "updater.key"
SERVICE_FILES = (SOURCE_DIR / "computer/service_files.txt").read_text().split()


def make_key(folder, name):
    subprocess.run(["minisign", "-G", "-W", "-p", folder / f"{name}.pub", "-s", folder / f"{name}.key"],
                   check=True, capture_output=True, timeout=60)
    return folder / f"{name}.key"


def make_bundle(folder, leave_out=None):
    """A's program and seal tool (hard links) and the service's files, but leave_out."""
    folder.mkdir()
    for tool in ("quenderly-shell", "quenderly-seal"):
        os.link(UPDATE_BUILD / "a/Quenderly.app" / tool, folder / tool)
    for file in SERVICE_FILES:
        (folder / "computer" / file).parent.mkdir(parents=True, exist_ok=True)
        if file != leave_out:
            (folder / "computer" / file).write_text("// a service file\n")
    return folder


class Release(unittest.TestCase):
    def setUp(self):
        self.root = Path(tempfile.mkdtemp(prefix="quenderly-release-test-"))
        self.addCleanup(shutil.rmtree, self.root)
        self.seal_key = make_key(self.root, "seal")
        self.bundle = make_bundle(self.root / "Quenderly.app")

    def release(self, bundle, version, channel, update_key, output):
        return subprocess.run([RELEASE, bundle, version, channel, self.seal_key, update_key, output],
                              capture_output=True, text=True, timeout=300)

    def test_refuses_what_a_client_would_refuse_and_writes_nothing(self):
        other_key = make_key(self.root, "other-update")
        no_pi = make_bundle(self.root / "no-pi.app", leave_out=SERVICE_FILES[-1])
        no_node = make_bundle(self.root / "no-node.app", leave_out=SERVICE_FILES[0])
        (no_node / "computer" / SERVICE_FILES[0]).symlink_to("/usr/bin/env")
        no_program = make_bundle(self.root / "no-program.app")
        (no_program / "quenderly-shell").unlink()
        real_app = BUILD_DIR / "Quenderly.app"  # its program trusts app_config/updater.pub
        cases = [
            ("two numbers", (self.bundle, "1.4", "stable", UPDATE_KEY),
             "release: 1.4 is not a semantic version (such as 1.4.0 or 2.0.0-beta.1)."),
            ("a leading v", (self.bundle, "v1.4.0", "stable", UPDATE_KEY),
             "release: v1.4.0 is not a semantic version (such as 1.4.0 or 2.0.0-beta.1)."),
            ("a leading zero", (self.bundle, "1.04.0", "stable", UPDATE_KEY),
             "release: 1.04.0 is not a semantic version (such as 1.4.0 or 2.0.0-beta.1)."),
            ("an empty pre-release", (self.bundle, "1.4.0-", "stable", UPDATE_KEY),
             "release: 1.4.0- is not a semantic version (such as 1.4.0 or 2.0.0-beta.1)."),
            ("a channel the feed does not serve", (self.bundle, "1.4.0", "beta", UPDATE_KEY),
             "release: The update feed has no channel beta: it serves stable and staging."),
            ("a channel that is a path", (self.bundle, "1.4.0", "../stable", UPDATE_KEY),
             "release: The update feed has no channel ../stable: it serves stable and staging."),
            ("no program", (no_program, "1.4.0", "stable", UPDATE_KEY),
             f"release: {no_program} is not an application bundle: it has no quenderly-shell."),
            ("no pi adapter", (no_pi, "1.4.0", "stable", UPDATE_KEY),
             f"release: {no_pi} has no computer service, or only part of it: computer/{SERVICE_FILES[-1]} is missing."),
            ("the runtime a link", (no_node, "1.4.0", "stable", UPDATE_KEY),
             f"release: {no_node} has no computer service, or only part of it: computer/{SERVICE_FILES[0]} is missing."),
            ("another update key", (self.bundle, "1.4.0", "stable", other_key),
             f"release: The public half of {other_key} is not the update key that {self.bundle} trusts "
             "(the updater.pub it was built with)."),
            ("the built app's key is not the test's", (real_app, "1.4.0", "stable", UPDATE_KEY),
             f"release: The public half of {UPDATE_KEY} is not the update key that {real_app} trusts "
             "(the updater.pub it was built with)."),
            ("not a key", (self.bundle, "1.4.0", "stable", self.seal_key.with_suffix(".pub")),
             f"release: {self.seal_key.with_suffix('.pub')} is not a minisign secret key."),
        ]
        for name, (bundle, version, channel, update_key), sentence in cases:
            with self.subTest(name):
                output = self.root / f"output-{name}"
                done = self.release(bundle, version, channel, update_key, output)
                self.assertEqual((done.returncode, done.stderr, done.stdout), (1, sentence + "\n", ""))
                self.assertFalse(output.exists())

    def test_a_good_release_is_written(self):
        # The program's configuration holds the key as the Base64 text of its updater.pub.
        program = self.bundle / "quenderly-shell"
        program.unlink()
        key_text = base64.b64encode(UPDATE_KEY.with_suffix(".pub").read_bytes())
        program.write_bytes(b"\x7fELF\0" + key_text + b"\0the rest of the program\0")
        output = self.root / "output"
        done = self.release(self.bundle, "2.0.0-beta.1+build.5", "staging", UPDATE_KEY, output)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        archive = output / f"desktop/staging/2.0.0-beta.1+build.5/Quenderly_2.0.0-beta.1+build.5_{os.uname().machine}.app.tar.gz"
        self.assertEqual(done.stdout, f"{archive}\n")
        self.assertTrue(archive.is_file())
        self.assertTrue((output / f"desktop/staging/linux-{os.uname().machine}.json").is_file())


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
