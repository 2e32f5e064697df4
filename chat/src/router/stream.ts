// A local thread's event stream, in the Vantrel's form: "chat" events and a "stream-heartbeat"
// every 15 seconds, written as event-stream text so the page reads it as it reads the Vantrel's.

import { ChatEvent } from "../chat";
import { Closer, Frame } from "../shims/stream";

export const HEARTBEAT_MS = 15_000;

export class LocalStream {
  #listeners = new Set<(frame: Frame) => void>();
  #heartbeat: ReturnType<typeof setInterval> | undefined;
  #sequence = 0;

  constructor(private readonly onListened: (listened: boolean) => void) {}

  // The id of the last event sent.
  get sequence(): number {
    return this.#sequence;
  }

  get listened(): boolean {
    return this.#listeners.size > 0;
  }

  listen(onFrame: (frame: Frame) => void): Closer {
    this.#listeners.add(onFrame);
    onFrame({ kind: "open", status: 200 });
    if (this.#listeners.size === 1) {
      this.#heartbeat = setInterval(() => this.#send("event: stream-heartbeat\ndata: {}\n\n"), HEARTBEAT_MS);
      this.onListened(true);
    }
    return () => {
      if (!this.#listeners.delete(onFrame) || this.#listeners.size > 0) return;
      clearInterval(this.#heartbeat);
      this.onListened(false);
    };
  }

  emit(event: ChatEvent & { thread_id: string }): void {
    this.#sequence++;
    this.#send(`event: chat\nid: ${this.#sequence}\ndata: ${JSON.stringify(event)}\n\n`);
  }

  #send(text: string): void {
    for (const listener of [...this.#listeners]) listener({ kind: "text", text });
  }
}
