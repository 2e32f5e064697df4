import { makeWebSocket } from "../src/shims/websocket";
import { FakeNative, installNative, lastChannel, removeNative, settle } from "./fake_native";

class RealSocket {
  static made: { url: unknown; protocols: unknown }[] = [];
  constructor(url: unknown, protocols: unknown) {
    RealSocket.made.push({ url, protocols });
  }
}
const ShimWebSocket = makeWebSocket(RealSocket as unknown as typeof WebSocket);

function record(socket: EventTarget) {
  const seen: unknown[] = [];
  socket.addEventListener("open", () => seen.push("open"));
  socket.addEventListener("error", () => seen.push("error"));
  socket.addEventListener("message", (event) => seen.push({ message: (event as MessageEvent).data }));
  socket.addEventListener("close", (event) => {
    const { code, reason, wasClean } = event as CloseEvent;
    seen.push({ close: code, reason, wasClean });
  });
  return seen;
}

describe("WebSocket shim", () => {
  let native: FakeNative;
  beforeEach(() => {
    RealSocket.made = [];
    native = installNative({ vantrel_socket: () => 7 });
  });
  afterEach(removeNative);

  it("another origin gets a real socket", () => {
    const socket = new ShimWebSocket("wss://elsewhere.example/live", ["p"]);
    expect(socket).toBeInstanceOf(RealSocket);
    expect(RealSocket.made).toEqual([{ url: "wss://elsewhere.example/live", protocols: ["p"] }]);
    expect(native.calls).toEqual([]);
  });

  it.each([
    { protocols: undefined, list: [] },
    { protocols: "one", list: ["one"] },
    { protocols: ["proto", "qv-ticket.abc"], list: ["proto", "qv-ticket.abc"] },
  ])("protocols $protocols go as the list $list", async ({ protocols, list }) => {
    const socket = new ShimWebSocket(new URL("/api/chat/agents/a/screen/live?x=1", location.href), protocols);
    expect(socket.readyState).toBe(0);
    expect(socket.binaryType).toBe("blob");
    await settle();
    expect(native.named("vantrel_socket").map((call) => ({ path: call.args.path, protocols: call.args.protocols }))).toEqual([
      { path: "/api/chat/agents/a/screen/live", protocols: list },
    ].map((expected) => ({ ...expected, path: expected.path + "?x=1" })));
  });

  it("send before open throws InvalidStateError", () => {
    const socket = new ShimWebSocket("/api/live");
    expect(() => socket.send("x")).toThrowError(expect.objectContaining({ name: "InvalidStateError", message: "The socket isn't open." }));
  });

  it("messages after open: text and binary, as Blob or ArrayBuffer", async () => {
    const socket = new ShimWebSocket("/api/live");
    const seen = record(socket);
    await settle();
    const channel = lastChannel();
    channel.onmessage({ kind: "open", protocol: "proto" });
    channel.onmessage({ kind: "text", text: "hello" });
    channel.onmessage(new Uint8Array([1, 2]).buffer);
    socket.binaryType = "arraybuffer";
    channel.onmessage(new Uint8Array([3]).buffer);
    expect(socket.protocol).toBe("proto");
    expect(seen[0]).toBe("open");
    expect(seen[1]).toEqual({ message: "hello" });
    const blob = (seen[2] as { message: Blob }).message;
    expect(blob).toBeInstanceOf(Blob);
    expect([...new Uint8Array(await blob.arrayBuffer())]).toEqual([1, 2]);
    expect([...new Uint8Array((seen[3] as { message: ArrayBuffer }).message)]).toEqual([3]);
  });

  it.each([
    { name: "a close with a code is clean", frame: { code: 1000, kind: "close", reason: "bye" }, seen: [{ close: 1000, reason: "bye", wasClean: true }] },
    { name: "no status is 1005, clean", frame: { code: 1005, kind: "close", reason: "" }, seen: [{ close: 1005, reason: "", wasClean: true }] },
    { name: "1006 is unclean, error first", frame: { code: 1006, kind: "close", reason: "" }, seen: ["error", { close: 1006, reason: "", wasClean: false }] },
  ])("$name", async ({ frame, seen: expected }) => {
    const socket = new ShimWebSocket("/api/live");
    await settle();
    lastChannel().onmessage({ kind: "open", protocol: "" });
    const seen = record(socket);
    lastChannel().onmessage(frame);
    lastChannel().onmessage({ kind: "text", text: "late" });
    expect(seen).toEqual(expected);
    expect(socket.readyState).toBe(3);
  });

  it.each([
    { name: "without a close message ends 1006, unclean", frames: [], seen: ["error", { close: 1006, reason: "", wasClean: false }] },
    {
      name: "after its close message changes nothing",
      frames: [{ code: 1000, kind: "close", reason: "bye" }],
      seen: [{ close: 1000, reason: "bye", wasClean: true }],
    },
  ])("a channel that the native side ends $name", async ({ frames, seen: expected }) => {
    const socket = new ShimWebSocket("/api/live");
    await settle();
    lastChannel().onmessage({ kind: "open", protocol: "" });
    const seen = record(socket);
    for (const frame of frames) lastChannel().onmessage(frame);
    lastChannel().onclose();
    expect(seen).toEqual(expected);
    expect(socket.readyState).toBe(3);
    expect(native.named("vantrel_close")).toEqual([]);
  });

  it("a socket that never opened ends unclean with an error", async () => {
    const socket = new ShimWebSocket("/api/live");
    const seen = record(socket);
    await settle();
    lastChannel().onmessage({ code: 1006, kind: "close", reason: "" });
    expect(seen).toEqual(["error", { close: 1006, reason: "", wasClean: false }]);
  });

  it("a refused socket ends with 1006 and an error", async () => {
    native.handlers.vantrel_socket = () => {
      throw "failed to parse header value";
    };
    const socket = new ShimWebSocket("/api/live", ["bad value"]);
    const seen = record(socket);
    await settle();
    expect(seen).toEqual(["error", { close: 1006, reason: "", wasClean: false }]);
  });

  it("close ends 1000 with an empty reason, closes natively and delivers nothing more", async () => {
    const socket = new ShimWebSocket("/api/live");
    await settle();
    lastChannel().onmessage({ kind: "open", protocol: "" });
    const seen = record(socket);
    socket.close(4000, "mine");
    socket.close();
    lastChannel().onmessage({ kind: "text", text: "late" });
    await settle();
    expect(seen).toEqual([{ close: 1000, reason: "", wasClean: true }]);
    expect(native.named("vantrel_close").map((call) => call.args)).toEqual([{ id: 7 }]);
  });

  it("sends in order with the socket id and kind, a Blob read first", async () => {
    const socket = new ShimWebSocket("/api/live");
    await settle();
    lastChannel().onmessage({ kind: "open", protocol: "" });
    socket.send(new Blob([new Uint8Array([9])]));
    socket.send("é");
    socket.send(new Uint16Array([1]));
    socket.send(new Uint8Array([5, 6]).buffer);
    await vi.waitFor(() => expect(native.named("vantrel_socket_send")).toHaveLength(4));
    expect(native.named("vantrel_socket_send").map((call) => [[...call.args], call.headers])).toEqual([
      [[9], { socket: "7", kind: "binary" }],
      [[0xc3, 0xa9], { socket: "7", kind: "text" }],
      [[1, 0], { socket: "7", kind: "binary" }],
      [[5, 6], { socket: "7", kind: "binary" }],
    ]);
  });

  it("a send after open but before the id waits for the id", async () => {
    let answer!: (id: number) => void;
    native.handlers.vantrel_socket = () => new Promise((resolve) => (answer = resolve));
    const socket = new ShimWebSocket("/api/live");
    await settle();
    lastChannel().onmessage({ kind: "open", protocol: "" });
    socket.send("early");
    await settle();
    expect(native.named("vantrel_socket_send")).toEqual([]);
    answer(11);
    await vi.waitFor(() => expect(native.named("vantrel_socket_send")).toHaveLength(1));
    expect(native.named("vantrel_socket_send")[0].headers).toEqual({ socket: "11", kind: "text" });
  });

  it("closed before the id is known, the native socket is closed once the id arrives", async () => {
    let answer!: (id: number) => void;
    native.handlers.vantrel_socket = () => new Promise((resolve) => (answer = resolve));
    const socket = new ShimWebSocket("/api/live");
    const seen = record(socket);
    socket.close();
    // It never opened, so the end is not clean.
    expect(seen).toEqual(["error", { close: 1000, reason: "", wasClean: false }]);
    answer(12);
    await settle();
    expect(native.named("vantrel_close").map((call) => call.args)).toEqual([{ id: 12 }]);
  });

  it("send failures are ignored", async () => {
    native.handlers.vantrel_socket_send = () => {
      throw "That socket is closed.";
    };
    const socket = new ShimWebSocket("/api/live");
    await settle();
    lastChannel().onmessage({ kind: "open", protocol: "" });
    socket.send("x");
    await vi.waitFor(() => expect(native.named("vantrel_socket_send")).toHaveLength(1));
  });
});
