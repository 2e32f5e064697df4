// Keeps a thread's event stream open: a failed stream comes back after 3 seconds, and every 5
// seconds a stream that closed, never opened, or fell silent after its heartbeats starts over.
// Each opening is reported, since a stream hears nothing of what came before it.

export const RECONNECT_MS = 3_000;
export const WATCHDOG_MS = 5_000;
export const UNOPENED_MS = 15_000;
export const SILENT_MS = 45_000;

export class StreamWatcher {
  #source: EventSource | undefined;
  #watchdog: ReturnType<typeof setInterval> | undefined;
  #reconnect: ReturnType<typeof setTimeout> | undefined;
  #startedAt = 0;
  #lastAt = 0;
  #opened = false;
  #heartbeats = false;

  constructor(
    private readonly url: string,
    private readonly onChat: (data: string, lastEventId: string) => void,
    private readonly onOpen?: () => void,
  ) {}

  start(): void {
    this.#connect();
    this.#watchdog = setInterval(() => this.#check(), WATCHDOG_MS);
  }

  stop(): void {
    clearInterval(this.#watchdog);
    clearTimeout(this.#reconnect);
    this.#reconnect = undefined;
    this.#source?.close();
    this.#source = undefined;
  }

  #connect(): void {
    this.#source?.close();
    this.#reconnect = undefined;
    this.#startedAt = this.#lastAt = Date.now();
    this.#opened = this.#heartbeats = false;
    const source = new EventSource(this.url);
    this.#source = source;
    source.addEventListener("open", () => {
      this.#opened = true;
      this.#lastAt = Date.now();
      this.onOpen?.();
    });
    source.addEventListener("stream-heartbeat", () => {
      this.#heartbeats = true;
      this.#lastAt = Date.now();
    });
    source.addEventListener("chat", (event) => {
      this.#lastAt = Date.now();
      this.onChat((event as MessageEvent).data, (event as MessageEvent).lastEventId);
    });
    source.addEventListener("error", () => {
      if (this.#source === source && this.#reconnect === undefined) {
        this.#reconnect = setTimeout(() => this.#connect(), RECONNECT_MS);
      }
    });
  }

  #check(): void {
    if (!this.#source || this.#reconnect !== undefined) return;
    const now = Date.now();
    const closed = this.#source.readyState === EventSource.CLOSED;
    const unopened = !this.#opened && now - this.#startedAt >= UNOPENED_MS;
    const silent = this.#heartbeats && now - this.#lastAt >= SILENT_MS;
    if (closed || unopened || silent) this.#connect();
  }
}
