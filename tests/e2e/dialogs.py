"""Reads the alerts a running program shows, through the accessibility bus.

    dialogs = Dialogs(env)
    program = env.start_program(env=dialogs.environment)
    alert = dialogs.wait_for(program.pid)    # Alert(title, message, buttons)

GTK 4 publishes every window's widgets over AT-SPI, a D-Bus protocol on a bus of its own that
the session bus starts on demand (org.a11y.Bus). An alert is a top-level window with the role
"dialog": its first two labels are the title and the message, its buttons follow. Only alerts
are walked, never the main window, whose web page would make a large tree.

Python 3 standard library and gdbus only; nothing waits for a fixed time.
"""

import ast
import re
import subprocess
import time
from dataclasses import dataclass

import harness

ROOT = "/org/a11y/atspi/accessible/root"
ACCESSIBLE = "org.a11y.atspi.Accessible"
# An alert takes no key or click for its first second on screen; what the user does later counts.
ANSWER_DELAY = 1.0


def wait_out_answer_delay():
    """Waits as a user who reads the alert before answering, from the moment it was seen on
    screen (it counts its second from its own earlier start), with room for a busy main loop:
    more in a slower build."""
    time.sleep(ANSWER_DELAY + 0.5 * harness.TIME_SCALE)


@dataclass
class Alert:
    title: str
    message: str
    buttons: list


def _value(output):
    """The one value of a gdbus reply such as "(<'text'>,)" or "(uint32 7,)"."""
    text = re.sub(r"^\((.*),\)$", r"\1", output.strip(), flags=re.S)
    text = re.sub(r"^<(.*)>$", r"\1", text, flags=re.S)
    text = re.sub(r"^(uint32|objectpath|@a\(so\)) ", "", text)
    return ast.literal_eval(text)


class Dialogs:
    def __init__(self, env):
        self.env = env
        self._address = None

    @property
    def environment(self):
        """What the program's environment needs for its widgets to be read here (the harness
        turns accessibility off for every program)."""
        return {"GTK_A11Y": "atspi"}

    def _gdbus(self, bus, destination, path, method, *args):
        done = subprocess.run(["gdbus", "call", *bus, "--dest", destination, "--object-path", path,
                               "--method", method, *args], env=self.env.env, capture_output=True, text=True, timeout=30)
        if done.returncode != 0:
            raise harness.HarnessError(f"gdbus {method} on {destination} {path} failed: {done.stderr.strip()}")
        return done.stdout

    def _call(self, destination, path, method, *args):
        if self._address is None:
            self._address = _value(self._gdbus(["--session"], "org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus.GetAddress"))
        return self._gdbus(["--address", self._address], destination, path, method, *args)

    def _children(self, name, path):
        output = self._call(name, path, f"{ACCESSIBLE}.GetChildren")
        return re.findall(r"\('([^']+)', (?:objectpath )?'([^']+)'\)", output)

    def _role(self, name, path):
        return _value(self._call(name, path, f"{ACCESSIBLE}.GetRoleName"))

    def _name(self, name, path):
        return _value(self._call(name, path, "org.freedesktop.DBus.Properties.Get", ACCESSIBLE, "Name"))

    def _application(self, pid):
        for name, _ in self._children("org.a11y.atspi.Registry", ROOT):
            owner = self._call("org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus.GetConnectionUnixProcessID", name)
            if _value(owner) == pid:
                return name
        return None

    def _read_alert(self, name, path):
        labels, buttons = [], []

        def walk(node):
            role = self._role(name, node)
            if role == "button":
                # A button's own name repeats its label; the label inside it is the text shown.
                buttons.extend(self._name(name, label) for _, label in self._children(name, node))
                return
            if role == "label":
                labels.append(self._name(name, node))
            for _, child in self._children(name, node):
                walk(child)

        walk(path)
        return Alert(labels[0] if labels else "", labels[1] if len(labels) > 1 else "", buttons)

    def shown(self, pid):
        """The alerts the program with that process id shows now, in the order AT-SPI lists them."""
        name = self._application(pid)
        if name is None:
            return []
        return [self._read_alert(name, path) for _, path in self._children(name, ROOT)
                if self._role(name, path) == "dialog"]

    def wait_for(self, pid, timeout=60):
        """The one alert the program shows, once it shows one."""
        def one():
            try:
                alerts = self.shown(pid)
            except harness.HarnessError:
                return None  # the bus or the application is still on its way
            if len(alerts) > 1:
                raise harness.HarnessError(f"the program shows {len(alerts)} alerts at once: {alerts}")
            return alerts[0] if alerts else None
        return harness.wait_until(one, timeout, f"an alert of process {pid}", interval=0.2)
