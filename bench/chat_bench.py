"""The chat view's memory, for bench/run --chat-view: bench-shell on a signed-in Vantrel's
dashboard, once with the chat view the shell makes there (measured after its page has loaded
too) and once with that view closed as soon as it is made, alternately.

The bridge's latency, for bench/run --chat-bridge: in one run of bench-shell --titles, the same
server event (the first event of a message posted to a chat thread) and the same WebSocket echo
(the screen socket's ping and pong), alternately seen by the dashboard's own page directly and by
the chat page through the bridge; each page shows an arrival by changing its title, which the
program stamps for both alike.

It runs in the end-to-end environment of tests/e2e (root: in namespaces of its own, the Vantrel's
host name goes into /etc/hosts and its CA into the system store), with
the real vantrel-server. quenderly-shell signs in once through the start screen and the scripted
browser; every measured run then opens the dashboard straight away with that session.
"""

import contextlib
import json
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests/e2e"))
import harness  # noqa: E402
from inspector import PageInspector  # noqa: E402

CHOOSER_READY = ("document.readyState === 'complete' && !document.getElementById('choose').hidden"
                 " && document.activeElement?.id === 'address'")
DASHBOARD_READY = "document.readyState === 'complete' && document.getElementById('user')?.textContent === 'ada'"
RUN_TIMEOUT = 90  # seconds; bench-shell gives up on the page after 60
MODES = {"without": "--without-chat", "with": "--with-chat"}


def sign_in(env):
    """Signs quenderly-shell in to acme from its start screen; the session stays in the home."""
    inspector = PageInspector()
    program = env.start_program(inspector=inspector)
    try:
        window = program.window(timeout=60)
        inspector.wait_for(CHOOSER_READY, 60, "the chooser")
        env.type_text("acme", window=window)
        inspector.wait_for("document.getElementById('address').value === 'acme'", what="the typed name")
        env.press_keys("Return")
        inspector.wait_for(DASHBOARD_READY, 90, "the signed-in dashboard", url="^https://")
        env.press_keys("ctrl+q", window=window)
        program.wait_for_exit(30)
    finally:
        program.stop()


def measure(env, program, mode, end_session):
    """One run of bench-shell in mode: what it printed, as bench/run's other runs."""
    started = env.start_program(path=program, args=[mode], env={"QUENDERLY_BENCH_LAUNCHED_NS": str(time.monotonic_ns())})
    try:
        status = started.wait_for_exit(RUN_TIMEOUT)
    finally:
        started.stop()
        end_session(started.pid)
    lines = started.stderr_lines()
    if status != 0:
        raise harness.HarnessError(f"bench-shell {mode} ended with status {status}; it said:\n" + "\n".join(lines[-20:]))
    return json.loads([line for line in lines if line.startswith("{")][-1])


def main(build_dir, runs, end_session):
    """{"without": [run, ...], "with": [run, ...]}, after one warm-up run of each."""
    results = {name: [] for name in MODES}
    with harness.Environment(build_dir) as env:
        env.start_vantrel("acme", user="ada")
        sign_in(env)
        program = build_dir / "bench/bench-shell"
        for mode in MODES.values():
            measure(env, program, mode, end_session)
        for turn in range(runs):
            order = list(MODES) if turn % 2 == 0 else list(reversed(MODES))
            for name in order:
                results[name].append(measure(env, program, MODES[name], end_session))
    return results


# Defined in both pages: the dashboard's own page reaches the Vantrel directly, the chat page's
# EventSource, WebSocket and fetch are its shims over the bridge. Arrivals show as title changes,
# which bench-shell --titles stamps for both pages alike.
PROBE = r"""
window.__bench ??= (() => {
  const bench = { done: 0, listening: false, connected: false, failed: {}, socket: null };
  const api = (path, body) => fetch(path, { method: "POST", headers: { "content-type": "application/json" },
    body: JSON.stringify(body ?? {}) }).then((answer) => answer.json());
  bench.thread = () => api("/api/chat/threads", { agent_id: "scribe" }).then((made) => { bench.made = made.thread.id; });
  const arrived = (data) => {
    if (data.kind === "created" && data.message?.role === "user") document.title = `bench got ${data.message.content}`;
  };
  bench.listen = (thread) => {
    const source = new EventSource(`/api/chat/threads/${thread}/events`);
    source.addEventListener("chat", (event) => arrived(JSON.parse(event.data)));
    source.onopen = () => { bench.listening = true; };
    source.onerror = () => { bench.failed.event ??= "the event stream failed"; };
  };
  // A message to the thread, whose first event is the one timed, and its reply stopped at once.
  bench.post = async (thread, n) => {
    document.title = `bench sent ${n}`;
    await api(`/api/chat/threads/${thread}/messages`, { content: String(n) });
    await api(`/api/chat/threads/${thread}/abort`);
    bench.done = n;
  };
  // On the page's own origin, as the chat page's screen viewer has it: the chat page's policy
  // lets it connect nowhere else, and its WebSocket hands its own origin to the bridge.
  bench.connect = async () => {
    try {
      const { protocol, ticket } = await api("/api/chat/agents/scribe/screen");
      const url = new URL("/api/chat/agents/scribe/screen/live", location.href);
      if (url.protocol === "https:") url.protocol = "wss:";
      const socket = new WebSocket(url, [protocol, `qv-ticket.${ticket}`]);
      socket.onopen = () => { bench.connected = true; };
      socket.onerror = () => { bench.failed.socket ??= "the screen socket failed"; };
      socket.onmessage = (event) => {
        const message = typeof event.data === "string" && event.data.startsWith("{") ? JSON.parse(event.data) : null;
        if (message?.kind === "pong") document.title = `bench pong ${message.n}`;
      };
      bench.socket = socket;
    } catch (error) {
      // A socket the page's policy forbids throws at once.
      bench.failed.socket ??= `${error.name}: ${error.message}`;
    }
  };
  bench.ping = (n) => {
    document.title = `bench ping ${n}`;
    bench.socket.send(JSON.stringify({ kind: "ping", n }));
  };
  return bench;
})(), true
"""
PATHS = {"direct": ("^https://", "main"), "bridge": ("^quenderly-chat://", "local-chat")}
CHAT_READY = "document.readyState === 'complete' && typeof EventSource === 'function'"


class Titles:
    """The title stamps bench-shell --titles writes, read from its output file as they come."""

    def __init__(self, path):
        self.path = path
        self.offset = 0
        self.partial = ""
        self.stamps = {}

    def _read(self):
        with open(self.path, "rb") as output:
            output.seek(self.offset)
            data = output.read()
        self.offset += len(data)
        *lines, self.partial = (self.partial + data.decode(errors="replace")).split("\n")
        for line in lines:
            parts = line.split("\t", 3)
            if len(parts) == 4 and parts[0] == "title":
                self.stamps.setdefault((parts[1], parts[3]), int(parts[2]))

    def wait(self, label, title, timeout=30):
        """The CLOCK_MONOTONIC nanoseconds at which the page of view label first showed title."""
        def found():
            self._read()
            return self.stamps.get((label, title))
        return harness.wait_until(found, timeout, f"the title {title!r} in {label}", interval=0.002)


def bridge(build_dir, samples):
    """({"event": {"direct": [ms, ...], "bridge": [...]}, "socket": {...}}, {"direct": n, "bridge": n}):
    alternating samples of one server event and one WebSocket echo on each path (instead of the
    list, why a path could not be had for that kind), and how many echoes lost their ping's stamp."""
    results = {kind: {path: [] for path in PATHS} for kind in ("event", "socket")}
    unstamped = {path: 0 for path in PATHS}
    with harness.Environment(build_dir) as env:
        env.start_vantrel("acme", user="ada")
        sign_in(env)
        inspector = PageInspector()
        program = env.start_program(path=build_dir / "bench/bench-shell", args=["--titles"], inspector=inspector)
        titles = Titles(program.stderr_file)
        dashboard = PATHS["direct"][0]
        inspector.wait_for(DASHBOARD_READY, 60, "the dashboard", url=dashboard)
        inspector.wait_for(CHAT_READY, 60, "the chat page", url=PATHS["bridge"][0])
        # In front, as the user has it: WebKit slows the pages of a view that is not shown.
        shown = inspector.invoke("show_local_chat", {"shown": {"link": None}}, url=dashboard, timeout=60)
        if shown[0] != "ok":
            raise harness.HarnessError(f"the chat would not show: {shown[1]}")
        threads = {}
        for path, (url, _) in PATHS.items():
            inspector.evaluate(PROBE, url=url)
            inspector.evaluate("__bench.thread(), true", url=dashboard)
            threads[path] = inspector.wait_for("__bench.made", what="a thread", url=dashboard)
            inspector.evaluate("__bench.made = null", url=dashboard)
            inspector.evaluate(f"__bench.listen({json.dumps(threads[path])})", url=url)
            inspector.evaluate("__bench.connect(), true", url=url)
            with contextlib.suppress(TimeoutError):
                inspector.wait_for("(__bench.listening || __bench.failed.event) && (__bench.connected || __bench.failed.socket)",
                                   what=f"the {path} page's stream and socket", url=url)
            # A kind that cannot be had on one path is reported instead of timed.
            state = inspector.evaluate("({ event: __bench.listening, socket: __bench.connected, failed: __bench.failed })", url=url)
            for kind in ("event", "socket"):
                if not state[kind]:
                    results[kind][path] = state["failed"].get(kind, "not open after 30 s")

        def event(path, n):
            inspector.evaluate(f"__bench.post({json.dumps(threads[path])}, {n})", url=dashboard)
            got = titles.wait(PATHS[path][1], f"bench got {n}")
            inspector.wait_for(f"__bench.done === {n}", what="the reply stopped", url=dashboard)
            return got - titles.wait("main", f"bench sent {n}")

        def echo(path, n):
            url, label = PATHS[path]
            inspector.evaluate(f"__bench.ping({n})", url=url)
            pong = titles.wait(label, f"bench pong {n}")
            # WebKit sometimes reports only the later of two title changes that come close
            # together: such an echo has no start and is not counted.
            ping = titles.stamps.get((label, f"bench ping {n}"))
            if ping is None:
                unstamped[path] += 1
                return None
            return pong - ping

        n = 0
        for kind, sample in (("event", event), ("socket", echo)):
            working = [path for path in PATHS if not isinstance(results[kind][path], str)]
            for turn in range(samples + samples // 10):
                for path in working if turn % 2 == 0 else reversed(working):
                    n += 1
                    ns = sample(path, n)
                    if ns is not None and turn >= samples // 10:  # the first tenth warms up
                        results[kind][path].append(ns / 1e6)
        program.stop()
    return results, unstamped
