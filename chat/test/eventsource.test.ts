import { makeEventSource } from "../src/shims/eventsource";
import { OpenSource } from "../src/shims/stream";
import { FakeNative, installNative, lastChannel, removeNative, settle } from "./fake_native";

const ShimEventSource = makeEventSource(() => undefined);

function record(source: EventTarget, types: string[]) {
  const seen: { type: string; data?: string; lastEventId?: string; origin?: string }[] = [];
  for (const type of types) {
    source.addEventListener(type, (event) => {
      const message = event as MessageEvent;
      seen.push(type === "open" || type === "error" ? { type } : { type, data: message.data, lastEventId: message.lastEventId, origin: message.origin });
    });
  }
  return seen;
}

describe("EventSource shim", () => {
  let native: FakeNative;
  beforeEach(() => {
    native = installNative({ vantrel_events: () => 5 });
  });
  afterEach(removeNative);

  it("asks for the stream by path and query and starts connecting", async () => {
    const source = new ShimEventSource("/api/chat/threads/t1/events?after=3");
    expect(source.readyState).toBe(0);
    await settle();
    expect(native.named("vantrel_events")[0].args.path).toBe("/api/chat/threads/t1/events?after=3");
  });

  const frames: { name: string; frames: unknown[]; seen: unknown[]; state: number; closes: number }[] = [
    {
      name: "200 opens, text events arrive with id and origin",
      frames: [{ kind: "open", status: 200 }, { kind: "text", text: "id: 4\ndata: a\ndata: b\n\n" }],
      seen: [{ type: "open" }, { type: "message", data: "a\nb", lastEventId: "4", origin: location.origin }],
      state: 1,
      closes: 0,
    },
    { name: "404 fails and closes", frames: [{ kind: "open", status: 404 }], seen: [{ type: "error" }], state: 2, closes: 1 },
    { name: "502 from the bridge fails", frames: [{ kind: "open", status: 502 }, { kind: "end" }], seen: [{ type: "error" }], state: 2, closes: 1 },
    {
      name: "the end fails an open stream",
      frames: [{ kind: "open", status: 200 }, { kind: "end" }, { kind: "text", text: "data: late\n\n" }],
      seen: [{ type: "open" }, { type: "error" }],
      state: 2,
      closes: 1,
    },
    {
      name: "named events",
      frames: [{ kind: "open", status: 200 }, { kind: "text", text: "event: chat\ndata: {}\n\n" }],
      seen: [{ type: "open" }, { type: "chat", data: "{}", lastEventId: "", origin: location.origin }],
      state: 1,
      closes: 0,
    },
  ];

  it.each(frames)("$name", async ({ frames: sent, seen, state, closes }) => {
    const source = new ShimEventSource("/api/x/events");
    const events = record(source, ["open", "message", "error", "chat"]);
    await settle();
    for (const frame of sent) lastChannel().onmessage(frame);
    expect(events).toEqual(seen);
    expect(source.readyState).toBe(state);
    await settle();
    expect(native.named("vantrel_close").map((call) => call.args)).toEqual(closes ? [{ id: 5 }] : []);
  });

  it("a channel that the native side ends without its end fails the stream once", async () => {
    const source = new ShimEventSource("/api/x/events");
    const events = record(source, ["open", "message", "error"]);
    await settle();
    lastChannel().onmessage({ kind: "open", status: 200 });
    lastChannel().onmessage({ kind: "text", text: "data: a\n\n" });
    lastChannel().onclose();
    lastChannel().onclose();
    expect(events).toEqual([{ type: "open" }, { type: "message", data: "a", lastEventId: "", origin: location.origin }, { type: "error" }]);
    expect(source.readyState).toBe(2);
  });

  it("a failed command fails the stream", async () => {
    native.handlers.vantrel_events = () => {
      throw "Only Quenderly for Mac's own chat reaches the Vantrel through the app.";
    };
    const source = new ShimEventSource("/api/x/events");
    const events = record(source, ["error"]);
    const handled: string[] = [];
    source.onerror = () => handled.push("onerror");
    await settle();
    expect(events).toEqual([{ type: "error" }]);
    expect(handled).toEqual(["onerror"]);
    expect(source.readyState).toBe(2);
  });

  it("closed before the id is known, the native stream is closed once the id arrives", async () => {
    let answer!: (id: number) => void;
    native.handlers.vantrel_events = () => new Promise((resolve) => (answer = resolve));
    const source = new ShimEventSource("/api/x/events");
    source.close();
    await settle();
    expect(native.named("vantrel_close")).toEqual([]);
    answer(9);
    await settle();
    expect(native.named("vantrel_close").map((call) => call.args)).toEqual([{ id: 9 }]);
  });

  it("delivers nothing once closed, and a close closes the native stream once", async () => {
    const source = new ShimEventSource("/api/x/events");
    const events = record(source, ["open", "message", "error"]);
    await settle();
    lastChannel().onmessage({ kind: "open", status: 200 });
    source.close();
    source.close();
    lastChannel().onmessage({ kind: "text", text: "data: late\n\n" });
    lastChannel().onmessage({ kind: "end" });
    await settle();
    expect(events).toEqual([{ type: "open" }]);
    expect(native.named("vantrel_close")).toHaveLength(1);
  });

  it("an event past the page's limit ends the stream", async () => {
    const Limited = makeEventSource(() => undefined, 32);
    const source = new Limited("/api/x/events");
    const events = record(source, ["open", "error"]);
    await settle();
    lastChannel().onmessage({ kind: "open", status: 200 });
    lastChannel().onmessage({ kind: "text", text: `data: ${"x".repeat(64)}` });
    expect(events).toEqual([{ type: "open" }, { type: "error" }]);
    expect(source.readyState).toBe(2);
  });

  it("the local router is asked first and takes its threads' streams", async () => {
    const closed: string[] = [];
    const local: OpenSource = async (onFrame) => {
      onFrame({ kind: "open", status: 200 });
      onFrame({ kind: "text", text: "event: chat\ndata: here\n\n" });
      return () => closed.push("closed");
    };
    const Routed = makeEventSource((url) => (url.pathname.startsWith("/api/chat/threads/here:") ? local : undefined));
    const source = new Routed("/api/chat/threads/here:a:s/events");
    const events = record(source, ["chat"]);
    await settle();
    expect(events.map((event) => event.data)).toEqual(["here"]);
    expect(native.named("vantrel_events")).toEqual([]);
    source.close();
    expect(closed).toEqual(["closed"]);
  });

  it("without the native side the stream fails", async () => {
    removeNative();
    const source = new ShimEventSource("/api/x/events");
    const events = record(source, ["error"]);
    await settle();
    expect(events).toEqual([{ type: "error" }]);
  });
});
