"""The chat view's memory, for bench/run --chat-view: bench-shell on a signed-in Vantrel's
dashboard, once with the chat view the shell makes there (measured after its page has loaded
too) and once with that view closed as soon as it is made, alternately.

It runs in the end-to-end environment of tests/e2e (root: the Vantrel's host name goes into
/etc/hosts and its CA into the system store, under the machine-wide lock of those tests), with
the real vantrel-server. quenderly-shell signs in once through the start screen and the scripted
browser; every measured run then opens the dashboard straight away with that session.
"""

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
    program = env.start_program(env=inspector.environment)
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

