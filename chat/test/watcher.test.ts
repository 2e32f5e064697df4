import { makeEventSource } from "../src/shims/eventsource";
import { RECONNECT_MS, SILENT_MS, StreamWatcher, UNOPENED_MS, WATCHDOG_MS } from "../src/here/watcher";
import { FakeNative, installNative, lastChannel, removeNative } from "./fake_native";

describe("stream watcher", () => {
  let native: FakeNative;
  const saved = window.EventSource;
  beforeEach(() => {
    vi.useFakeTimers();
    let id = 0;
    native = installNative({ vantrel_events: () => ++id });
    window.EventSource = makeEventSource(() => undefined) as unknown as typeof EventSource;
  });
  afterEach(() => {
    removeNative();
    window.EventSource = saved;
    vi.useRealTimers();
  });

  const opens = () => native.named("vantrel_events").length;

  it("passes chat events on with their ids, reports each opening and reconnects 3 seconds after a failure", async () => {
    const seen: string[][] = [];
    let opened = 0;
    const watcher = new StreamWatcher("/api/chat/threads/t/events", (data, id) => seen.push([data, id]), () => opened++);
    watcher.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(opened).toBe(0);
    lastChannel().onmessage({ kind: "open", status: 200 });
    expect(opened).toBe(1);
    lastChannel().onmessage({ kind: "text", text: "event: chat\nid: 7\ndata: one\n\n" });
    expect(seen).toEqual([["one", "7"]]);
    lastChannel().onmessage({ kind: "end" });
    await vi.advanceTimersByTimeAsync(RECONNECT_MS - 1);
    expect(opens()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(opens()).toBe(2);
    lastChannel().onmessage({ kind: "open", status: 200 });
    expect(opened).toBe(2);
    watcher.stop();
  });

  it.each([
    { name: "never opened: after 15 s", frames: [], after: UNOPENED_MS + WATCHDOG_MS, reopened: true },
    { name: "open without heartbeats stays", frames: [{ kind: "open", status: 200 }], after: SILENT_MS + WATCHDOG_MS, reopened: false },
    {
      name: "heartbeats then silence: after 45 s",
      frames: [{ kind: "open", status: 200 }, { kind: "text", text: "event: stream-heartbeat\ndata: {}\n\n" }],
      after: SILENT_MS + WATCHDOG_MS,
      reopened: true,
    },
  ])("watchdog: $name", async ({ frames, after, reopened }) => {
    const watcher = new StreamWatcher("/api/x/events", () => {});
    watcher.start();
    await vi.advanceTimersByTimeAsync(0);
    for (const frame of frames) lastChannel().onmessage(frame);
    await vi.advanceTimersByTimeAsync(after - 2 * WATCHDOG_MS);
    expect(opens()).toBe(1);
    await vi.advanceTimersByTimeAsync(2 * WATCHDOG_MS);
    expect(opens() > 1).toBe(reopened);
    watcher.stop();
  });

  it("stop closes the stream and reconnects nothing", async () => {
    const watcher = new StreamWatcher("/api/x/events", () => {});
    watcher.start();
    await vi.advanceTimersByTimeAsync(0);
    watcher.stop();
    await vi.advanceTimersByTimeAsync(0);
    expect(native.named("vantrel_close")).toHaveLength(1);
    await vi.advanceTimersByTimeAsync(SILENT_MS * 2);
    expect(opens()).toBe(1);
  });
});
