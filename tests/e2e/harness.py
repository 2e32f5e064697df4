"""End-to-end harness: the real program under Xvfb against the real Vantrel server.

    with Environment() as env:
        acme = env.start_vantrel("acme")
        program = env.start_program()
        program.wait_for_stderr("some line")
        env.screenshot("start.png")

An Environment owns a temporary HOME with its own XDG folders and Downloads, an Xvfb display,
a D-Bus session bus and a scripted browser registered as the default http/https handler.

It needs root: the first Environment moves the test process into network and mount namespaces
of its own. Its servers listen on port 443 of a private loopback, and the test host names and
each Vantrel's CA reach the program through files bind-mounted over /etc/hosts and the system CA
bundle, because the program's WebKit and its own HTTP client read only those; the X servers'
socket folder is its own too. Nothing outside the process and its children sees any of it, so any
number of runs go side by side; the mounts are taken back on exit, also when a step fails, and
end with the process in any case.

Set QUENDERLY_E2E_KEEP=1 to keep the temporary folder (logs, screenshots) after a run.
Processes are polled with deadlines; nothing waits for a fixed time.
"""

import contextlib
import ctypes
import http.server
import json
import os
import re
import secrets
import selectors
import shutil
import signal
import socket
import sqlite3
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
from dataclasses import dataclass
from pathlib import Path

SOURCE_DIR = Path(__file__).resolve().parents[2]
BUILD_DIR = Path(os.environ.get("QUENDERLY_BUILD_DIR", SOURCE_DIR / "build")).resolve()
BROWSER_SCRIPT = Path(__file__).resolve().with_name("scripted_browser.py")
APP_CONFIG = json.loads((SOURCE_DIR / "app_config/app.json").read_text())
APP_ID = APP_CONFIG["identifier"]  # names the program's folders under the XDG ones

# Each Vantrel needs an address of its own: every one listens on port 443.
DEFAULT_HOSTS = {
    "web.acme.quenderly.space": "127.0.0.1",
    "web.other.quenderly.space": "127.0.0.2",
}
SCREEN = "1600x1000x24"

HOSTS_FILE = Path("/etc/hosts")
HOSTS_MARKER = "# quenderly-e2e"
# The one trust file of everything here: GnuTLS's default trust store (WebKit's, through
# glib-networking), OpenSSL's default cert.pem links to it (the program's client, Python), and
# the computer service reads it by name.
SYSTEM_BUNDLE = Path("/etc/ssl/certs/ca-certificates.crt")
X_SOCKET_FOLDER = Path("/tmp/.X11-unix")  # where X servers put the socket files of their displays
XKB_OUTPUT_FOLDER = Path("/var/lib/xkb")  # where Xvfb compiles its keymap
BROWSER_DESKTOP_FILE = "quenderly-e2e-browser.desktop"
# Another program's URL scheme; the scripted browser stands in for its handler too, so a launch
# of it is logged like one of the browser.
OTHER_APP_SCHEME = "quenderly-e2e-app"
SKIP_STATUS = 77  # CTest's SKIP_RETURN_CODE for these tests
KEEP = os.environ.get("QUENDERLY_E2E_KEEP") == "1"  # each environment's folder outlives it
# Where a report of AddressSanitizer, LeakSanitizer or UndefinedBehaviorSanitizer begins.
SANITIZER_REPORT = re.compile(r"^==\d+==ERROR: \w+Sanitizer|^\S+:\d+:\d+: runtime error: ", re.MULTILINE)

# Variables of the caller's session that would lead our processes to other displays, buses or proxies.
FOREIGN_VARIABLES = (
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS", "SESSION_MANAGER",
    "XDG_SESSION_ID", "XDG_SESSION_TYPE", "XDG_CURRENT_DESKTOP", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS",
    "http_proxy", "https_proxy", "all_proxy", "no_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "NO_PROXY",
)


_open_environments = []


def run_tests():
    """Runs the calling script's unittest cases, which use an Environment: exits SKIP_STATUS when
    not root, and takes the environments down also when Ctrl-C or SIGTERM (CTest's time-out) ends
    the run in a class set-up, where unittest runs no class clean-ups."""
    if os.geteuid() != 0:
        print(f"{sys.argv[0]}: skipped: the end-to-end environment needs namespaces of its own, "
              "run it as root", file=sys.stderr)
        sys.exit(SKIP_STATUS)
    try:
        unittest.main(module="__main__")
    finally:
        for env in reversed(_open_environments):
            env.__exit__(None, None, None)


def spawn(command, **options):
    """subprocess.Popen for a process that must end with the harness: killed outright, the
    harness must not leave a server on port 443 or an X server behind. The parent-death signal
    is tied to the thread that starts the process, so start long-lived ones from the main thread."""
    return subprocess.Popen(["setpriv", "--pdeathsig", "TERM", "--", *command], **options)


class NotRoot(Exception):
    """The environment needs namespaces of its own; callers turn this into a skip."""


class HarnessError(Exception):
    pass


# A sanitizer build runs several times slower; its test preset sets this factor, and every wait of
# the harness stretches by it.
TIME_SCALE = float(os.environ.get("QUENDERLY_E2E_TIME_SCALE", "1"))
CHAT_PACING_MS = 80  # the Vantrel's own default
# Under AddressSanitizer every heap byte, WebKit's too, has an eighth of a byte of shadow: memory
# bounds stretch by this.
HEAP_SCALE = 9 / 8 if os.environ.get("QUENDERLY_E2E_SANITIZED") == "1" else 1


def wait_until(check, timeout, what, interval=0.05):
    """Polls check() until it returns something true and returns that; TimeoutError at the deadline."""
    timeout *= TIME_SCALE
    deadline = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"gave up after {timeout} s waiting for {what}")
        time.sleep(interval)


def read_line(stream, timeout, what, process=None):
    """Reads one line from a pipe (a file object or descriptor) within the deadline, and nothing
    after it: what follows stays in the pipe for the next reader."""
    fd = stream if isinstance(stream, int) else stream.fileno()
    timeout *= TIME_SCALE
    deadline = time.monotonic() + timeout
    data = b""
    with selectors.DefaultSelector() as selector:
        selector.register(fd, selectors.EVENT_READ)
        while b"\n" not in data:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"gave up after {timeout} s waiting for {what}")
            if not selector.select(left):
                continue
            chunk = os.read(fd, 1)
            if not chunk:
                ended = f" (exit status {process.wait()})" if process else ""
                raise HarnessError(f"the pipe closed before {what}{ended}")
            data += chunk
    return data.split(b"\n", 1)[0].decode()


def resolve(host):
    """The IPv4 address the system resolver gives for host (the /etc/hosts mapping)."""
    return socket.getaddrinfo(host, 443, socket.AF_INET, socket.SOCK_STREAM)[0][4][0]


def tail(path, lines=30):
    try:
        return "\n".join(Path(path).read_text(errors="replace").splitlines()[-lines:])
    except OSError:
        return ""


def read_sqlite(path, query, parameters=()):
    """The rows of a query, read-only, beside the process that writes the database; a brief lock
    is waited out."""
    connection = sqlite3.connect(f"file:{path}?mode=ro", uri=True, timeout=10)
    try:
        return connection.execute(query, parameters).fetchall()
    finally:
        connection.close()


def _crop(region):
    return [] if region is None else ["-crop", "{2}x{3}+{0}+{1}".format(*region), "+repage"]


def image_colours(path, region=None):
    """How many distinct colours the image, or its region (x, y, width, height), holds: one or
    two for a blank window, hundreds for a page with text."""
    done = subprocess.run(["convert", path, *_crop(region), "-format", "%k", "info:"],
                          capture_output=True, text=True, timeout=60, check=True)
    return int(done.stdout)


def image_signature(path):
    """A digest of the image's pixels (not of its file, which also holds times)."""
    done = subprocess.run(["identify", "-format", "%#", path], capture_output=True, text=True, timeout=60, check=True)
    return done.stdout


def image_signature_of(path, region):
    """A digest of the pixels of a region (x, y, width, height) of the image."""
    done = subprocess.run(["convert", path, *_crop(region), "-format", "%#", "info:"],
                          capture_output=True, text=True, timeout=60, check=True)
    return done.stdout


def image_pixels(path, region):
    """{(x, y): (red, green, blue)} of a region (x, y, width, height) of the image, 8 bits each;
    coordinates are the image's own."""
    done = subprocess.run(["convert", path, *_crop(region), "-depth", "8", "txt:-"],
                          capture_output=True, text=True, timeout=60, check=True)
    pixels = {}
    for match in re.finditer(r"^(\d+),(\d+): \((\d+),(\d+),(\d+)", done.stdout, re.MULTILINE):
        x, y, red, green, blue = map(int, match.groups())
        pixels[(x + region[0], y + region[1])] = (red, green, blue)
    return pixels


def stop_process(process, timeout=10, group=False):
    """SIGTERM, then SIGKILL after the timeout. With group (a process started in a session of
    its own), whatever is left of its process group is killed afterwards."""
    if process.poll() is None:
        process.terminate()
        try:
            # A sanitizer build's leak check at exit must not be cut short.
            process.wait(timeout * TIME_SCALE)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    if group:
        # Helpers it started (WebKit's web and network processes, say) must not outlive the run.
        with contextlib.suppress(ProcessLookupError):
            os.killpg(process.pid, signal.SIGKILL)
    return process.returncode


def desktop_exec_argument(text):
    # Desktop-entry quoting: a double-quoted argument escapes " ` $ \, the field code sign is
    # doubled, and the key's value escapes its backslashes once more.
    quoted = '"' + re.sub(r'(["`$\\])', r"\\\1", text.replace("%", "%%")) + '"'
    return quoted.replace("\\", "\\\\")


@dataclass
class Vantrel:
    label: str
    host: str
    address: str
    port: int
    data_dir: Path
    ca_file: Path
    user: str
    password: str
    process: subprocess.Popen
    log: Path

    @property
    def origin(self):
        return f"https://{self.host}"

    def url(self, path="/"):
        return self.origin + path

    def log_lines(self):
        return self.log.read_text(errors="replace").splitlines()

    def wait_for_log(self, pattern, timeout=30, start=0):
        """The re.Match of the first line of the server's log, from line number start on, that
        matches the regular expression (one line per request: "vantrel-server: GET / 200")."""
        expression = re.compile(pattern)

        def found():
            if self.process.poll() is not None:
                raise HarnessError(f"the Vantrel {self.label!r} ended with status {self.process.returncode}; "
                                   f"it says:\n{tail(self.log)}")
            return next((m for line in self.log_lines()[start:] if (m := expression.search(line))), None)

        try:
            return wait_until(found, timeout, f"a line of {self.label}'s log matching {pattern!r}")
        except TimeoutError as error:
            raise TimeoutError(f"{error}; the log ends:\n{tail(self.log)}") from None


class NotificationLog:
    """What the test bus's notification service was asked to show, one record per Notify:
    {"id", "app_name", "summary", "body", "actions"}."""

    def __init__(self, path, process):
        self.path = path
        self.process = process

    def records(self):
        return [json.loads(line) for line in self.path.read_text().splitlines() if line.strip()]

    def wait_for(self, summary, timeout=30):
        """The first record whose summary matches the regular expression."""
        expression = re.compile(summary)

        def found():
            if self.process.poll() is not None:
                raise HarnessError(f"the notification service ended with status {self.process.returncode}")
            return next((record for record in self.records() if expression.search(record["summary"])), None)

        try:
            return wait_until(found, timeout, f"a notification whose summary matches {summary!r}")
        except TimeoutError as error:
            raise TimeoutError(f"{error}; shown so far: {self.records()}") from None


class Program:
    """A program started in the environment, with its standard error in a file."""

    def __init__(self, env, process, stderr_file, inspector=None):
        self.env = env
        self.process = process
        self.stderr_file = stderr_file
        self.inspector = inspector
        self._stopped = False

    @property
    def pid(self):
        return self.process.pid

    def stderr_lines(self):
        return self.stderr_file.read_text(errors="replace").splitlines()

    def check_running(self, what):
        """HarnessError, with the end of its standard error, once the program has ended."""
        if self.process.poll() is not None:
            raise HarnessError(f"the program ended with status {self.process.returncode} before {what}; "
                               f"its stderr ends:\n{tail(self.stderr_file)}")

    def wait_for_stderr(self, pattern, timeout=30):
        """Returns the re.Match of the first stderr line matching the regular expression."""
        expression = re.compile(pattern)

        def found():
            for line in self.stderr_lines():
                if match := expression.search(line):
                    return match
            self.check_running(f"a stderr line matching {pattern!r}")
            return None

        try:
            return wait_until(found, timeout, f"a stderr line matching {pattern!r}")
        except TimeoutError as error:
            raise TimeoutError(f"{error}; stderr ends:\n{tail(self.stderr_file)}") from None

    def wait_for_file(self, path, timeout=30, condition=None):
        """Waits until path exists (and condition(path) holds, when given) while the program runs."""
        path = Path(path)

        def ready():
            if path.exists() and (condition is None or condition(path)):
                return True
            self.check_running(f"{path} was ready")
            return False

        wait_until(ready, timeout, f"{path}")
        return path

    def window(self, timeout=30, class_name="Quenderly", name=None):
        """The X id of the program's first visible window that matches, once one is mapped."""
        def search():
            self.check_running("its window appeared")
            return self.env.find_windows(pid=self.pid, class_name=class_name, name=name)
        return wait_until(search, timeout, f"a window of the program (class {class_name!r}, name {name!r})")[0]

    def wait_for_exit(self, timeout=30):
        timeout *= TIME_SCALE
        try:
            return self.process.wait(timeout)
        except subprocess.TimeoutExpired:
            raise TimeoutError(f"the program still runs after {timeout} s") from None

    def stop(self):
        """Stops the program and the helpers it started; its exit status. Idempotent. A
        sanitizer's report in its standard error fails the run here, whatever the status: a
        sanitizer build's program may have ended on one long before."""
        if not self._stopped:
            # Once only: later, its process group's number may belong to someone else.
            self._stopped = True
            if self.inspector:
                self.inspector.close()
            stop_process(self.process, group=True)
            text = self.stderr_file.read_text(errors="replace")
            if report := SANITIZER_REPORT.search(text):
                raise HarnessError(f"the program (status {self.process.returncode}) reported:\n"
                                   + "\n".join(text[report.start():].splitlines()[:80]))
        return self.process.returncode


class Environment:
    def __init__(self, build_dir=None, hosts=None):
        self.build_dir = Path(build_dir or BUILD_DIR).resolve()  # programs start in HOME
        self.hosts = dict(DEFAULT_HOSTS if hosts is None else hosts)
        self.vantrels = {}
        self._programs = 0

    # Set-up and clean-up.

    def __enter__(self):
        if os.geteuid() != 0:
            raise NotRoot("the end-to-end environment needs namespaces of its own: run it as root")
        _isolate()
        self._stack = contextlib.ExitStack()
        try:
            self._stack.enter_context(_sigterm_interrupts())
            self._make_home()
            self._start_display()
            self._start_bus()
            self._map_hosts()
            self._cover_trust_folder()
            self._register_browser()
        except BaseException:
            self._stack.close()
            raise
        _open_environments.append(self)
        return self

    def __exit__(self, *exception):
        with contextlib.suppress(ValueError):
            _open_environments.remove(self)
        self._stack.close()
        return False

    def _make_home(self):
        self.root = Path(tempfile.mkdtemp(prefix="quenderly-e2e-"))
        if KEEP:
            self._stack.callback(print, f"quenderly-e2e: kept {self.root}", file=sys.stderr)
        else:
            self._stack.callback(shutil.rmtree, self.root, ignore_errors=True)
        self.home = self.root / "home"
        self.config_home = self.home / ".config"
        self.data_home = self.home / ".local/share"
        self.cache_home = self.home / ".cache"
        self.runtime_dir = self.root / "runtime"
        self.downloads = self.home / "Downloads"
        for folder in (self.config_home, self.data_home, self.cache_home, self.downloads):
            folder.mkdir(parents=True)
        self.runtime_dir.mkdir(mode=0o700)
        # GLib finds the Downloads folder through user-dirs.dirs only.
        (self.config_home / "user-dirs.dirs").write_text('XDG_DOWNLOAD_DIR="$HOME/Downloads"\n')

        env = {name: value for name, value in os.environ.items() if name not in FOREIGN_VARIABLES}
        env.update({
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.config_home),
            "XDG_DATA_HOME": str(self.data_home),
            "XDG_CACHE_HOME": str(self.cache_home),
            "XDG_RUNTIME_DIR": str(self.runtime_dir),
            "SSL_CERT_FILE": str(SYSTEM_BUNDLE),
            "GDK_BACKEND": "x11",
            "NO_AT_BRIDGE": "1",
            "GTK_A11Y": "none",
        })
        self.env = env

    def _start_display(self):
        log = open(self.root / "xvfb.log", "wb")
        self._stack.callback(log.close)
        read_end, write_end = os.pipe()
        try:
            # -displayfd lets Xvfb pick a free display and say which once it accepts clients.
            process = spawn(
                ["Xvfb", "-displayfd", str(write_end), "-screen", "0", SCREEN, "-nolisten", "tcp", "-noreset"],
                pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
            self._stack.callback(stop_process, process)
            os.close(write_end)
            write_end = None
            number = read_line(read_end, 30, "Xvfb's display number", process)
        except HarnessError as error:
            raise HarnessError(f"{error}; Xvfb says:\n{tail(self.root / 'xvfb.log')}") from None
        finally:
            os.close(read_end)
            if write_end is not None:
                os.close(write_end)
        self.display = f":{number.strip()}"
        self.env["DISPLAY"] = self.display

    def _start_bus(self):
        log = open(self.root / "dbus.log", "wb")
        self._stack.callback(log.close)
        address = f"unix:path={self.runtime_dir}/bus"
        process = spawn(
            ["dbus-daemon", "--session", "--nofork", f"--address={address}", "--print-address=1"],
            env=self.env, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
        self._stack.callback(process.stdout.close)
        self._stack.callback(stop_process, process)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = read_line(process.stdout, 30, "the D-Bus address", process)

    def _map_hosts(self):
        text = HOSTS_FILE.read_text()
        lines = "".join(f"{address}\t{host}\t{self.hosts_marker}\n" for host, address in self.hosts.items())
        cover = self.root / "hosts"
        cover.write_text(text + ("" if text.endswith("\n") or not text else "\n") + lines)
        self._cover(cover, HOSTS_FILE)

    def _cover_trust_folder(self):
        # The whole folder, not the bundle alone: update-ca-certificates replaces the bundle by a
        # rename, which takes any mount on the file itself away, in every namespace.
        self._trust_folder = self.root / "certs"
        shutil.copytree(SYSTEM_BUNDLE.parent, self._trust_folder, symlinks=True)
        self._cover(self._trust_folder, SYSTEM_BUNDLE.parent)

    @property
    def hosts_marker(self):
        """Ends each line this environment adds to /etc/hosts."""
        return f"{HOSTS_MARKER} {self.root.name}"

    def _register_browser(self):
        self.browser_log = self.root / "browser.log"
        self.browser_log.touch()
        self._browser_config = self.root / "browser.json"
        self._browser = {"log": str(self.browser_log), "mode": "sign-in", "ca_file": str(SYSTEM_BUNDLE), "users": {}}
        self._write_browser_config()
        command = " ".join(desktop_exec_argument(part) for part in
                           (sys.executable, str(BROWSER_SCRIPT), "--config", str(self._browser_config)))
        self._browser_command = command
        self.set_https_handler(True)

    def set_https_handler(self, registered):
        """Registers the scripted browser for https (the default), or leaves https without any
        handler, so that the program's opener fails; GIO notices the change while it runs."""
        schemes = ["http", *(["https"] if registered else []), OTHER_APP_SCHEME]
        (self.data_home / "applications").mkdir(parents=True, exist_ok=True)
        (self.data_home / "applications" / BROWSER_DESKTOP_FILE).write_text(
            "[Desktop Entry]\nType=Application\nName=Scripted browser\nNoDisplay=true\n"
            f"Exec={self._browser_command} %u\nMimeType={''.join(f'x-scheme-handler/{scheme};' for scheme in schemes)}\n")
        (self.config_home / "mimeapps.list").write_text(
            "[Default Applications]\n" + "".join(f"x-scheme-handler/{scheme}={BROWSER_DESKTOP_FILE}\n" for scheme in schemes))

    def _write_browser_config(self):
        scratch = self._browser_config.with_suffix(".new")
        scratch.write_text(json.dumps(self._browser, indent=2))
        scratch.replace(self._browser_config)  # a launch never reads half a file

    def _trust(self, ca_file):
        """Adds the CA to the bundle under the cover; a program that already read the bundle
        keeps what it read."""
        bundle = self._trust_folder / SYSTEM_BUNDLE.name
        scratch = bundle.with_suffix(".new")
        scratch.write_text(bundle.read_text() + "\n" + Path(ca_file).read_text())
        scratch.replace(bundle)  # a reader never sees half a file

    def _cover(self, source, target):
        """Lays source over target for this process and its children until the environment
        ends. Covers stack: a nested environment's lies over this one's."""
        _run(["mount", "--bind", source, target])
        self._stack.callback(_run, ["umount", target])

    # The Vantrel server.

    def start_vantrel(self, label="acme", user="ada", password=None, extra_args=(), timeout=30):
        """Starts build/vantrel-server as web.LABEL.quenderly.space on its mapped address, port 443,
        with one user, and trusts its CA. The scripted browser signs in there as that user."""
        host = f"web.{label}.quenderly.space"
        if host not in self.hosts:
            raise HarnessError(f"{host} is not among the mapped hosts {sorted(self.hosts)}")
        if label in self.vantrels:
            raise HarnessError(f"a Vantrel {label!r} already runs")
        server = self.build_dir / "vantrel-server"
        data_dir = self.root / f"vantrel-{label}"
        password = password or secrets.token_urlsafe(12)
        added = subprocess.run([server, "add-user", "--data", data_dir, user], input=password + "\n",
                               capture_output=True, text=True, timeout=timeout)
        if added.returncode != 0:
            raise HarnessError(f"adding {user} to {label} failed: {added.stderr.strip()}")

        log_path = self.root / f"vantrel-{label}.log"
        log = open(log_path, "wb")
        self._stack.callback(log.close)
        address = self.hosts[host]
        process = spawn(
            [server, "serve", "--address", address, "--port", "443", "--data", data_dir, "--label", label,
             # A slower build takes longer to show a reply, so its pieces come as much further apart.
             "--chat-pacing", str(round(CHAT_PACING_MS * TIME_SCALE)), *extra_args],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
        self._stack.callback(process.stdout.close)
        self._stack.callback(_stop_server, process, label, log_path)
        try:
            line = read_line(process.stdout, timeout, f"{label}'s listening line", process)
        except (HarnessError, TimeoutError) as error:
            raise HarnessError(f"{error}; the server says:\n{tail(log_path)}") from None
        listening = re.search(r"listening on https://(\S+):(\d+) as https://(\S+)$", line)
        if not listening or listening.group(3) != host:
            raise HarnessError(f"unexpected first line from the server: {line!r}")

        vantrel = Vantrel(label, host, address, int(listening.group(2)), data_dir, data_dir / "ca.pem",
                          user, password, process, log_path)
        self._trust(vantrel.ca_file)
        self.vantrels[label] = vantrel
        self._browser["users"][host] = {"name": user, "password": password}
        self._write_browser_config()
        return vantrel

    # A plain web site.

    def start_site(self, host, pages):
        """Serves pages over HTTPS as host (one of the mapped hosts) on its address, port 443, with
        a certificate from a CA of its own that the environment trusts. pages maps a path to
        (status, {header: value}, body), or is a function that gives that for a path. Returns the
        list of paths asked for, as they come."""
        if host not in self.hosts:
            raise HarnessError(f"{host} is not among the mapped hosts {sorted(self.hosts)}")
        folder = self.root / f"site-{host}"
        folder.mkdir()
        ca_key, ca, key, request, certificate, extensions = (
            folder / name for name in ("ca.key", "ca.pem", "site.key", "site.csr", "site.pem", "site.ext"))
        extensions.write_text(f"subjectAltName=DNS:{host}\nbasicConstraints=critical,CA:FALSE\nextendedKeyUsage=serverAuth\n")
        for command in (
                ["req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", ca_key,
                 "-out", ca, "-days", "2", "-subj", f"/CN=Quenderly e2e CA for {host}",
                 "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign"],
                ["req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                 "-out", request, "-subj", f"/CN={host}"],
                ["x509", "-req", "-in", request, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial", "-out", certificate,
                 "-days", "2", "-extfile", extensions]):
            done = subprocess.run(["openssl", *command], capture_output=True, text=True, timeout=60)
            if done.returncode != 0:
                raise HarnessError(f"openssl {command[0]} failed: {done.stderr.strip()}")
        context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
        context.load_cert_chain(certificate, key)
        asked = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                asked.append(self.path)
                path = self.path.split("?", 1)[0]
                status, headers, body = pages(path) if callable(pages) else pages.get(path, (404, {}, "not here"))
                body = body.encode() if isinstance(body, str) else body
                self.send_response(status)
                for name, value in {"Content-Type": "text/html; charset=utf-8", **headers}.items():
                    self.send_header(name, value)
                if status != 204:  # which has no body to measure
                    self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass  # the list of paths is the log

        server = http.server.ThreadingHTTPServer((self.hosts[host], 443), Handler)
        server.socket = context.wrap_socket(server.socket, server_side=True)
        thread = threading.Thread(target=server.serve_forever, daemon=True)
        thread.start()
        self._stack.callback(server.server_close)
        self._stack.callback(server.shutdown)
        self._trust(ca)
        return asked

    def start_download_server(self, folder):
        """Serves folder (what scripts/release writes) as the maker's download server, on the
        download host: the feed's path /desktop/CHANNEL/PLATFORM/VERSION answers the channel's
        PLATFORM.json, or 204 without one; any other path the file below folder. Returns the list
        of versions the feed was asked with, as they come."""
        folder = Path(folder).resolve()
        feed = re.compile(r"^/desktop/([a-z]+)/([a-z0-9_-]+)/([^/]+)$")
        versions = []

        def answer(path):
            path = urllib.parse.unquote(path)
            if asked := feed.match(path):
                channel, platform, version = asked.groups()
                versions.append(version)
                release = folder / "desktop" / channel / f"{platform}.json"
                if not release.is_file():
                    return 204, {}, b""
                return 200, {"Content-Type": "application/json"}, release.read_bytes()
            file = (folder / path.lstrip("/")).resolve()
            if file.is_relative_to(folder) and file.is_file():
                return 200, {"Content-Type": "application/gzip"}, file.read_bytes()
            return 404, {}, "not here"

        self.start_site(APP_CONFIG["downloadHost"], answer)
        return versions

    # Notifications.

    def log_notifications(self):
        """Starts a notification service on the test bus that logs instead of showing (without
        one, the program finds no notification service); its NotificationLog. Call it from the
        main thread, before the program starts, at most once per environment."""
        path = self.root / "notifications.log"
        path.touch()
        errors = open(self.root / "notifications.stderr", "wb")
        self._stack.callback(errors.close)
        process = spawn([self.build_dir / "tests/e2e/e2e-notification-log", path], env=self.env,
                        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=errors)
        self._stack.callback(process.stdout.close)
        self._stack.callback(stop_process, process)
        try:
            read_line(process.stdout, 30, "the notification service's ready line", process)
        except (HarnessError, TimeoutError) as error:
            raise HarnessError(f"{error}; it says:\n{tail(self.root / 'notifications.stderr')}") from None
        return NotificationLog(path, process)

    # The scripted browser.

    def set_browser_mode(self, mode):
        """"sign-in" (the default) or "log-only"; read at every launch of the browser."""
        if mode not in ("sign-in", "log-only"):
            raise ValueError(f"unknown browser mode {mode!r}")
        self._browser["mode"] = mode
        self._write_browser_config()

    def browser_records(self):
        return [json.loads(line) for line in self.browser_log.read_text().splitlines() if line.strip()]

    def opened_urls(self):
        return [record["url"] for record in self.browser_records() if record["event"] == "opened"]

    def wait_for_browser(self, url_pattern, timeout=30):
        """The record that ends the browser's handling of a URL matching the regular expression."""
        expression = re.compile(url_pattern)
        try:
            return wait_until(lambda: next((r for r in self.browser_records() if r["event"] in ("done", "failed")
                                            and expression.search(r["url"])), None),
                              timeout, f"the browser to finish with a URL matching {url_pattern!r}")
        except TimeoutError as error:
            output = tail(str(self.browser_log) + ".output")
            raise TimeoutError(f"{error}; the browser logged {self.browser_records()}; its output:\n{output}") from None

    # The display.

    def run_x(self, *command, timeout=30):
        """Runs an X client on the display; returns its standard output."""
        done = subprocess.run(command, env=self.env, capture_output=True, text=True, timeout=timeout)
        if done.returncode != 0:
            raise HarnessError(f"{' '.join(map(str, command))} failed ({done.returncode}): {done.stderr.strip()}")
        return done.stdout

    def find_windows(self, pid=None, class_name=None, name=None):
        """Visible windows matching every given criterion (class and name are regular expressions)."""
        def search(*pattern):
            command = ["xdotool", "search", "--all", "--onlyvisible"]
            if pid is not None:
                command += ["--pid", str(pid)]
            # xdotool exits 1 when nothing matches: that is an empty list here, not an error.
            done = subprocess.run([*command, *pattern], env=self.env, capture_output=True, text=True, timeout=30)
            return done.stdout.split()

        # --class and --name are flags that pick which fields xdotool's one pattern is matched
        # against, so a class and a name take a search each; the windows are those both found.
        if class_name is None and name is None:
            return search()
        found = search("--class", class_name) if class_name is not None else None
        if name is not None:
            named = search("--name", name)
            found = named if found is None else [window for window in found if window in named]
        return found

    def screenshot(self, name="screen.png"):
        """Saves the whole display as a PNG in the environment's folder; returns its path."""
        path = self.root / name
        self.run_x("import", "-display", self.display, "-window", "root", path)
        return path

    def focus(self, window):
        self.run_x("xdotool", "windowfocus", "--sync", window)

    def type_text(self, text, window=None):
        if window is not None:
            self.focus(window)
        self.run_x("xdotool", "type", "--delay", "20", "--", text)

    def press_keys(self, *keys, window=None):
        """Presses key combinations such as "ctrl+l" or "Return" in turn."""
        if window is not None:
            self.focus(window)
        self.run_x("xdotool", "key", "--delay", "20", *keys)

    def close_window(self, window):
        """Asks the window to close as a window manager's close button would."""
        self.run_x(self.build_dir / "tests/e2e/e2e-close-window", window)

    def window_name(self, window):
        """The window's title as the X server has it."""
        return self.run_x("xdotool", "getwindowname", window).rstrip("\n")

    def window_geometry(self, window):
        """(x, y, width, height) of the window on the screen."""
        shell = self.run_x("xdotool", "getwindowgeometry", "--shell", window)
        fields = dict(line.split("=", 1) for line in shell.split())
        return tuple(int(fields[key]) for key in ("X", "Y", "WIDTH", "HEIGHT"))

    def drawn_screenshot(self, name, window, band=60, colours=100):
        """A screenshot once the window's page is drawn and still: below the title-bar band it
        shows more than `colours` colours (blank or not yet painted it has one or two, a page with
        text hundreds), and two screenshots in a row are the same, so that no fade and no frame
        on its way is caught half done. A window just mapped takes a moment to get its first
        frame from WebKit."""
        x, y, width, height = self.window_geometry(window)
        region = (x, y + band, width, height - band)
        previous = [None]

        def drawn():
            path = self.screenshot(name)
            signature = image_signature(path)
            still, previous[0] = signature == previous[0], signature
            return path if still and image_colours(path, region) > colours else None
        return wait_until(drawn, 30, f"the page in window {window} to be drawn and still", interval=0.2)

    def keep_screenshot(self, path):
        """Copies a screenshot into the build folder, where it outlives the run; the copy's path."""
        folder = self.build_dir / "tests/e2e/screenshots"
        folder.mkdir(parents=True, exist_ok=True)
        return Path(shutil.copyfile(path, folder / Path(path).name))

    # Programs.

    @property
    def program_config(self):
        """The program's configuration folder ("last-origin" and the like)."""
        return self.config_home / APP_ID

    @property
    def program_path(self):
        """The program of the application bundle the build assembles."""
        return self.build_dir / "Quenderly.app/quenderly-shell"

    def clear_program_files(self):
        """Removes what the program keeps between launches (configuration, cookies, device key,
        caches), so that its next launch is a first one."""
        for folder in (self.config_home, self.data_home, self.cache_home):
            shutil.rmtree(folder / APP_ID, ignore_errors=True)

    def start_program(self, path=None, args=(), env=None, inspector=None):
        """Starts the program of the application bundle build/Quenderly.app, as a user does (or
        path: another bundle's) in the environment; stopped on exit. With an
        inspector (inspector.PageInspector), the program's pages are read through it, and its
        calls fail at once, with the program's last words, when the program has ended."""
        self._programs += 1
        stderr_file = self.root / f"program-{self._programs}.stderr"
        output = open(stderr_file, "wb")
        self._stack.callback(output.close)
        environment = {**self.env, **(inspector.environment if inspector else {}), **(env or {})}
        process = spawn([path or self.program_path, *args], env=environment,
                        cwd=self.home, stdin=subprocess.DEVNULL, stdout=output, stderr=output, start_new_session=True)
        program = Program(self, process, stderr_file, inspector)
        self._stack.callback(program.stop)
        if inspector:
            inspector.program = program
        return program


def _stop_server(process, label, log_path):
    # The server ends with 0 on SIGTERM: anything else (a sanitizer's report, say) fails the run.
    status = stop_process(process)
    if status != 0:
        raise HarnessError(f"the Vantrel {label!r} ended with status {status}; it says:\n{tail(log_path)}")


@contextlib.contextmanager
def _sigterm_interrupts():
    # SIGTERM (timeout(1), CTest's time-out) would end the process without any clean-up; as a
    # KeyboardInterrupt it unwinds the with-blocks. unittest records SystemExit as a test error
    # and goes on, but lets KeyboardInterrupt through.
    previous = signal.getsignal(signal.SIGTERM)
    if previous != signal.SIG_DFL or threading.current_thread() is not threading.main_thread():
        yield
        return
    signal.signal(signal.SIGTERM, signal.default_int_handler)
    try:
        yield
    finally:
        signal.signal(signal.SIGTERM, previous)


_CLONE_NEWNS = 0x00020000
_CLONE_NEWNET = 0x40000000
_outside = {}  # the namespaces the process started in, by kind: an open descriptor of each


def _isolate():
    """Moves the process into new network and mount namespaces, once: a loopback of its own
    (all of 127/8, port 443 free) and mounts that nobody else sees. Must run while the process
    has one thread, before any server starts."""
    if _outside:
        return
    kept = {kind: os.open(f"/proc/self/ns/{kind}", os.O_RDONLY) for kind in ("net", "mnt")}
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.unshare(_CLONE_NEWNET | _CLONE_NEWNS) != 0:
        error = ctypes.get_errno()
        for descriptor in kept.values():
            os.close(descriptor)
        raise HarnessError(f"unshare of the network and mount namespaces failed: {os.strerror(error)}")
    _outside.update(kept)
    # A copied mount tree may still share propagation with the original: made private, the
    # covers stay here.
    _run(["mount", "--make-rprivate", "/"])
    _run(["ip", "link", "set", "lo", "up"])
    # GLib's resolver (WebKit's) asks getaddrinfo with AI_ADDRCONFIG, which counts no IPv4
    # address on a bare loopback (127.0.0.1 is left out) and so finds no host at all.
    _run(["ip", "address", "add", "127.0.1.1/8", "dev", "lo"])
    # Xvfb -displayfd takes the first display whose abstract socket is free, and those are per
    # network namespace: every run gets :0 and lays its /tmp/.X11-unix/X0 over the others'.
    # WebKit's sandboxed web process, in a network namespace of its own, reaches the display by
    # that file only, so each run keeps the folder to itself.
    X_SOCKET_FOLDER.mkdir(mode=0o1777, exist_ok=True)
    _run(["mount", "-t", "tmpfs", "-o", "mode=1777", "quenderly-e2e-x11", X_SOCKET_FOLDER])
    # Xvfb compiles its keymap into a file named after the display, the same :0 in every run: two
    # starting at once overwrite each other's and one fails ("Failed to compile keymap").
    XKB_OUTPUT_FOLDER.mkdir(mode=0o755, exist_ok=True)
    _run(["mount", "-t", "tmpfs", "-o", "mode=755", "quenderly-e2e-xkb", XKB_OUTPUT_FOLDER])


def run_outside(command, timeout=30):
    """Runs a command in the namespaces the process started in (where other runs and the rest of
    the system live); its subprocess.CompletedProcess, text output captured."""
    if not _outside:
        raise HarnessError("the process has not left its first namespaces yet")
    paths = {kind: f"/proc/{os.getpid()}/fd/{descriptor}" for kind, descriptor in _outside.items()}
    return subprocess.run(["nsenter", f"--net={paths['net']}", f"--mount={paths['mnt']}", "--", *command],
                          pass_fds=tuple(_outside.values()), capture_output=True, text=True, timeout=timeout)


def _run(command):
    done = subprocess.run(command, capture_output=True, text=True, timeout=60)
    if done.returncode != 0:
        raise HarnessError(f"{' '.join(map(str, command))} failed: {done.stderr.strip()}")
