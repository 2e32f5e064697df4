"""The self-update on loopback against the command-line tools doing the same work (bench/run --update).

A realistic bundle (the update test's B, whose program trusts an update key of the build's own,
with the real computer service of build/Quenderly.app: the Node runtime, the service and the agent
adapters with their tools) is sealed and published with scripts/release and installed once. Then,
alternately after a warm-up of each, bench-update makes one update (feed request to Ready, then
the install over the bundle) against an HTTPS server on 127.0.0.1, and the tools do the same work
on the same archive: curl's download from the same server, minisign -V, tar -xzf, sha256sum of
every file, and for the install also sync. Prints the medians and ratios against the goals: the
download (with its signature check) at most 1.5 times curl's and minisign's, feed request to Ready
at most 1.2 times the tools', the install at most 1.5 times, and the peak resident memory at most
the archive plus 64 MiB. As the update also removes what it replaced (its staging folder in TMPDIR, the old bundle), the ratios with the
tools' rm -rf of their unpacked tree added follow.
"""

import base64
import http.server
import json
import os
import shutil
import ssl
import statistics
import subprocess
import tempfile
import threading
import time
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[1]
APP_CONFIG = json.loads((SOURCE_DIR / "app_config/app.json").read_text())
HOST = APP_CONFIG["downloadHost"]
RUNNING = "0.0.1"
OFFERED = "99.0.0"
RATIO_GOAL = 1.5
READY_GOAL = 1.2
MEMORY_HEADROOM = 64 * 1024 * 1024


def run(*command, **options):
    done = subprocess.run([str(part) for part in command], capture_output=True, text=True, **options)
    if done.returncode != 0:
        raise OSError(f"{Path(command[0]).name} failed ({done.returncode}): {done.stderr.strip()}")
    return done.stdout


def timed(*command):
    start = time.monotonic()
    run(*command)
    return time.monotonic() - start


def assemble(build_dir, bundle):
    """The update test's B with the whole computer service in place of its test copy."""
    shutil.copytree(build_dir / "tests/e2e/update/b/Quenderly.app", bundle, symlinks=True,
                    ignore=shutil.ignore_patterns("computer"))
    shutil.copytree(build_dir / "Quenderly.app/computer", bundle / "computer", symlinks=True)


def serve(root, feed, archive, name):
    """An HTTPS server for HOST on 127.0.0.1 answering the feed and the archive; (port, CA file)."""
    key, certificate = root / "server.key", root / "server.pem"
    run("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", certificate, "-days", "1", "-subj", f"/CN={HOST}", "-addext", f"subjectAltName=DNS:{HOST}")
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(certificate, key)
    answers = {}

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            path = self.path.split("?", 1)[0]
            body = answers.get(path) or next((v for k, v in answers.items() if k.endswith("/") and path.startswith(k)), None)
            self.send_response(200 if body is not None else 404)
            self.send_header("Content-Length", str(len(body or b"")))
            self.end_headers()
            self.wfile.write(body or b"")

        def log_message(self, *args):
            pass

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    port = server.server_address[1]
    release = json.loads(feed.read_text())
    for entry in release["platforms"].values():
        entry["url"] = f"https://{HOST}:{port}/desktop/stable/{OFFERED}/{name}"
    platform = next(iter(release["platforms"]))
    answers[f"/desktop/stable/{platform}/"] = json.dumps(release).encode()
    answers[f"/desktop/stable/{OFFERED}/{name}"] = archive.read_bytes()
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, port, certificate


def tools(archive, public_key, beside, fetch):
    """The tools' seconds: download, verify, unpack, hash, sync, and the removal of what was
    unpacked, which the update also does (its staging folder, the old bundle) but the goal leaves
    out. fetch is curl's command for the archive."""
    scratch = Path(tempfile.mkdtemp(dir=beside, prefix=".tools-"))
    try:
        seconds = {"download": timed(*fetch),
                   "verify": timed("minisign", "-V", "-q", "-p", public_key, "-m", archive),
                   "unpack": timed("tar", "-xzf", archive, "-C", scratch)}
        files = [str(Path(top, name)) for top, _, names in os.walk(scratch) for name in names
                 if not Path(top, name).is_symlink()]
        seconds["hash"] = timed("sha256sum", *files)
        seconds["sync"] = timed("sync")
        seconds["remove"] = timed("rm", "-rf", scratch)
        return seconds
    finally:
        shutil.rmtree(scratch, ignore_errors=True)


def main(build_dir, runs):
    root = Path(tempfile.mkdtemp(prefix="quenderly-bench-update-"))
    try:
        run("minisign", "-G", "-W", "-p", root / "seal.pub", "-s", root / "seal.key")
        # scripts/release signs only with the update key the bundle's program trusts.
        update_key = build_dir / "tests/e2e/update/updater.key"
        assemble(build_dir, root / "source/Quenderly.app")
        archive = Path(run(SOURCE_DIR / "scripts/release", root / "source/Quenderly.app", OFFERED, "stable",
                           root / "seal.key", update_key, root / "out").strip())
        feed = next((root / "out/desktop/stable").glob("*.json"))
        # Beside the archive, where minisign -V looks for it.
        signature = next(iter(json.loads(feed.read_text())["platforms"].values()))["signature"]
        archive.with_name(archive.name + ".minisig").write_bytes(base64.b64decode(signature))
        applications = root / "Applications"
        applications.mkdir()
        run("tar", "-xzf", archive, "-C", applications)
        unpacked = sum(path.stat().st_size for path in (applications / "Quenderly.app").rglob("*") if path.is_file()
                       and not path.is_symlink())
        files = sum(1 for path in (applications / "Quenderly.app").rglob("*") if path.is_file())

        server, port, certificate = serve(root, feed, archive, archive.name)
        env = {**os.environ, "SSL_CERT_FILE": str(certificate), "TMPDIR": str(root)}
        command = [build_dir / "bench/bench-update", f"https://{HOST}:{port}/desktop/stable/",
                   update_key.with_suffix(".pub"), applications / "Quenderly.app", RUNNING]

        fetch = ["curl", "--silent", "--fail", "--output", "/dev/null", "--cacert", certificate,
                 "--resolve", f"{HOST}:{port}:127.0.0.1", f"https://{HOST}:{port}/desktop/stable/{OFFERED}/{archive.name}"]

        def ours():
            return json.loads(run(*command, env=env).strip().splitlines()[-1])

        ours(), tools(archive, update_key.with_suffix(".pub"), applications, fetch)  # warm-up, not counted
        measured, baseline = [], []
        for turn in range(runs):
            if turn % 2 == 0:
                measured.append(ours())
                baseline.append(tools(archive, update_key.with_suffix(".pub"), applications, fetch))
            else:
                baseline.append(tools(archive, update_key.with_suffix(".pub"), applications, fetch))
                measured.append(ours())
        server.shutdown()

        size = archive.stat().st_size
        ready = statistics.median(m["ready_ms"] for m in measured) / 1000
        install = statistics.median(m["install_ms"] for m in measured) / 1000
        download = statistics.median(m["download_ms"] for m in measured) / 1000
        tools_download = statistics.median(b["download"] + b["verify"] for b in baseline)
        tools_ready = statistics.median(b["verify"] + b["unpack"] + b["hash"] for b in baseline)
        tools_install = statistics.median(b["verify"] + b["unpack"] + b["hash"] + b["sync"] for b in baseline)
        removal = statistics.median(b["remove"] for b in baseline)
        peak = max(m["peak_kib"] for m in measured) * 1024
        mib = 1024 * 1024
        print(f"bundle: {files} files, {unpacked / mib:.0f} MiB unpacked, archive {size / mib:.1f} MiB; "
              f"{runs} runs of each, alternating, after one warm-up each; medians")
        print(f"{'':34}{'ours':>10}{'tools':>10}{'ratio':>8}{'goal':>8}  {'with rm -rf':>12}")
        for label, value, base, goal, removed in (
                ("download, signature (s)", download, tools_download, RATIO_GOAL, 0),
                ("feed request to Ready (s)", ready, tools_ready, READY_GOAL, removal),
                ("install (s)", install, tools_install, RATIO_GOAL, removal)):
            verdict = "met" if value / base <= goal else "MISSED"
            print(f"{label:34}{value:10.2f}{base:10.2f}{value / base:8.2f}{'<= ' + str(goal):>8}  {verdict:6}"
                  f"{value / (base + removed):6.2f}")
        goal = size + MEMORY_HEADROOM
        verdict = "met" if peak <= goal else "MISSED"
        print(f"{'peak resident, bench-update (MiB)':34}{peak / mib:10.1f}{'':10}{'':8}{'<= ' + format(goal / mib, '.0f'):>8}  {verdict}")
        print("tools, medians (s): " + ", ".join(f"{step} {statistics.median(b[step] for b in baseline):.2f}"
                                                for step in ("download", "verify", "unpack", "hash", "sync", "remove")))
    finally:
        shutil.rmtree(root, ignore_errors=True)
