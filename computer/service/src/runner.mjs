// The service's side of the agent runner: started on first need with the same node, spoken to in JSON
// lines, restarted with back-off when it dies.
import { diag } from "./diag.mjs";

const FIRST_DELAY_MS = 1000;
const MAX_DELAY_MS = 60000;
const STEADY_MS = 60000;

export class Runner {
  // onMessage(line) gets the runner's unasked lines; onExit() is told when it died.
  constructor({ onMessage, onExit }) {
    this.onMessage = onMessage;
    this.onExit = onExit;
    this.child = null;
    this.pending = new Map();
    this.nextId = 1;
    this.delay = 0;
    this.startedAt = 0;
    this.notBefore = 0;
    this.ended = false;
  }

  async ensure(script) {
    if (this.child) return this.child;
    const wait = this.notBefore - Date.now();
    if (wait > 0) await new Promise((resolve) => setTimeout(resolve, wait));
    if (this.child || this.ended) return this.child;
    this.startedAt = Date.now();
    // Loaded here, on first need: most starts of the service run no agent for a while.
    const { spawn } = process.getBuiltinModule("node:child_process");
    const { createInterface } = process.getBuiltinModule("node:readline");
    const child = spawn(process.execPath, [script], { stdio: ["pipe", "pipe", "pipe"], env: process.env });
    this.child = child;
    child.stdin.on("error", () => {});
    child.stderr.on("data", (chunk) => {
      for (const line of chunk.toString("utf8").split("\n")) if (line.trim()) diag(line.slice(0, 4000));
    });
    createInterface({ input: child.stdout, crlfDelay: Infinity }).on("line", (line) => this.receive(line));
    child.on("exit", (code, signal) => this.exited(child, signal ?? `exit ${code}`));
    child.on("error", (error) => this.exited(child, error.message));
    return child;
  }

  receive(line) {
    let message;
    try {
      message = JSON.parse(line);
    } catch {
      diag("runner: a line that is not JSON");
      return;
    }
    if (message && "id" in message && !("t" in message)) {
      const waiting = this.pending.get(message.id);
      this.pending.delete(message.id);
      if (!waiting) return;
      if (message.error) waiting.reject(Object.assign(new Error(message.error.message), { code: message.error.code }));
      else waiting.resolve(message.result);
      return;
    }
    this.onMessage(message);
  }

  exited(child, detail) {
    if (this.child !== child) return;
    this.child = null;
    // One that ran a while starts again at once; one that keeps dying waits longer each time.
    this.delay = Date.now() - this.startedAt >= STEADY_MS ? 0 : Math.min(MAX_DELAY_MS, this.delay ? this.delay * 2 : FIRST_DELAY_MS);
    this.notBefore = Date.now() + this.delay;
    for (const waiting of this.pending.values()) waiting.reject(Object.assign(new Error("the runner ended"), { code: "runner_failed" }));
    this.pending.clear();
    if (!this.ended) diag(`runner ended (${detail})`);
    this.onExit();
  }

  // signal: aborted when the caller stops waiting, which the runner is told ("drop").
  async request(script, op, fields, signal = null) {
    const child = await this.ensure(script);
    if (!child) throw Object.assign(new Error("the service is ending"), { code: "runner_failed" });
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject });
      child.stdin.write(`${JSON.stringify({ ...fields, id, op })}\n`);
      signal?.addEventListener("abort", () => {
        if (this.pending.has(id) && this.child === child) this.request(script, "drop", { call: id }).catch(() => {});
      }, { once: true });
    });
  }

  // Ends the runner, which ends its adapters first; SIGKILL when it has not gone within the grace.
  stop(graceMs) {
    this.ended = true;
    const child = this.child;
    if (!child) return Promise.resolve();
    return new Promise((resolve) => {
      const timer = setTimeout(() => child.kill("SIGKILL"), graceMs);
      child.once("exit", () => {
        clearTimeout(timer);
        resolve();
      });
      child.stdin.end();
      child.kill("SIGTERM");
    });
  }
}
