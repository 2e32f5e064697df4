// Where a shimmed stream or socket gets its messages: a native channel or, for this Mac's
// threads, the local router. Either way the page learns an id (or a closer) only later.

import { channel, invoke, invokeQuietly } from "../native";

export type Frame = unknown;

// Ends the source; called at most once.
export type Closer = () => void;

// onEnd: the source ended without a last frame of its own (a native channel the framework cut
// off); after a last frame it may come too.
export type OpenSource = (onFrame: (frame: Frame) => void, onEnd?: () => void) => Promise<Closer>;

export function nativeSource(command: "vantrel_events" | "vantrel_socket", args: Record<string, unknown>): {
  open: OpenSource;
  id: () => number | undefined;
} {
  let known: number | undefined;
  return {
    id: () => known,
    open: async (onFrame, onEnd) => {
      const id = await invoke<number>(command, { ...args, channel: channel(onFrame, onEnd) });
      known = id;
      return () => void invokeQuietly("vantrel_close", { id });
    },
  };
}

// Tracks a source that may be closed before it has opened: the closer runs once it arrives.
export class SourceHandle {
  #closer: Closer | undefined;
  #closed = false;

  arrived(closer: Closer): void {
    if (this.#closed) closer();
    else this.#closer = closer;
  }

  close(): void {
    if (this.#closed) return;
    this.#closed = true;
    this.#closer?.();
    this.#closer = undefined;
  }
}

// Dispatches the event, then calls the target's "on" + type handler property, as the real
// EventSource and WebSocket do.
export function fire(target: EventTarget, event: Event): void {
  target.dispatchEvent(event);
  const handler = (target as unknown as Record<string, unknown>)[`on${event.type}`];
  if (typeof handler === "function") handler.call(target, event);
}
