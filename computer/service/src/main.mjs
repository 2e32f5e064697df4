// The computer service: serves this computer's agents to the Vantrel and to the chat page, and speaks
// with the shell in JSON lines on stdin and stdout.
import { diag } from "./diag.mjs";
import { readLines, lineOf, callIdOfTail } from "./lines.mjs";
import { readConfig, sameLink, inventory } from "./config.mjs";
import { Agents, failure } from "./agents.mjs";
import { answerCall } from "./calls.mjs";
import { VantrelLink } from "./vantrel.mjs";
import { DataDir } from "./data_dir.mjs";
import { REMOTE } from "./rules.mjs";

const RUNNER_GRACE_MS = 2000;
const EXIT_LIMIT_MS = 2800;

let config = null;
let dataDir = null;
let nextSignId = 1;
const signing = new Map(); // sign id → {resolve, reject}

function send(value) {
  const line = lineOf(value);
  if (line === null) {
    diag(`a ${value?.t} line too long for the shell`);
    return false;
  }
  process.stdout.write(line);
  return true;
}

function answer(id, { status, body }) {
  if (!send({ t: "called", id, status, body })) {
    send({ t: "called", id, ...failure(413, "too_large", "The answer is too large for the shell.") });
  }
}

const link = new VantrelLink({
  sign(text) {
    const id = nextSignId++;
    return new Promise((resolve, reject) => {
      signing.set(id, { resolve, reject });
      send({ t: "sign", id, nonce: text });
    }).finally(() => signing.delete(id));
  },
  state: () => ({
    t: "state",
    access: config.access,
    terminal_sessions: config.terminal_sessions,
    inventory: inventory(config),
    name: config.name ?? null,
    os: config.os ?? null,
    app_version: config.app_version ?? null,
    chosen: config.chosen === true,
  }),
  settings(message) {
    const relayed = { t: "settings" };
    if (typeof message.access === "string") relayed.access = message.access;
    if (typeof message.terminal_sessions === "boolean") relayed.terminal_sessions = message.terminal_sessions;
    if (Array.isArray(message.harnesses)) {
      relayed.harnesses = message.harnesses
        .filter((entry) => typeof entry?.harness === "string" && typeof entry.connected === "boolean")
        .map(({ harness, connected }) => ({ harness, connected }));
    }
    send(relayed);
  },
  refused: () => send({ t: "link", state: "refused" }),
  run(message) {
    const answer = agents.start({
      id: typeof message.id === "string" ? message.id : null, engine: message.engine, origin: REMOTE, authority: "vantrel",
      folder: message.folder ?? "~", content: message.prompt, attachments: null, chatMode: message.chatMode,
      model: message.model, sessionKey: null, nativeSessionId: typeof message.sessionId === "string" ? message.sessionId : null,
    });
    if (answer.status >= 300) link.send({ t: "run_refused", id: message.id ?? null, error: answer.body.error });
  },
});

const agents = new Agents({
  config: () => config,
  dataDir: () => dataDir,
  started(run) {
    if (run.origin !== REMOTE) return;
    send({ t: "started", engine: run.engine, sessionId: run.sessionId, folder: run.folder, chatMode: run.chatMode });
    link.send({ t: "run_started", id: run.id, sessionId: run.sessionId, folder: run.folder });
  },
  event(run, event) {
    if (run.origin === REMOTE) link.send({ t: "run_event", id: run.id, event });
  },
  ended(run) {
    if (run.origin === REMOTE) link.send({ t: "run_ended", id: run.id, status: run.status });
  },
});

function configure(value) {
  const read = readConfig(value);
  if (read.problem) {
    diag(`ignored a configuration line: ${read.problem}`);
    return;
  }
  const before = config;
  config = read.config;
  if (config && config.data_dir !== dataDir?.folder) dataDir = new DataDir(config.data_dir);
  agents.enforce(config);
  link.configure(config, sameLink(before, config));
}

function call(value) {
  const { id } = value;
  if (!Number.isSafeInteger(id) || id < 0) {
    diag("a call without a usable id");
    return;
  }
  answerCall(agents, value, (result) => answer(id, result));
}

function signed(value) {
  const waiting = signing.get(value.id);
  if (!waiting) return;
  if (typeof value.signature === "string") waiting.resolve(value.signature);
  else waiting.reject(new Error(typeof value.error === "string" ? value.error : "no signature"));
}

let ending = false;
async function end() {
  if (ending) return;
  ending = true;
  setTimeout(() => process.exit(0), EXIT_LIMIT_MS).unref();
  link.stop();
  await agents.shutdown(RUNNER_GRACE_MS);
  process.exit(0);
}

readLines(process.stdin, {
  onLine(value) {
    if (value === null || value?.t === "config") return configure(value);
    switch (value?.t) {
      case "call": return call(value);
      case "signed": return signed(value);
      case "reconnect": return link.reconnect();
      default: diag(`an unknown line from the shell: ${JSON.stringify(String(value?.t)).slice(0, 80)}`);
    }
  },
  onBad: diag,
  onOversize(tail) {
    const id = callIdOfTail(tail);
    if (id === null) diag("a line too long to read");
    else answer(id, failure(413, "too_large", "The call is too large."));
  },
  onEnd: end,
});
process.on("SIGPIPE", () => {});
process.stdout.on("error", end);
