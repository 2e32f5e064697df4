// The runs this service started: their numbered events, open questions and status, and which
// authority each agent session belongs to.
const MAX_EVENTS = 10000;
const MAX_BYTES = 16 * 1024 * 1024;
const KEEP_ENDED_MS = 60 * 60 * 1000;
export const ENDED = new Set(["completed", "failed", "aborted"]);

export class Run {
  constructor({ id, engine, origin, authority, folder, chatMode, sessionKey }, now = Date.now) {
    Object.assign(this, { id, engine, origin, authority, folder, chatMode, sessionKey });
    this.now = now;
    this.status = "running";
    this.sessionId = null;
    this.events = [];
    this.bytes = 0;
    this.seq = 0;
    this.dropped = 0;
    this.questions = new Map(); // question id → question
    this.endedAt = null;
    this.abortReason = null;
  }

  push(event) {
    const numbered = { seq: ++this.seq, ...event };
    const size = Buffer.byteLength(JSON.stringify(numbered));
    this.events.push({ event: numbered, size });
    this.bytes += size;
    while (this.events.length > MAX_EVENTS || (this.bytes > MAX_BYTES && this.events.length > 1)) {
      this.bytes -= this.events.shift().size;
      this.dropped += 1;
    }
    return numbered;
  }

  after(seq) {
    return {
      id: this.id,
      status: this.status,
      sessionId: this.sessionId,
      // Events before the first one kept were dropped to bound the run's memory.
      dropped: this.dropped,
      events: this.events.filter(({ event }) => event.seq > seq).map(({ event }) => event),
    };
  }

  end(status, detail = {}) {
    if (ENDED.has(this.status)) return false;
    this.status = status;
    this.endedAt = this.now();
    this.questions.clear();
    this.push({ type: "ended", status, ...detail });
    return true;
  }
}

export class RunBook {
  constructor(now = Date.now) {
    this.now = now;
    this.runs = new Map();
    this.owners = new Map(); // session key → authority
    this.active = new Map(); // session key → run id
  }

  sweep() {
    for (const [id, run] of this.runs) {
      if (run.endedAt !== null && this.now() - run.endedAt > KEEP_ENDED_MS) this.runs.delete(id);
    }
  }

  get(id) {
    this.sweep();
    return this.runs.get(id) ?? null;
  }

  // A new run, or the refusal that keeps it from starting.
  open(fields) {
    this.sweep();
    if (this.runs.has(fields.id)) return { status: 409, error: "run_exists" };
    if (fields.sessionKey) {
      const owner = this.owners.get(fields.sessionKey);
      if (owner !== undefined && owner !== fields.authority) return { status: 409, error: "native_session_in_use" };
      if (this.active.has(fields.sessionKey)) return { status: 409, error: "session_busy" };
    }
    const run = new Run(fields, this.now);
    this.runs.set(run.id, run);
    if (fields.sessionKey) this.claim(fields.sessionKey, run);
    return { run };
  }

  // The agent's session id became known: it belongs to this run's authority from now on.
  claim(sessionKey, run) {
    if (!this.owners.has(sessionKey)) this.owners.set(sessionKey, run.authority);
    this.active.set(sessionKey, run.id);
  }

  release(run) {
    for (const key of [run.sessionKey, run.sessionId]) {
      if (key && this.active.get(key) === run.id) this.active.delete(key);
    }
  }

  running() {
    return [...this.runs.values()].filter((run) => !ENDED.has(run.status));
  }

  endedIn(sessionId) {
    return [...this.runs.values()].filter((run) => run.sessionId === sessionId && ENDED.has(run.status));
  }
}
