import { ChatMessage } from "../src/chat";
import { callService, Called, ServiceRequest } from "../src/router/call";
import { createRouter, NOT_LINKED, POLL_MS, WAIT_RETRY_MS } from "../src/router/router";
import { HEARTBEAT_MS } from "../src/router/stream";
import { LocalAgent } from "../src/here/state";
import { HIDDEN_KEY, MODELS_KEY, TITLES_KEY } from "../src/storage";
import { EventStreamParser } from "../src/sse";
import { installNative, removeNative, settle } from "./fake_native";

const AGENT: LocalAgent = { id: "codex-mac-1", name: "Codex", engine: "codex", local: true };
const THREADS = "/api/chat/threads";
const enc = encodeURIComponent;

type Answer = Called | (() => Called | Promise<Called>) | Error;

// A computer service answering from a table keyed by "METHOD path".
function service(table: Record<string, Answer | Answer[]>) {
  const calls: ServiceRequest[] = [];
  const call = async (request: ServiceRequest): Promise<Called> => {
    calls.push(request);
    const key = `${request.method} ${request.path}`;
    const entry = table[key];
    const answer = Array.isArray(entry) ? (entry.length > 1 ? entry.shift()! : entry[0]) : entry;
    if (answer === undefined) return { status: 404, body: { error: "not_found" } };
    if (answer instanceof Error) throw answer;
    return typeof answer === "function" ? answer() : answer;
  };
  return { call, calls, keys: () => calls.map((c) => `${c.method} ${c.path}${c.query ? "?" + c.query : ""}`) };
}

function request(method: string, path: string, body?: unknown): Request {
  return new Request(new URL(path, location.href), {
    method,
    body: body === undefined ? undefined : JSON.stringify(body),
    headers: { "content-type": "application/json" },
  });
}

const ok = (body: unknown): Called => ({ status: 200, body });
const SESSIONS = ok({
  offered: true,
  sessions: [
    { id: "s1", title: "Fix the build", cwd: "/home/ada", updatedAt: "2026-12-01T10:00:00Z", started_here: true },
    { id: "s2", title: "Older", cwd: "/home/ada", updatedAt: "2026-11-01T10:00:00Z", started_here: false },
  ],
  now: 5,
});
const HISTORY = ok({
  id: "s1",
  offered: true,
  messages: [
    { sessionUpdate: "user_message_chunk", content: { type: "text", text: "hi" } },
    { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "hel" } },
    { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "lo" } },
    { sessionUpdate: "available_commands_update", availableCommands: [] },
  ],
  runs: [],
});

describe("local router", () => {
  beforeEach(() => localStorage.clear());

  it.each([
    { name: "another agent's threads", req: () => request("GET", `${THREADS}?agent_id=vantrel-agent`) },
    { name: "a Vantrel thread", req: () => request("GET", `${THREADS}/t-123`) },
    { name: "the page data", req: () => request("GET", "/api/chat/page") },
    { name: "another agent's models", req: () => request("GET", "/api/chat/agents/vantrel-agent/models") },
    { name: "a new thread for another agent", req: () => request("POST", THREADS, { agent_id: "vantrel-agent" }) },
  ])("does not take $name", async ({ req }) => {
    const { call, calls } = service({});
    expect(await createRouter(call, () => [AGENT]).route(req())).toBeUndefined();
    expect(calls).toEqual([]);
  });

  const table: {
    name: string;
    table: Record<string, Answer | Answer[]>;
    req: () => Request;
    calls: string[];
    status: number;
    body: unknown;
    storage?: [string, Record<string, string>];
  }[] = [
    {
      name: "threads of a local agent",
      table: { "GET /v1/native-sessions": SESSIONS },
      req: () => request("GET", `${THREADS}?agent_id=${AGENT.id}&limit=1`),
      calls: ["GET /v1/native-sessions?since=0"],
      status: 200,
      body: { threads: [{ id: `here:${AGENT.id}:s1`, agent_id: AGENT.id, title: "Fix the build", updated_at: "2026-12-01T10:00:00Z", cwd: null }] },
    },
    {
      name: "threads unavailable",
      table: { "GET /v1/native-sessions": { status: 500, body: { error: "runner_failed" } } },
      req: () => request("GET", `${THREADS}?agent_id=${AGENT.id}`),
      calls: ["GET /v1/native-sessions?since=0"],
      status: 502,
      body: { error: "runner_failed" },
    },
    {
      name: "models",
      table: { "GET /v1/options": ok({ models: [{ id: "m1", name: "M1" }], current_model: "m1" }), "GET /v1/capabilities": ok({}) },
      req: () => request("GET", `/api/chat/agents/${AGENT.id}/models`),
      calls: ["GET /v1/options", "GET /v1/capabilities"],
      status: 200,
      body: { models: [{ id: "m1", name: "M1" }], default: "m1" },
    },
    {
      name: "models unavailable",
      table: { "GET /v1/options": { status: 503, body: null }, "GET /v1/capabilities": ok({}) },
      req: () => request("GET", `/api/chat/agents/${AGENT.id}/models`),
      calls: ["GET /v1/options", "GET /v1/capabilities"],
      status: 502,
      body: { error: "computer_models_unavailable" },
    },
    {
      name: "commands",
      table: { "GET /v1/skills": ok({ skills: [{ name: "review", description: "" }] }) },
      req: () => request("GET", `/api/chat/agents/${AGENT.id}/commands`),
      calls: ["GET /v1/skills"],
      status: 200,
      body: { commands: [{ name: "review", description: "" }] },
    },
    {
      name: "folders, home by default",
      table: { "GET /v1/folders": ok({ path: "/home/ada", home: "/home/ada", folders: [] }) },
      req: () => request("GET", `/api/chat/agents/${AGENT.id}/folders`),
      calls: ["GET /v1/folders?path=~"],
      status: 200,
      body: { path: "/home/ada", home: "/home/ada", folders: [] },
    },
    {
      name: "a folder that is missing",
      table: { "GET /v1/folders": { status: 404, body: { error: "folder_not_found" } } },
      req: () => request("GET", `/api/chat/agents/${AGENT.id}/folders?path=/a b`),
      calls: ["GET /v1/folders?path=%2Fa%20b"],
      status: 404,
      body: { error: "computer_folder_not_found" },
    },
    {
      name: "a folder that cannot be read",
      table: { "GET /v1/folders": { status: 403, body: { error: "folder_unreadable" } } },
      req: () => request("GET", `/api/chat/agents/${AGENT.id}/folders?path=/root`),
      calls: ["GET /v1/folders?path=%2Froot"],
      status: 400,
      body: { error: "computer_folder_unreadable" },
    },
    {
      name: "folders unavailable",
      table: { "GET /v1/folders": { status: 502, body: null } },
      req: () => request("GET", `/api/chat/agents/${AGENT.id}/folders?path=/x`),
      calls: ["GET /v1/folders?path=%2Fx"],
      status: 502,
      body: { error: "computer_folders_unavailable" },
    },
    {
      name: "a thread with its messages",
      table: { "GET /v1/native-sessions/messages": HISTORY },
      req: () => request("GET", `${THREADS}/${enc(`here:${AGENT.id}:s1`)}`),
      calls: ["GET /v1/native-sessions/messages?id=s1&ended_runs=1"],
      status: 200,
      body: {
        messages: [
          { role: "user", content: "hi", status: "completed" },
          { role: "assistant", content: "hello", status: "completed" },
        ].map((m, i) => ({ id: `here:${AGENT.id}:s1-${i}`, ...m })),
        sequence: 0,
      },
    },
    {
      name: "a thread's fields only: no call",
      table: {},
      req: () => request("GET", `${THREADS}/${enc(`here:${AGENT.id}:s1`)}?fields=thread`),
      calls: [],
      status: 200,
      body: { thread: { id: `here:${AGENT.id}:s1`, agent_id: AGENT.id } },
    },
    {
      name: "a session the service no longer has",
      table: { "GET /v1/native-sessions/messages": { status: 404, body: { error: "session_not_found" } } },
      req: () => request("GET", `${THREADS}/${enc(`here:${AGENT.id}:gone`)}`),
      calls: ["GET /v1/native-sessions/messages?id=gone&ended_runs=1"],
      status: 404,
      body: { error: "thread_not_found" },
    },
    {
      name: "a session that cannot be read",
      table: { "GET /v1/native-sessions/messages": { status: 500, body: {} } },
      req: () => request("GET", `${THREADS}/${enc(`here:${AGENT.id}:s1`)}`),
      calls: ["GET /v1/native-sessions/messages?id=s1&ended_runs=1"],
      status: 502,
      body: { error: "computer_session_unavailable" },
    },
    {
      name: "a thread of an agent no longer here",
      table: {},
      req: () => request("GET", `${THREADS}/${enc("here:claude-code-mac-1:s1")}`),
      calls: [],
      status: 404,
      body: { error: "thread_not_found" },
    },
    {
      name: "a new thread the page no longer knows",
      table: {},
      req: () => request("GET", `${THREADS}/${enc(`here:${AGENT.id}:new-1234`)}`),
      calls: [],
      status: 404,
      body: { error: "thread_not_found" },
    },
    {
      name: "a rename, kept in local storage",
      table: {},
      req: () => request("PATCH", `${THREADS}/${enc(`here:${AGENT.id}:s1`)}`, { title: "Mine" }),
      calls: [],
      status: 200,
      body: { thread: { title: "Mine" } },
      storage: [TITLES_KEY, { [`here:${AGENT.id}:s1`]: "Mine" }],
    },
    {
      name: "a delete, kept as hidden",
      table: {},
      req: () => request("DELETE", `${THREADS}/${enc(`here:${AGENT.id}:s1`)}`),
      calls: [],
      status: 204,
      body: null,
      storage: [HIDDEN_KEY, { [`here:${AGENT.id}:s1`]: "1" }],
    },
    {
      name: "an archive, kept as hidden",
      table: {},
      req: () => request("POST", `${THREADS}/${enc(`here:${AGENT.id}:s1`)}/archive`),
      calls: [],
      status: 200,
      body: { thread: { archived: true } },
      storage: [HIDDEN_KEY, { [`here:${AGENT.id}:s1`]: "1" }],
    },
    {
      name: "questions while none are open",
      table: {},
      req: () => request("GET", `${THREADS}/${enc(`here:${AGENT.id}:s1`)}/questions`),
      calls: [],
      status: 200,
      body: { questions: [] },
    },
    {
      name: "an answer to a question that is not open",
      table: {},
      req: () => request("POST", `${THREADS}/${enc(`here:${AGENT.id}:s1`)}/questions/q1/answer`, { answers: {} }),
      calls: [],
      status: 404,
      body: { error: "question_not_found" },
    },
    {
      name: "anything else on a local thread",
      table: {},
      req: () => request("GET", `${THREADS}/${enc(`here:${AGENT.id}:s1`)}/files`),
      calls: [],
      status: 200,
      body: {},
    },
    {
      name: "abort without a run",
      table: {},
      req: () => request("POST", `${THREADS}/${enc(`here:${AGENT.id}:s1`)}/abort`),
      calls: [],
      status: 200,
      body: { aborted: false },
    },
  ];

  it.each(table)("$name", async ({ table: answers, req, calls, status, body, storage }) => {
    const { call, keys } = service(answers);
    const answer = (await createRouter(call, () => [AGENT]).route(req()))!;
    expect(keys()).toEqual(calls);
    expect(answer.status).toBe(status);
    const text = await answer.text();
    if (body === null) expect(text).toBe("");
    else expect(JSON.parse(text)).toMatchObject(body as object);
    if (storage) expect(JSON.parse(localStorage.getItem(storage[0])!)).toEqual(storage[1]);
  });

  it("hidden threads and titles from storage shape the list; corrupt storage reads as empty", async () => {
    localStorage.setItem(HIDDEN_KEY, JSON.stringify({ [`here:${AGENT.id}:s1`]: "1" }));
    localStorage.setItem(TITLES_KEY, "{not json");
    const { call } = service({ "GET /v1/native-sessions": SESSIONS });
    const answer = await createRouter(call, () => [AGENT]).route(request("GET", `${THREADS}?agent_id=${AGENT.id}`));
    expect((await answer!.json()).threads.map((t: { id: string; title: string }) => [t.id, t.title])).toEqual([
      [`here:${AGENT.id}:s2`, "Older"],
    ]);
  });

  it("a new thread is made here without a call and listed", async () => {
    const { call, calls } = service({ "GET /v1/native-sessions": ok({ sessions: [] }) });
    const router = createRouter(call, () => [AGENT]);
    const made = await router.route(request("POST", THREADS, { agent_id: AGENT.id, cwd: "~/src" }));
    expect(made!.status).toBe(201);
    const { thread } = await made!.json();
    expect(thread.id).toMatch(new RegExp(`^here:${AGENT.id}:new-[0-9a-f-]{36}$`));
    expect(thread.cwd).toBe("~/src");
    expect(calls).toEqual([]);
    const listed = await (await router.route(request("GET", `${THREADS}?agent_id=${AGENT.id}`)))!.json();
    expect(listed.threads.map((t: { id: string }) => t.id)).toEqual([thread.id]);
  });
});

describe("local runs", () => {
  beforeEach(() => {
    localStorage.clear();
    vi.useFakeTimers();
  });
  afterEach(() => vi.useRealTimers());

  async function newThread(router: ReturnType<typeof createRouter>) {
    return (await (await router.route(request("POST", THREADS, { agent_id: AGENT.id, cwd: "~/src" })))!.json()).thread.id as string;
  }

  function listen(router: ReturnType<typeof createRouter>, id: string) {
    const parser = new EventStreamParser();
    const events: { type: string; data: unknown; id: string }[] = [];
    const frames: unknown[] = [];
    const opened = router.stream(new URL(`${THREADS}/${enc(id)}/events`, location.href))!((frame) => {
      frames.push(frame);
      const text = (frame as { text?: string }).text;
      if (text) for (const event of parser.push(text)!) events.push({ type: event.type, data: JSON.parse(event.data), id: event.lastEventId });
    });
    return { events, frames, closing: () => void opened.then((close) => close()) };
  }

  it("a message starts a run, polls it each second and ends with it", async () => {
    localStorage.setItem(MODELS_KEY, JSON.stringify({ [AGENT.id]: "fast" }));
    const { call, calls, keys } = service({
      "GET /v1/capabilities": ok({ native_sessions_wait: false }),
      "GET /v1/native-sessions": ok({ sessions: [] }),
      "POST /v1/runs": { status: 201, body: { id: "run-1", status: "running", folder: "/home/ada/src" } },
      "GET /v1/runs/run-1/events": [
        ok({ status: "running", events: [{ seq: 1, type: "session", sessionId: "agent-s", folder: "/home/ada/src" }] }),
        ok({
          status: "running",
          events: [
            { seq: 2, type: "update", update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "Hel" } } },
            { seq: 3, type: "update", update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "lo" } } },
          ],
        }),
        ok({ status: "completed", events: [{ seq: 4, type: "ended", status: "completed" }] }),
      ],
    });
    const router = createRouter(call, () => [AGENT]);
    const id = await newThread(router);
    const stream = listen(router, id);
    await settle();
    const sent = await router.route(request("POST", `${THREADS}/${enc(id)}/messages`, { content: "" }));
    expect(sent!.status).toBe(202);
    const run = calls.find((c) => c.path === "/v1/runs")!.body as Record<string, unknown>;
    expect(run).toMatchObject({ content: "See the attached files.", model: "fast", folder: "~/src" });
    expect(run.authority).toMatch(/^[0-9a-f]{64}$/);
    expect(run.id).toMatch(/^[0-9a-f-]{36}$/);
    expect(run).not.toHaveProperty("nativeSessionId");

    for (let i = 0; i < 5; i++) {
      await vi.advanceTimersByTimeAsync(POLL_MS);
    }
    expect(keys().filter((k) => k.startsWith("GET /v1/runs"))).toEqual([
      "GET /v1/runs/run-1/events?after=0",
      "GET /v1/runs/run-1/events?after=1",
      "GET /v1/runs/run-1/events?after=3",
    ]);
    const newId = `here:${AGENT.id}:agent-s`;
    expect(stream.events.map((e) => e.data)).toEqual([
      { kind: "created", thread_id: id, message: expect.objectContaining({ role: "user", content: "" }) },
      { kind: "thread", thread_id: newId, previous_id: id, thread: expect.objectContaining({ id: newId }) },
      { kind: "created", thread_id: newId, message: expect.objectContaining({ role: "assistant", content: "Hel", status: "streaming" }) },
      { kind: "delta", thread_id: newId, message_id: expect.any(String), text: "lo" },
      { kind: "questions", thread_id: newId, questions: [] },
      { kind: "completed", thread_id: newId, message: expect.objectContaining({ content: "Hello", status: "completed" }) },
    ]);

    // The thread goes on under its lasting id, with the same session key and authority.
    const again = await router.route(request("POST", `${THREADS}/${enc(newId)}/messages`, { content: "more" }));
    expect(again!.status).toBe(202);
    const runs = calls.filter((c) => c.path === "/v1/runs").map((c) => c.body as Record<string, unknown>);
    expect(runs[1]).toMatchObject({ nativeSessionId: "agent-s", sessionId: runs[0].sessionId, authority: runs[0].authority });
    const listed = await (await router.route(request("GET", `${THREADS}?agent_id=${AGENT.id}`)))!.json();
    expect(listed.threads.map((t: { id: string }) => t.id)).toEqual([newId]);
    stream.closing();
  });

  it("a read while the run goes on holds the reply so far and the sequence its stream reached", async () => {
    const chunk = (seq: number, text: string) => ({ seq, type: "update", update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text } } });
    const { call } = service({
      "GET /v1/capabilities": ok({}),
      "POST /v1/runs": { status: 201, body: { id: "run-1" } },
      "GET /v1/runs/run-1/events": [ok({ status: "running", events: [chunk(1, "Hel")] }), ok({ status: "running", events: [chunk(2, "lo")] })],
    });
    const router = createRouter(call, () => [AGENT]);
    const id = await newThread(router);
    const stream = listen(router, id);
    await router.route(request("POST", `${THREADS}/${enc(id)}/messages`, { content: "go" }));
    await vi.advanceTimersByTimeAsync(POLL_MS);
    const read = await (await router.route(request("GET", `${THREADS}/${enc(id)}`)))!.json();
    expect(read.messages.map((m: ChatMessage) => [m.content, m.status])).toEqual([
      ["go", "completed"],
      ["Hel", "streaming"],
    ]);
    expect(read.sequence).toBe(2);
    expect(stream.events.map((e) => e.id)).toEqual(["1", "2"]);
    await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(stream.events.slice(2).map((e) => [e.id, e.data])).toEqual([["3", expect.objectContaining({ kind: "delta", text: "lo" })]]);
    stream.closing();
  });

  it.each([
    { name: "a 404 ends it", answer: { status: 404, body: { error: "run_not_found" } } as Answer },
    { name: "an unlinked Mac ends it", answer: new Error(NOT_LINKED) as Answer },
  ])("polling: $name", async ({ answer }) => {
    const { call, keys } = service({
      "GET /v1/capabilities": ok({}),
      "POST /v1/runs": { status: 201, body: { id: "run-1" } },
      "GET /v1/runs/run-1/events": [
        ok({ status: "running", events: [{ seq: 1, type: "update", update: { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "x" } } }] }),
        answer,
      ],
    });
    const router = createRouter(call, () => [AGENT]);
    const id = await newThread(router);
    const stream = listen(router, id);
    await router.route(request("POST", `${THREADS}/${enc(id)}/messages`, { content: "go" }));
    for (let i = 0; i < 6; i++) await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(keys().filter((k) => k.startsWith("GET /v1/runs"))).toHaveLength(2);
    expect(stream.events.at(-1)!.data).toEqual({ kind: "failed", thread_id: id, message: expect.objectContaining({ content: "x", status: "failed" }) });
    // The thread takes messages again.
    const next = await router.route(request("POST", `${THREADS}/${enc(id)}/messages`, { content: "again" }));
    expect(next!.status).toBe(202);
  });

  it("a transient failure keeps polling", async () => {
    const { call, keys } = service({
      "GET /v1/capabilities": ok({}),
      "POST /v1/runs": { status: 201, body: { id: "run-1" } },
      "GET /v1/runs/run-1/events": [new Error("The computer service restarted."), { status: 500, body: null }, ok({ status: "aborted", events: [] })],
    });
    const router = createRouter(call, () => [AGENT]);
    const id = await newThread(router);
    await router.route(request("POST", `${THREADS}/${enc(id)}/messages`, { content: "go" }));
    for (let i = 0; i < 6; i++) await vi.advanceTimersByTimeAsync(POLL_MS);
    expect(keys().filter((k) => k.startsWith("GET /v1/runs"))).toHaveLength(3);
  });

  it.each([
    { name: "a busy session", status: 409, body: { error: "session_busy" }, code: "session_busy", answer: 409 },
    { name: "another authority's session", status: 409, body: { error: "native_session_in_use" }, code: "native_session_in_use", answer: 409 },
    { name: "a relative folder", status: 400, body: { error: "invalid_run" }, code: "invalid_run", answer: 400 },
    { name: "a refusal without a code", status: 500, body: null, code: "runner_failed", answer: 502 },
  ])("a refused run: $name", async ({ status, body, code, answer }) => {
    const { call } = service({ "GET /v1/capabilities": ok({}), "POST /v1/runs": { status, body } });
    const router = createRouter(call, () => [AGENT]);
    const id = await newThread(router);
    const sent = await router.route(request("POST", `${THREADS}/${enc(id)}/messages`, { content: "go" }));
    expect(sent!.status).toBe(answer);
    expect((await sent!.json()).error).toBe(code);
  });

  it("questions: listed, answered through the service, and a second message while running is busy", async () => {
    const { call, calls } = service({
      "GET /v1/capabilities": ok({}),
      "POST /v1/runs": { status: 201, body: { id: "run-1" } },
      "GET /v1/runs/run-1/events": ok({
        status: "running",
        events: [{ seq: 1, type: "question", question: { id: "q1", toolCall: { title: "Edit main.c" }, options: [{ optionId: "allow", name: "Allow", kind: "allow_once" }] } }],
      }),
      "POST /v1/runs/run-1/questions/q1/answer": ok({}),
      "POST /v1/runs/run-1/abort": ok({ id: "run-1", status: "aborted" }),
    });
    const router = createRouter(call, () => [AGENT]);
    const id = await newThread(router);
    await router.route(request("POST", `${THREADS}/${enc(id)}/messages`, { content: "go" }));
    await vi.advanceTimersByTimeAsync(POLL_MS);
    const listed = await (await router.route(request("GET", `${THREADS}/${enc(id)}/questions`)))!.json();
    expect(listed).toEqual({ questions: [{ id: "q1", title: "Edit main.c", options: [{ id: "allow", name: "Allow" }] }] });
    const busy = await router.route(request("POST", `${THREADS}/${enc(id)}/messages`, { content: "more" }));
    expect(busy!.status).toBe(409);
    const answered = await router.route(request("POST", `${THREADS}/${enc(id)}/questions/q1/answer`, { answers: { optionId: "allow" } }));
    expect(answered!.status).toBe(200);
    expect(calls.find((c) => c.path.endsWith("/answer"))!.body).toEqual({ answers: { optionId: "allow" } });
    const aborted = await router.route(request("POST", `${THREADS}/${enc(id)}/abort`));
    expect(aborted!.status).toBe(200);
    expect(await aborted!.json()).toEqual({ aborted: true });
    expect(calls.find((c) => c.path.endsWith("/abort"))!.body).toEqual({});
  });

  it("a failed answer is question_answer_failed", async () => {
    const { call } = service({
      "GET /v1/capabilities": ok({}),
      "POST /v1/runs": { status: 201, body: { id: "run-1" } },
      "GET /v1/runs/run-1/events": ok({ status: "running", events: [{ seq: 1, type: "question", question: { id: "q1", options: [] } }] }),
      "POST /v1/runs/run-1/questions/q1/answer": { status: 400, body: { error: "question_answer_failed" } },
    });
    const router = createRouter(call, () => [AGENT]);
    const id = await newThread(router);
    await router.route(request("POST", `${THREADS}/${enc(id)}/messages`, { content: "go" }));
    await vi.advanceTimersByTimeAsync(POLL_MS);
    const answered = await router.route(request("POST", `${THREADS}/${enc(id)}/questions/q1/answer`, { answers: {} }));
    expect(answered!.status).toBe(400);
    expect((await answered!.json()).error).toBe("question_answer_failed");
  });

  it("a local stream opens with 200 and beats every 15 seconds while listened", async () => {
    const { call } = service({ "GET /v1/capabilities": ok({ native_sessions_wait: false }) });
    const router = createRouter(call, () => [AGENT]);
    const stream = listen(router, `here:${AGENT.id}:s1`);
    expect(stream.frames[0]).toEqual({ kind: "open", status: 200 });
    await vi.advanceTimersByTimeAsync(HEARTBEAT_MS * 2);
    expect(stream.frames.slice(1)).toEqual([
      { kind: "text", text: "event: stream-heartbeat\ndata: {}\n\n" },
      { kind: "text", text: "event: stream-heartbeat\ndata: {}\n\n" },
    ]);
    stream.closing();
    await vi.advanceTimersByTimeAsync(HEARTBEAT_MS * 2);
    expect(stream.frames).toHaveLength(3);
  });

  it("follows the session with wait=1 only while listened and the agent can wait, 5 s after a failure", async () => {
    let waited = 0;
    const { call, keys } = service({
      "GET /v1/capabilities": ok({ native_sessions_wait: true }),
      // A waiting list answers once something changed, here after a second.
      "GET /v1/native-sessions": () => {
        waited++;
        if (waited === 1) return { status: 500, body: null };
        return new Promise((resolve) => setTimeout(() => resolve(ok({ now: 100 + waited, sessions: [{ id: "s1" }] })), 1000));
      },
      "GET /v1/native-sessions/messages": HISTORY,
    });
    const router = createRouter(call, () => [AGENT]);
    const stream = listen(router, `here:${AGENT.id}:s1`);
    await vi.advanceTimersByTimeAsync(0);
    expect(waited).toBe(1);
    await vi.advanceTimersByTimeAsync(WAIT_RETRY_MS - 1);
    expect(waited).toBe(1);
    await vi.advanceTimersByTimeAsync(1001);
    expect(waited).toBeGreaterThan(1);
    expect(keys()).toContain("GET /v1/native-sessions/messages?id=s1");
    expect(keys().filter((k) => k.startsWith("GET /v1/native-sessions?"))[1]).toMatch(/since=\d+&wait=1$/);
    expect(stream.events.some((e) => (e.data as { kind: string }).kind === "messages")).toBe(true);
    stream.closing();
    await vi.advanceTimersByTimeAsync(1000);
    const after = waited;
    await vi.advanceTimersByTimeAsync(WAIT_RETRY_MS * 3);
    expect(waited).toBe(after);
  });

  it("does not follow a session when the agent cannot wait", async () => {
    const { call, keys } = service({ "GET /v1/capabilities": ok({ native_sessions_wait: false }) });
    const router = createRouter(call, () => [AGENT]);
    const stream = listen(router, `here:${AGENT.id}:s1`);
    await vi.advanceTimersByTimeAsync(WAIT_RETRY_MS * 2);
    expect(keys()).toEqual(["GET /v1/capabilities"]);
    stream.closing();
  });
});

describe("computer_call", () => {
  afterEach(removeNative);

  it.each([
    { answer: { t: "called", id: 3, status: 201, body: { id: "r" } }, called: { status: 201, body: { id: "r" } } },
    { answer: { status: "200", body: {} }, called: { status: 502, body: {} } },
    { answer: { status: 200 }, called: { status: 200, body: null } },
  ])("answer $answer reads as $called", async ({ answer, called }) => {
    const native = installNative({ computer_call: () => answer });
    expect(await callService({ engine: "codex", method: "GET", path: "/v1/options" })).toEqual(called);
    expect(native.named("computer_call")[0].args).toEqual({ engine: "codex", method: "GET", path: "/v1/options", query: null, body: null });
  });
});
