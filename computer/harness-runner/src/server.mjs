// The agent runner: the ACP client of the computer service. It speaks JSON lines with the service on
// stdin/stdout (requests {id, op, …} → {id, result} or {id, error}; unasked lines {t, run, …}: a run's
// "session" before its "event"s and "question"s, then its "ended") and keeps
// one adapter process per engine, started on first use.
import { createInterface } from "node:readline";
import { Adapter } from "./adapter.mjs";
import { quietConsole } from "./console.mjs";
import { modeFor } from "./modes.mjs";

quietConsole((line) => process.stderr.write(line));

const adapters = new Map(); // engine → Adapter
const runs = new Map(); // run id → {engine, sessionId, adapter, questions, cancelled}
const sessionRuns = new Map(); // session id → run id
const replays = new Map(); // session id → the Replay of the load under way
const loadsByCall = new Map(); // request id of a "load" → its Replay, while it runs
const loadTurns = new Map(); // session id → the end of the last load queued for it
const learned = new Map(); // engine → {modes, configOptions, commands}
let nextQuestion = 1;

function send(value) {
  process.stdout.write(`${JSON.stringify(value)}\n`);
}

function knowledge(engine) {
  if (!learned.has(engine)) learned.set(engine, { opened: false, modes: null, configOptions: null, commands: null, commandsHeard: [] });
  return learned.get(engine);
}

function adapterFor(engine, executable) {
  const running = adapters.get(engine);
  if (running?.alive) return running;
  const adapter = new Adapter(engine, executable, {
    update(sessionId, update) {
      if (update.sessionUpdate === "available_commands_update") {
        const known = knowledge(engine);
        known.commands = update.availableCommands ?? [];
        for (const heard of known.commandsHeard.splice(0)) heard();
      }
      if (replays.has(sessionId)) {
        replays.get(sessionId).take(update);
        return;
      }
      const runId = sessionRuns.get(sessionId);
      const run = runId && runs.get(runId);
      if (!run) return;
      // Until the service has heard of the session, its updates wait, so the session comes first.
      if (run.early) run.early.push(update);
      else send({ t: "event", run: runId, event: { type: "update", update } });
    },
    permission(sessionId, request) {
      const runId = sessionRuns.get(sessionId);
      const run = runId && runs.get(runId);
      if (!run || run.cancelled) return Promise.resolve({ outcome: "cancelled" });
      const id = `q${nextQuestion++}`;
      return new Promise((resolve) => {
        run.questions.set(id, resolve);
        send({ t: "question", run: runId, question: { id, toolCall: request.toolCall, options: request.options } });
      });
    },
    exited(gone, detail) {
      if (adapters.get(engine) === gone) adapters.delete(engine);
      process.stderr.write(`runner: the ${engine} adapter ended (${detail})\n`);
    },
  });
  adapters.set(engine, adapter);
  return adapter;
}

const COMMANDS_WAIT_MS = 2000;

// What an agent tells only with a session: an adapter that has none yet is asked for one.
async function learnFromASession(request) {
  const adapter = adapterFor(request.engine, request.executable);
  if (!knowledge(request.engine).opened) remember(request.engine, await adapter.call("newSession", { cwd: request.folder, mcpServers: [] }));
}

function remember(engine, session) {
  const known = knowledge(engine);
  known.opened = true;
  if (session.modes) known.modes = session.modes;
  if (session.configOptions) known.configOptions = session.configOptions;
}

async function openSession(adapter, request) {
  if (!request.sessionId) {
    const session = await adapter.call("newSession", { cwd: request.folder, mcpServers: [] });
    remember(adapter.engine, session);
    return { sessionId: session.sessionId, modes: session.modes, configOptions: session.configOptions };
  }
  // Resuming: the replayed history belongs to earlier runs, not to this one.
  const session = (await loadSession(adapter, request, null)) ?? {};
  remember(adapter.engine, session);
  return { sessionId: request.sessionId, modes: session.modes, configOptions: session.configOptions };
}

// A replay is bounded as a run's events are: an agent that replays without end would hold the
// runner's memory.
const MAX_REPLAY_UPDATES = 10000;
const MAX_REPLAY_BYTES = 16 * 1024 * 1024;

// The updates one load collects (null drops them), until it is stopped: past the bound, or when
// its call has ended. A stopped load tells the agent to cancel and drops what still comes.
class Replay {
  constructor(adapter, sessionId, updates) {
    Object.assign(this, { adapter, sessionId, updates, bytes: 0, ended: false });
    this.stopped = new Promise((_, reject) => { this.reject = reject; });
    this.stopped.catch(() => {});
  }

  stop(code, message) {
    if (this.ended) return;
    this.ended = true;
    this.updates = null;
    this.reject(Object.assign(new Error(message), { code }));
    this.adapter.connection.cancel({ sessionId: this.sessionId }).catch(() => {});
  }

  take(update) {
    if (!this.updates) return;
    this.bytes += Buffer.byteLength(JSON.stringify(update));
    if (this.updates.length >= MAX_REPLAY_UPDATES || this.bytes > MAX_REPLAY_BYTES) this.stop("too_large", "the session's history is too large");
    else this.updates.push(update);
  }
}

// Loads one session, its replayed updates going to `updates` (null drops them). An agent tells
// replays apart only by session id, so loads of one session take turns, each until the agent has
// answered it, also when its caller stopped waiting. `call` names the request that asked for it.
async function loadSession(adapter, request, updates, call = null) {
  const sessionId = request.sessionId;
  const previous = loadTurns.get(sessionId) ?? Promise.resolve();
  let endTurn;
  const turn = new Promise((resolve) => { endTurn = resolve; });
  loadTurns.set(sessionId, turn);
  await previous;
  const replay = new Replay(adapter, sessionId, updates);
  replays.set(sessionId, replay);
  if (call !== null) loadsByCall.set(call, replay);
  const loading = adapter.call("loadSession", { sessionId, cwd: request.folder, mcpServers: [] });
  loading.catch(() => {}).finally(() => {
    if (replays.get(sessionId) === replay) replays.delete(sessionId);
    if (call !== null && loadsByCall.get(call) === replay) loadsByCall.delete(call);
    if (loadTurns.get(sessionId) === turn) loadTurns.delete(sessionId);
    endTurn();
  });
  return Promise.race([loading, replay.stopped]);
}

function finish(runId, status, detail) {
  const run = runs.get(runId);
  if (!run) return;
  runs.delete(runId);
  if (sessionRuns.get(run.sessionId) === runId) sessionRuns.delete(run.sessionId);
  for (const answer of run.questions.values()) answer({ outcome: "cancelled" });
  send({ t: "ended", run: runId, status: run.cancelled ? "aborted" : status, ...detail });
}

const operations = {
  async start(request) {
    const adapter = adapterFor(request.engine, request.executable);
    const session = await openSession(adapter, request);
    const run = { engine: request.engine, sessionId: session.sessionId, adapter, questions: new Map(), cancelled: false, early: [] };
    runs.set(request.run, run);
    sessionRuns.set(session.sessionId, request.run);
    const modeId = modeFor(request.chatMode, session.modes);
    if (modeId && modeId !== session.modes.currentModeId) {
      await adapter.call("setSessionMode", { sessionId: session.sessionId, modeId });
    }
    const modelOption = session.configOptions?.find((option) => option.category === "model");
    if (request.model && modelOption) {
      await adapter.call("setSessionConfigOption", { sessionId: session.sessionId, configId: modelOption.id, value: request.model });
    }
    send({ t: "session", run: request.run, sessionId: session.sessionId, modeMatched: Boolean(modeId) });
    for (const update of run.early) send({ t: "event", run: request.run, event: { type: "update", update } });
    run.early = null;
    adapter.call("prompt", { sessionId: session.sessionId, prompt: request.prompt }).then(
      (answer) => finish(request.run, answer.stopReason === "cancelled" ? "aborted" : "completed", { stopReason: answer.stopReason }),
      // The connection closes a moment before the process's exit is seen: wait for it to tell the two apart.
      (error) => Promise.race([adapter.exited, new Promise((resolve) => setTimeout(resolve, 1000))]).then(() =>
        finish(request.run, "failed", { error: adapter.alive ? "agent_error" : "runner_failed", message: error.message })));
    return { sessionId: session.sessionId };
  },

  async cancel(request) {
    const run = runs.get(request.run);
    if (!run) return { known: false };
    run.cancelled = true;
    for (const answer of run.questions.values()) answer({ outcome: "cancelled" });
    run.questions.clear();
    await run.adapter.connection.cancel({ sessionId: run.sessionId }).catch(() => {});
    return { known: true };
  },

  async answer(request) {
    const answer = runs.get(request.run)?.questions.get(request.question);
    if (!answer) return { known: false };
    runs.get(request.run).questions.delete(request.question);
    answer(request.outcome);
    return { known: true };
  },

  async capabilities(request) {
    const info = await adapterFor(request.engine, request.executable).info;
    return { agentCapabilities: info.agentCapabilities ?? {}, agentInfo: info.agentInfo ?? null };
  },

  async options(request) {
    await learnFromASession(request);
    const { modes, configOptions } = knowledge(request.engine);
    return { modes, configOptions };
  },

  // Agents tell their commands just after a session starts, so the first ask waits a moment for them.
  async skills(request) {
    const known = knowledge(request.engine);
    if (known.commands === null) {
      await learnFromASession(request);
      if (known.commands === null) {
        await new Promise((resolve) => {
          const timer = setTimeout(resolve, COMMANDS_WAIT_MS);
          known.commandsHeard.push(() => { clearTimeout(timer); resolve(); });
        });
      }
    }
    return { commands: known.commands ?? [] };
  },

  async list(request) {
    const adapter = adapterFor(request.engine, request.executable);
    const info = await adapter.info;
    if (!info.agentCapabilities?.sessionCapabilities?.list) return { offered: false, sessions: [] };
    const sessions = [];
    let cursor = null;
    do {
      const page = await adapter.call("listSessions", cursor ? { cursor } : {});
      sessions.push(...page.sessions);
      cursor = page.nextCursor ?? null;
    } while (cursor && sessions.length < 10000);
    return { offered: true, sessions };
  },

  async load(request) {
    const adapter = adapterFor(request.engine, request.executable);
    const info = await adapter.info;
    if (!info.agentCapabilities?.loadSession) return { offered: false, updates: [] };
    if (sessionRuns.has(request.sessionId)) throw Object.assign(new Error("the session has a run"), { code: "session_busy" });
    const updates = [];
    await loadSession(adapter, request, updates, request.id);
    return { offered: true, updates };
  },

  // The caller of a load has stopped waiting for it.
  async drop(request) {
    const replay = loadsByCall.get(request.call);
    replay?.stop("cancelled", "the load's call ended");
    return { known: Boolean(replay) };
  },
};

async function handle(line) {
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    process.stderr.write("runner: a line that is not JSON\n");
    return;
  }
  const operation = operations[request?.op];
  if (!operation) {
    send({ id: request?.id ?? null, error: { code: "unknown_op", message: `no operation ${request?.op}` } });
    return;
  }
  try {
    send({ id: request.id, result: await operation(request) });
  } catch (error) {
    send({ id: request.id, error: { code: error.code && typeof error.code === "string" ? error.code : "agent_error", message: error.message ?? String(error) } });
  }
}

let ending = false;
async function end() {
  if (ending) return;
  ending = true;
  const all = [...adapters.values()];
  for (const adapter of all) adapter.stop();
  await Promise.all(all.map((adapter) => adapter.exited));
  process.exit(0);
}

const input = createInterface({ input: process.stdin, crlfDelay: Infinity });
input.on("line", (line) => { if (line.trim()) handle(line); });
input.on("close", end);
process.on("SIGTERM", end);
process.stdout.on("error", end);
