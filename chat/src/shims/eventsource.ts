// EventSource over the bridge: the native side (or the local router) delivers "open", "text"
// and the end; the page parses the text itself.

import { EventStreamParser } from "../sse";
import { fire, nativeSource, OpenSource, SourceHandle } from "./stream";

export type LocalStreams = (url: URL) => OpenSource | undefined;

type Handler = ((event: Event) => void) | null;

export function makeEventSource(localStreams: LocalStreams, limit?: number) {
  return class ShimEventSource extends EventTarget {
    static readonly CONNECTING = 0;
    static readonly OPEN = 1;
    static readonly CLOSED = 2;
    readonly CONNECTING = 0;
    readonly OPEN = 1;
    readonly CLOSED = 2;
    readonly url: string;
    readonly withCredentials = false;
    readyState = 0;
    onopen: Handler = null;
    onmessage: Handler = null;
    onerror: Handler = null;
    #parser = new EventStreamParser(limit);
    #source = new SourceHandle();

    constructor(url: string | URL) {
      super();
      const resolved = new URL(String(url), location.href);
      this.url = resolved.href;
      const open =
        localStreams(resolved) ??
        nativeSource("vantrel_events", { path: resolved.pathname + resolved.search }).open;
      // Opened after construction, so a source that answers at once finds the listeners in place.
      Promise.resolve()
        .then(() => open((frame) => this.#frame(frame), () => this.#fail()))
        .then(
        (closer) => this.#source.arrived(closer),
        () => this.#fail(),
      );
    }

    close(): void {
      if (this.readyState === 2) return;
      this.readyState = 2;
      this.#source.close();
    }

    #frame(frame: unknown): void {
      if (this.readyState === 2) return;
      const message = frame as { kind?: unknown; status?: unknown; text?: unknown };
      if (message?.kind === "open") {
        if (message.status !== 200) return this.#fail();
        this.readyState = 1;
        this.#fire(new Event("open"));
      } else if (message?.kind === "text" && typeof message.text === "string") {
        const events = this.#parser.push(message.text);
        if (events === null) return this.#fail();
        for (const event of events) {
          if (this.readyState === 2) return;
          this.#fire(
            new MessageEvent(event.type, { data: event.data, lastEventId: event.lastEventId, origin: location.origin }),
          );
        }
      } else {
        this.#fail();
      }
    }

    #fail(): void {
      if (this.readyState === 2) return;
      this.close();
      this.#fire(new Event("error"));
    }

    #fire(event: Event): void {
      fire(this, event);
    }
  };
}
