// The local router: the chat API's requests for this Mac's agents and threads, answered in the
// Vantrel's forms from the computer service. Requests for anything else are not taken.

import { ChatMessage, ChatQuestion, MessageStatus } from "../chat";
import { LocalAgent } from "../here/state";
import { errorText } from "../native";
import { json } from "../shims/fetch";
import { OpenSource } from "../shims/stream";
import { MODELS_KEY, readMap } from "../storage";
import { Called, CallService, serviceError, succeeded } from "./call";
import { messagesOf, pieceOf } from "./updates";
import { hide, isHidden, LocalThread, NEW_PREFIX, retitle } from "./threads";

export const POLL_MS = 1_000;
export const WAIT_RETRY_MS = 5_000;
export const NOT_LINKED = "This Mac isn't linked to a Vantrel yet.";
const ENDED = new Set(["completed", "failed", "aborted"]);

export interface LocalRouter {
  route(request: Request): Promise<Response | undefined>;
  stream(url: URL): OpenSource | undefined;
}

function failure(status: number, error: string, message: string): Response {
  return json(status, { error, message });
}

// A refusal of the service, passed on under our own status.
function refused(called: Called, fallback: string, message: string): Response {
  const status = [400, 404, 409].includes(called.status) ? called.status : 502;
  return failure(status, serviceError(called) ?? fallback, message);
}

async function bodyOf(request: Request): Promise<Record<string, unknown>> {
  try {
    const parsed: unknown = JSON.parse(await request.clone().text());
    return parsed !== null && typeof parsed === "object" && !Array.isArray(parsed) ? (parsed as Record<string, unknown>) : {};
  } catch {
    return {};
  }
}

const AGENT_PATH = /^\/api\/chat\/agents\/([^/]+)\/(models|commands|folders)$/;
const THREAD_PATH = /^\/api\/chat\/threads\/([^/]+)(?:\/(.*))?$/;
const ANSWER_PATH = /^questions\/([^/]+)\/answer$/;

export function createRouter(call: CallService, agents: () => LocalAgent[]): LocalRouter {
  const threads = new Map<string, LocalThread>();
  const waits = new Map<LocalThread, boolean>();

  function agentOf(id: string | null | undefined): LocalAgent | undefined {
    return agents().find((agent) => agent.id === id);
  }

  function remember(thread: LocalThread): LocalThread {
    threads.set(thread.id, thread);
    return thread;
  }

  // A local thread by id: one the page made, or one of an agent's sessions.
  function threadOf(id: string): LocalThread | undefined {
    const known = threads.get(id);
    if (known) return agentOf(known.agent.id) ? known : undefined;
    const agent = agents().find((candidate) => id.startsWith(`here:${candidate.id}:`));
    const session = agent && id.slice(`here:${agent.id}:`.length);
    if (!agent || !session || session.startsWith(NEW_PREFIX)) return undefined;
    return remember(new LocalThread(agent, session, null, listened));
  }

  const ask = (agent: LocalAgent, method: string, path: string, query: string | null = null, body: unknown = null) =>
    call({ engine: agent.engine, method, path, query, body });

  async function capabilities(agent: LocalAgent): Promise<Called> {
    return ask(agent, "GET", "/v1/capabilities");
  }

  async function listThreads(agent: LocalAgent, limit: number): Promise<Response> {
    const called = await ask(agent, "GET", "/v1/native-sessions", "since=0");
    if (!succeeded(called)) return refused(called, "computer_sessions_unavailable", "This Mac's chats couldn't be read.");
    const sessions = ((called.body as { sessions?: unknown[] })?.sessions ?? []) as {
      id: string;
      title?: string | null;
      cwd?: string | null;
      updatedAt?: string | null;
    }[];
    for (const session of sessions) {
      const thread = threadOf(`here:${agent.id}:${session.id}`);
      if (!thread) continue;
      thread.title ??= session.title ?? undefined;
      thread.updatedAt = session.updatedAt ?? thread.updatedAt;
    }
    // A thread that took its lasting id is known under both.
    const listed = [...new Set(threads.values())]
      .filter((thread) => thread.agent.id === agent.id && !isHidden(thread.id))
      .map((thread) => thread.view())
      .sort((a, b) => String(b.updated_at ?? "~").localeCompare(String(a.updated_at ?? "~")))
      .slice(0, limit);
    return json(200, { threads: listed });
  }

  async function models(agent: LocalAgent): Promise<Response> {
    const options = await ask(agent, "GET", "/v1/options");
    const capable = await ask(agent, "GET", "/v1/capabilities");
    if (!succeeded(options) || !succeeded(capable)) {
      return refused(succeeded(options) ? capable : options, "computer_models_unavailable", "This agent's models couldn't be read.");
    }
    const found = options.body as { models?: unknown[]; current_model?: unknown };
    return json(200, {
      models: found.models ?? [],
      default: readMap(MODELS_KEY)[agent.id] ?? found.current_model ?? null,
    });
  }

  async function folders(agent: LocalAgent, path: string): Promise<Response> {
    const called = await ask(agent, "GET", "/v1/folders", `path=${encodeURIComponent(path)}`);
    if (succeeded(called)) return json(200, called.body);
    if (called.status === 404) return failure(404, "computer_folder_not_found", "That folder isn't on this Mac.");
    if (called.status === 403) return failure(400, "computer_folder_unreadable", "That folder can't be read.");
    return refused(called, "computer_folders_unavailable", "This Mac's folders couldn't be read.");
  }

  async function readThread(thread: LocalThread, whole: boolean): Promise<Response> {
    // Taken before the agent's history is asked for: an event sent meanwhile may be in both, and
    // is then applied again rather than lost.
    const sequence = thread.stream.sequence;
    if (!whole || thread.session === undefined || thread.run) {
      return json(200, whole ? { thread: thread.view(), messages: thread.messages, sequence } : { thread: thread.view() });
    }
    const called = await ask(
      thread.agent,
      "GET",
      "/v1/native-sessions/messages",
      `id=${encodeURIComponent(thread.session)}&ended_runs=1`,
    );
    if (called.status === 404) return failure(404, "thread_not_found", "This chat isn't on this Mac any more.");
    if (!succeeded(called)) return refused(called, "computer_session_unavailable", "This chat couldn't be read.");
    thread.messages = messagesOf((called.body as { messages?: unknown[] })?.messages ?? [], thread.id);
    return json(200, { thread: thread.view(), messages: thread.messages, sequence });
  }

  function finish(thread: LocalThread, status: Exclude<MessageStatus, "streaming">): void {
    const run = thread.run;
    if (!run) return;
    thread.run = undefined;
    thread.questions = thread.questions.filter((question) => question.run !== run.id);
    thread.emit({ kind: "questions", questions: thread.questions });
    if (run.reply) {
      run.reply.status = status;
      thread.emit({ kind: status, message: run.reply });
    }
  }

  function applyEvent(thread: LocalThread, event: Record<string, unknown>): void {
    const run = thread.run!;
    if (event.type === "session" && typeof event.sessionId === "string") {
      const previous = thread.id;
      thread.started(event.sessionId);
      if (thread.id !== previous) remember(thread);
    } else if (event.type === "update") {
      const piece = pieceOf(event.update);
      if (!piece || piece.role === "user") return;
      if (piece.role === "assistant" && run.reply) {
        run.reply.content += piece.text;
        thread.emit({ kind: "delta", message_id: run.reply.id, text: piece.text });
        return;
      }
      const message: ChatMessage = {
        id: `${run.id}-${event.seq}`,
        role: piece.role,
        content: piece.text,
        status: piece.role === "assistant" ? "streaming" : "completed",
      };
      thread.messages.push(message);
      run.reply = piece.role === "assistant" ? message : undefined;
      thread.emit({ kind: "created", message });
    } else if (event.type === "question") {
      const question = event.question as { id?: unknown; toolCall?: { title?: unknown }; options?: unknown[] };
      if (typeof question?.id !== "string") return;
      const options = (question.options ?? []) as { optionId?: unknown; name?: unknown }[];
      thread.questions.push({
        id: question.id,
        run: run.id,
        title: typeof question.toolCall?.title === "string" ? question.toolCall.title : "The agent asks",
        options: options.map((option) => ({ id: String(option.optionId), name: String(option.name) })),
      });
      thread.emit({ kind: "questions", questions: thread.questions });
    } else if (event.type === "question_answered") {
      thread.questions = thread.questions.filter((question) => question.id !== event.questionId);
      thread.emit({ kind: "questions", questions: thread.questions });
    }
  }

  // Each second until the run has ended, is gone, or this Mac is no longer linked.
  function poll(thread: LocalThread): void {
    setTimeout(async () => {
      const run = thread.run;
      if (!run) return;
      let called: Called;
      try {
        called = await ask(thread.agent, "GET", `/v1/runs/${encodeURIComponent(run.id)}/events`, `after=${run.after}`);
      } catch (error) {
        if (errorText(error) === NOT_LINKED) finish(thread, "failed");
        else poll(thread);
        return;
      }
      if (called.status === 404) return finish(thread, "failed");
      if (succeeded(called)) {
        const body = called.body as { status?: unknown; events?: Record<string, unknown>[] };
        for (const event of body.events ?? []) {
          if (typeof event.seq === "number") run.after = Math.max(run.after, event.seq);
          applyEvent(thread, event);
        }
        if (typeof body.status === "string" && ENDED.has(body.status)) return finish(thread, body.status as "completed" | "failed" | "aborted");
      }
      poll(thread);
    }, POLL_MS);
  }

  async function send(thread: LocalThread, request: Request): Promise<Response> {
    if (thread.run) return failure(409, "session_busy", "This chat is still answering.");
    const body = await bodyOf(request);
    const capable = await capabilities(thread.agent);
    if (!succeeded(capable)) return refused(capable, "computer_session_unavailable", "This Mac's agent isn't available.");
    const text = typeof body.content === "string" ? body.content : "";
    const run: Record<string, unknown> = {
      id: crypto.randomUUID(),
      sessionId: thread.sessionKey,
      authority: thread.authority,
      content: text === "" ? "See the attached files." : text,
    };
    const model = typeof body.model === "string" ? body.model : readMap(MODELS_KEY)[thread.agent.id];
    if (model) run.model = model;
    for (const key of ["thinking", "chatMode", "attachments"]) if (body[key] !== undefined) run[key] = body[key];
    if (thread.session !== undefined) run.nativeSessionId = thread.session;
    const folder = typeof body.folder === "string" ? body.folder : thread.cwd;
    if (folder) run.folder = folder;
    const started = await ask(thread.agent, "POST", "/v1/runs", null, run);
    if (!succeeded(started)) return refused(started, "runner_failed", "The agent didn't start.");
    const message: ChatMessage = { id: `${run.id}-prompt`, role: "user", content: text, status: "completed" };
    thread.messages.push(message);
    thread.updatedAt = new Date().toISOString();
    thread.run = { id: String((started.body as { id?: unknown })?.id ?? run.id), after: 0, reply: undefined };
    thread.emit({ kind: "created", message });
    poll(thread);
    return json(202, { message });
  }

  async function abort(thread: LocalThread): Promise<Response> {
    if (!thread.run) return json(200, { aborted: false });
    const called = await ask(thread.agent, "POST", `/v1/runs/${encodeURIComponent(thread.run.id)}/abort`, null, {});
    return succeeded(called) ? json(200, { aborted: true }) : refused(called, "runner_failed", "The run couldn't be stopped.");
  }

  async function answer(thread: LocalThread, questionId: string, request: Request): Promise<Response> {
    const question = thread.questions.find((candidate) => candidate.id === questionId);
    if (!question) return failure(404, "question_not_found", "That question isn't open any more.");
    const answers = (await bodyOf(request)).answers;
    const path = `/v1/runs/${encodeURIComponent(question.run)}/questions/${encodeURIComponent(questionId)}/answer`;
    const called = await ask(thread.agent, "POST", path, null, { answers });
    if (succeeded(called)) return json(200, {});
    if (called.status === 404) return failure(404, "question_not_found", "That question isn't open any more.");
    return failure(400, "question_answer_failed", "The answer didn't reach the agent.");
  }

  async function onThread(thread: LocalThread, rest: string | undefined, request: Request, url: URL) {
    const method = request.method;
    if (rest === undefined) {
      if (method === "GET") return readThread(thread, url.searchParams.get("fields") !== "thread");
      if (method === "PATCH") {
        const title = (await bodyOf(request)).title;
        if (typeof title === "string") retitle(thread.id, title);
        return json(200, { thread: thread.view() });
      }
      if (method === "DELETE") {
        hide(thread.id);
        return new Response(null, { status: 204 });
      }
    }
    if (method === "POST" && rest === "archive") {
      hide(thread.id);
      return json(200, { thread: { ...thread.view(), archived: true } });
    }
    if (method === "GET" && rest === "models") return models(thread.agent);
    if (method === "POST" && rest === "messages") return send(thread, request);
    if (method === "POST" && rest === "abort") return abort(thread);
    if (method === "GET" && rest === "questions") return json(200, { questions: thread.questions.map(publicQuestion) });
    const answering = rest === undefined ? null : ANSWER_PATH.exec(rest);
    if (method === "POST" && answering) return answer(thread, decodeURIComponent(answering[1]), request);
    return json(200, {});
  }

  // While someone listens and the agent can wait for changes, follow its session from outside.
  async function follow(thread: LocalThread): Promise<void> {
    const capable = await capabilities(thread.agent).catch(() => undefined);
    if (!capable || (capable.body as { native_sessions_wait?: unknown })?.native_sessions_wait !== true) return;
    let since = Date.now();
    while (waits.get(thread) && thread.session !== undefined) {
      try {
        const changed = await ask(thread.agent, "GET", "/v1/native-sessions", `since=${since}&wait=1`);
        if (!succeeded(changed)) throw new Error(String(changed.status));
        const body = changed.body as { now?: unknown; sessions?: { id?: unknown }[] };
        if (typeof body.now === "number") since = body.now;
        if (!thread.run && body.sessions?.some((session) => session.id === thread.session)) {
          const messages = await ask(thread.agent, "GET", "/v1/native-sessions/messages", `id=${encodeURIComponent(thread.session)}`);
          if (succeeded(messages)) {
            thread.messages = messagesOf((messages.body as { messages?: unknown[] })?.messages ?? [], thread.id);
            thread.emit({ kind: "messages", messages: thread.messages });
          }
        }
      } catch {
        await new Promise((resume) => setTimeout(resume, WAIT_RETRY_MS));
      }
    }
  }

  function listened(thread: LocalThread, on: boolean): void {
    const following = waits.has(thread);
    waits.set(thread, on);
    if (on && !following) void follow(thread).finally(() => waits.delete(thread));
  }

  return {
    async route(request) {
      const url = new URL(request.url);
      const path = url.pathname;
      if (path === "/api/chat/threads") {
        const agentId =
          request.method === "POST"
            ? ((await bodyOf(request)).agent_id ?? url.searchParams.get("agent_id"))
            : url.searchParams.get("agent_id");
        const agent = agentOf(typeof agentId === "string" ? agentId : null);
        if (!agent) return undefined;
        if (request.method === "GET") return listThreads(agent, Number(url.searchParams.get("limit") ?? 50) || 50);
        if (request.method === "POST") {
          const cwd = (await bodyOf(request)).cwd;
          const thread = remember(new LocalThread(agent, undefined, typeof cwd === "string" ? cwd : null, listened));
          thread.updatedAt = new Date().toISOString();
          return json(201, { thread: thread.view() });
        }
        return undefined;
      }
      const agentPath = AGENT_PATH.exec(path);
      if (agentPath) {
        const agent = agentOf(decodeURIComponent(agentPath[1]));
        if (!agent) return undefined;
        if (agentPath[2] === "models") return models(agent);
        if (agentPath[2] === "folders") return folders(agent, url.searchParams.get("path") || "~");
        const skills = await ask(agent, "GET", "/v1/skills");
        if (!succeeded(skills)) return refused(skills, "computer_session_unavailable", "This agent's commands couldn't be read.");
        return json(200, { commands: (skills.body as { skills?: unknown[] })?.skills ?? [] });
      }
      const threadPath = THREAD_PATH.exec(path);
      const id = threadPath && decodeURIComponent(threadPath[1]);
      if (!id?.startsWith("here:")) return undefined;
      const thread = threadOf(id);
      if (!thread) return failure(404, "thread_not_found", "This chat isn't on this Mac any more.");
      return onThread(thread, threadPath![2], request, url);
    },

    stream(url) {
      const found = THREAD_PATH.exec(url.pathname);
      const id = found?.[2] === "events" ? decodeURIComponent(found[1]) : undefined;
      if (!id?.startsWith("here:")) return undefined;
      return async (onFrame) => {
        const thread = threadOf(id);
        if (!thread) throw new Error("This chat isn't on this Mac any more.");
        return thread.stream.listen(onFrame);
      };
    },
  };
}

function publicQuestion({ id, title, options }: ChatQuestion): ChatQuestion {
  return { id, title, options };
}
