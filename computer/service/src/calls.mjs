// The call API that the chat page reaches through the shell's "call" lines.
import { listFolders, runFolder } from "./folders.mjs";
import { callRefusal, LOCAL } from "./rules.mjs";
import { failure } from "./agents.mjs";
import { diag } from "./diag.mjs";

// The shell waits 60 s for an answer; the service answers within 50.
export const CALL_LIMIT_MS = 50000;

const ok = (body) => ({ status: 200, body });

function queryOf(text) {
  return new URLSearchParams(typeof text === "string" ? text : "");
}

function sinceOf(text) {
  const since = Number(text ?? 0);
  return Number.isFinite(since) ? since : 0;
}

// Sessions started elsewhere (in a terminal) are shown only when the configuration says so.
async function visibleSessions(agents, engine, config) {
  const asked = await agents.ask(engine, LOCAL, "list");
  if (asked.refused) return asked;
  const own = agents.hooks.dataDir()?.sessions ?? new Set();
  const sessions = asked.result.sessions
    .filter((session) => config.terminal_sessions || own.has(session.sessionId))
    .map((session) => ({
      id: session.sessionId,
      cwd: session.cwd,
      title: session.title ?? null,
      updatedAt: session.updatedAt ?? null,
      started_here: own.has(session.sessionId),
    }));
  return { offered: asked.result.offered, sessions };
}

const routes = [
  ["GET", /^\/v1\/capabilities$/, async ({ agents, call }) => {
    const asked = await agents.ask(call.engine, LOCAL, "capabilities");
    if (asked.refused) return asked.refused;
    const { agentCapabilities, agentInfo } = asked.result;
    return ok({
      native_sessions_wait: false,
      native_sessions: Boolean(agentCapabilities.sessionCapabilities?.list),
      load_session: Boolean(agentCapabilities.loadSession),
      images: Boolean(agentCapabilities.promptCapabilities?.image),
      agent: agentInfo,
    });
  }],
  ["GET", /^\/v1\/options$/, async ({ agents, call }) => {
    const asked = await agents.ask(call.engine, LOCAL, "options", { folder: runFolder("~").folder });
    if (asked.refused) return asked.refused;
    const { modes, configOptions } = asked.result;
    const model = configOptions?.find((option) => option.category === "model");
    return ok({
      models: (model?.options ?? []).filter((option) => "value" in option).map((option) => ({ id: option.value, name: option.name })),
      current_model: model?.currentValue ?? null,
      modes: (modes?.availableModes ?? []).map(({ id, name, description }) => ({ id, name, description: description ?? null })),
      current_mode: modes?.currentModeId ?? null,
    });
  }],
  ["GET", /^\/v1\/skills$/, async ({ agents, call }) => {
    const asked = await agents.ask(call.engine, LOCAL, "skills", { folder: runFolder("~").folder });
    if (asked.refused) return asked.refused;
    return ok({ skills: asked.result.commands.map(({ name, description }) => ({ name, description: description ?? "" })) });
  }],
  ["GET", /^\/v1\/folders$/, async ({ agents, call, query }) => {
    const refused = callRefusal(agents.hooks.config(), call.engine, LOCAL);
    if (refused) return failure(refused.status, refused.error, refused.message);
    const listed = listFolders(query.get("path") ?? "~");
    return listed.status ? failure(listed.status, listed.error) : ok(listed);
  }],
  ["GET", /^\/v1\/native-sessions$/, async ({ agents, call, query, config }) => {
    const found = await visibleSessions(agents, call.engine, config);
    if (found.refused) return found.refused;
    const since = sinceOf(query.get("since"));
    const sessions = found.sessions.filter((session) => !session.updatedAt || Date.parse(session.updatedAt) >= since);
    return ok({ offered: found.offered, sessions, now: Date.now() });
  }],
  ["GET", /^\/v1\/native-sessions\/messages$/, async ({ agents, call, query, config, signal }) => {
    const id = query.get("id");
    if (!id) return failure(400, "invalid_request", "Name the session with id.");
    const found = await visibleSessions(agents, call.engine, config);
    if (found.refused) return found.refused;
    const session = found.sessions.find((candidate) => candidate.id === id);
    if (!session) return failure(404, "session_not_found", "There is no such session.");
    const asked = await agents.ask(call.engine, LOCAL, "load", { sessionId: id, folder: session.cwd }, signal);
    if (asked.refused?.body?.error === "too_large") return failure(413, "too_large", "The session's history is too large.");
    if (asked.refused) return asked.refused;
    const body = { id, offered: asked.result.offered, messages: asked.result.updates };
    if (query.get("ended_runs") === "1") body.runs = agents.book.endedIn(id).map((run) => run.after(0));
    return ok(body);
  }],
  ["POST", /^\/v1\/runs$/, async ({ agents, call }) => {
    const body = call.body && typeof call.body === "object" ? call.body : {};
    if (typeof body.authority !== "string" || body.authority === "") return failure(400, "invalid_run", "A run needs its authority.");
    return agents.start({
      id: body.id, engine: call.engine, origin: LOCAL, authority: body.authority, folder: body.folder,
      content: body.content, attachments: body.attachments, chatMode: body.chatMode, model: body.model,
      sessionKey: typeof body.sessionId === "string" ? body.sessionId : null,
      nativeSessionId: typeof body.nativeSessionId === "string" && body.nativeSessionId ? body.nativeSessionId : null,
    });
  }],
  ["GET", /^\/v1\/runs\/([^/]+)\/events$/, async ({ agents, query, match }) => {
    const run = agents.book.get(decodeURIComponent(match[1]));
    if (!run) return failure(404, "run_not_found", "There is no such run.");
    return ok(run.after(sinceOf(query.get("after"))));
  }],
  ["POST", /^\/v1\/runs\/([^/]+)\/abort$/, async ({ agents, match }) => agents.abort(decodeURIComponent(match[1]))],
  ["POST", /^\/v1\/runs\/([^/]+)\/questions\/([^/]+)\/answer$/, async ({ agents, call, match }) =>
    agents.answer(decodeURIComponent(match[1]), decodeURIComponent(match[2]), call.body?.answers)],
];

export async function route(agents, call, signal = null) {
  const config = agents.hooks.config();
  if (!config) return failure(409, "computer_not_linked", "This computer isn't linked to a Vantrel.");
  if (typeof call.engine !== "string" || typeof call.path !== "string") return failure(400, "invalid_request", "A call needs an engine and a path.");
  const query = queryOf(call.query);
  for (const [method, pattern, handler] of routes) {
    const match = pattern.exec(call.path);
    if (!match) continue;
    if (call.method !== method) return failure(405, "method_not_allowed", `${call.path} takes ${method}.`);
    return handler({ agents, call, query, match, config, signal });
  }
  return failure(404, "not_found", `No such path: ${call.path}`);
}

// Routes a call and replies exactly once: with its answer, or 504 when none came in time.
export function answerCall(agents, call, reply) {
  let done = false;
  const once = (result) => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    reply(result);
  };
  // Work the call started is stopped once nobody waits for it.
  const ended = new AbortController();
  const timer = setTimeout(() => {
    once(failure(504, "agent_timeout", "The agent didn't answer in time."));
    ended.abort();
  }, CALL_LIMIT_MS);
  route(agents, call, ended.signal).then(once, (error) => {
    diag(`a call failed: ${error.message}`);
    once(failure(500, "internal_error", "The computer service failed."));
  });
}
