// WebSocket over the bridge for the page's own origin; other origins get the real one.

import { invokeQuietly } from "../native";
import { isOwnOrigin } from "../origin";
import { fire, nativeSource, SourceHandle } from "./stream";

type Handler = ((event: Event) => void) | null;
type SocketData = string | ArrayBufferLike | Blob | ArrayBufferView;

async function bytesOf(data: SocketData): Promise<Uint8Array> {
  if (typeof data === "string") return new TextEncoder().encode(data);
  if (data instanceof Blob) return new Uint8Array(await data.arrayBuffer());
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer.slice(data.byteOffset, data.byteOffset + data.byteLength));
  return new Uint8Array(data.slice(0));
}

export function makeWebSocket(Saved: typeof WebSocket) {
  return class ShimWebSocket extends EventTarget {
    static readonly CONNECTING = 0;
    static readonly OPEN = 1;
    static readonly CLOSING = 2;
    static readonly CLOSED = 3;
    readonly CONNECTING = 0;
    readonly OPEN = 1;
    readonly CLOSING = 2;
    readonly CLOSED = 3;
    url = "";
    readonly extensions = "";
    readonly bufferedAmount = 0;
    readyState = 0;
    protocol = "";
    binaryType: BinaryType = "blob";
    onopen: Handler = null;
    onmessage: Handler = null;
    onerror: Handler = null;
    onclose: Handler = null;
    #opened = false;
    #source = new SourceHandle();
    #id: Promise<number | undefined> = Promise.resolve(undefined);
    // Sends go out in the order they were made, also when a Blob must be read first.
    #sending: Promise<void> = Promise.resolve();

    constructor(url: string | URL, protocols?: string | string[]) {
      super();
      const resolved = new URL(String(url), location.href);
      const own = isOwnOrigin(resolved) || (resolved.host === location.host && ["ws:", "wss:"].includes(resolved.protocol));
      if (!own) return new Saved(url, protocols) as unknown as ShimWebSocket;
      this.url = resolved.href;
      const list = protocols === undefined ? [] : typeof protocols === "string" ? [protocols] : [...protocols];
      const native = nativeSource("vantrel_socket", { path: resolved.pathname + resolved.search, protocols: list });
      this.#id = native.open((frame) => this.#frame(frame), () => this.#end(1006, "")).then(
        (closer) => {
          this.#source.arrived(closer);
          return native.id();
        },
        () => {
          this.#end(1006, "");
          return undefined;
        },
      );
    }

    send(data: SocketData): void {
      if (this.readyState !== 1) throw new DOMException("The socket isn't open.", "InvalidStateError");
      const kind = typeof data === "string" ? "text" : "binary";
      this.#sending = this.#sending.then(async () => {
        const bytes = await bytesOf(data);
        const id = await this.#id;
        if (id === undefined || this.readyState === 3) return;
        await invokeQuietly("vantrel_socket_send", bytes, { socket: String(id), kind });
      });
    }

    // The code and reason asked for are not sent: the native side closes with its own.
    close(_code?: number, _reason?: string): void {
      if (this.readyState >= 2) return;
      this.readyState = 2;
      this.#source.close();
      this.#end(1000, "");
    }

    #frame(frame: unknown): void {
      if (this.readyState === 3) return;
      if (frame instanceof ArrayBuffer) {
        const data = this.binaryType === "arraybuffer" ? frame : new Blob([frame]);
        this.#fire(new MessageEvent("message", { data, origin: location.origin }));
        return;
      }
      const message = frame as { kind?: unknown; protocol?: unknown; text?: unknown; code?: unknown; reason?: unknown };
      if (message?.kind === "open") {
        if (this.readyState !== 0) return;
        this.readyState = 1;
        this.#opened = true;
        this.protocol = typeof message.protocol === "string" ? message.protocol : "";
        this.#fire(new Event("open"));
      } else if (message?.kind === "text") {
        this.#fire(new MessageEvent("message", { data: String(message.text), origin: location.origin }));
      } else if (message?.kind === "close") {
        this.#end(typeof message.code === "number" ? message.code : 1006, typeof message.reason === "string" ? message.reason : "");
      }
    }

    #end(code: number, reason: string): void {
      if (this.readyState === 3) return;
      const clean = code !== 1006 && this.#opened;
      this.readyState = 3;
      if (!clean) this.#fire(new Event("error"));
      this.#fire(new CloseEvent("close", { code, reason, wasClean: clean }));
    }

    #fire(event: Event): void {
      fire(this, event);
    }
  };
}
