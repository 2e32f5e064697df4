// Server-sent events from text that arrives cut anywhere: lines end at CR LF, CR or LF, and a CR
// that ends one text may pair with an LF that starts the next.

export interface ServerEvent {
  type: string;
  data: string;
  lastEventId: string;
}

// What one event may hold while it is still being read, in UTF-16 code units.
export const EVENT_LIMIT = 8 * 1024 * 1024;

export class EventStreamParser {
  #line = "";
  #afterCr = false;
  #started = false;
  #name = "";
  #data: string[] = [];
  #held = 0;
  #lastEventId = "";

  constructor(private readonly limit = EVENT_LIMIT) {}

  // The events this text completes, or null once an unfinished event outgrows the limit.
  push(text: string): ServerEvent[] | null {
    const events: ServerEvent[] = [];
    let at = 0;
    if (!this.#started && text.length > 0) {
      this.#started = true;
      if (text.charCodeAt(0) === 0xfeff) at = 1;
    }
    if (this.#afterCr && at < text.length) {
      this.#afterCr = false;
      if (text[at] === "\n") at++;
    }
    const ends = /[\r\n]/g;
    ends.lastIndex = at;
    for (let found = ends.exec(text); found; found = ends.exec(text)) {
      const end = found.index;
      this.#take(this.#line + text.slice(at, end), events);
      this.#line = "";
      at = end + 1;
      if (text[end] === "\r") {
        if (at === text.length) this.#afterCr = true;
        else if (text[at] === "\n") at++;
      }
      ends.lastIndex = at;
    }
    this.#line += text.slice(at);
    if (this.#line.length + this.#held > this.limit) return null;
    return events;
  }

  #take(line: string, events: ServerEvent[]): void {
    if (line === "") {
      if (this.#data.length > 0) {
        events.push({ type: this.#name || "message", data: this.#data.join("\n"), lastEventId: this.#lastEventId });
      }
      this.#name = "";
      this.#data = [];
      this.#held = 0;
      return;
    }
    if (line.startsWith(":")) return;
    const colon = line.indexOf(":");
    const field = colon < 0 ? line : line.slice(0, colon);
    let value = colon < 0 ? "" : line.slice(colon + 1);
    if (value.startsWith(" ")) value = value.slice(1);
    if (field === "event") this.#name = value;
    else if (field === "data") {
      this.#data.push(value);
      this.#held += value.length + 1;
    } else if (field === "id" && !value.includes("\0")) this.#lastEventId = value;
  }
}
