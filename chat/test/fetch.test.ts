import { makeFetch, LocalRoute } from "../src/shims/fetch";
import { holdHereState, HereState } from "../src/here/state";
import { FakeNative, installNative, removeNative } from "./fake_native";

const MAC = "mac-1";

function hereStateOf(change: Partial<HereState> = {}): HereState {
  return {
    access: "local",
    agents: [{ harness: "codex", installed: true, connected: true, version: "1.0" }],
    computer: { id: MAC, name: "Ada's Mac", os: "Debian GNU/Linux 12", app_version: "0.2.0" },
    terminal_sessions: false,
    vantrel: "web.acme.quenderly.com",
    ...change,
  };
}

interface Sent {
  url: string;
  method: string;
  body: string;
  input: unknown;
}

function savedFetch(answer: () => Response | Promise<Response>) {
  const sent: Sent[] = [];
  const saved = (async (input: RequestInfo | URL, init?: RequestInit) => {
    const request = input instanceof Request ? input : undefined;
    sent.push({
      url: request?.url ?? String(input),
      method: request?.method ?? init?.method ?? "GET",
      body: request ? await request.clone().text() : String(init?.body ?? ""),
      input,
    });
    return answer();
  }) as typeof fetch;
  return { saved, sent };
}

const json = (status: number, body: unknown) =>
  new Response(JSON.stringify(body), { status, headers: { "content-type": "application/json" } });
const noRoute: LocalRoute = async () => undefined;

describe("fetch shim", () => {
  let native: FakeNative;
  beforeEach(() => {
    native = installNative();
    holdHereState(undefined);
  });
  afterEach(removeNative);

  it.each([
    { name: "another origin", input: "https://elsewhere.example/api/chat/page" },
    { name: "a path outside /api/", input: "/here/assets/app.js" },
    { name: "/api alone", input: "/api" },
  ])("$name goes out unchanged", async ({ input }) => {
    const { saved, sent } = savedFetch(() => json(200, {}));
    const init = { method: "GET" };
    await makeFetch(saved, noRoute)(input, init);
    expect(sent).toHaveLength(1);
    expect(sent[0].input).toBe(input);
  });

  it.each([
    { name: "a string", input: () => "/api/chat/page?agent=a" },
    { name: "a URL", input: () => new URL("/api/chat/page?agent=a", location.href) },
    { name: "a Request", input: () => new Request(new URL("/api/chat/page?agent=a", location.href)) },
  ])("an /api/ request as $name goes to the bridge after the router", async ({ input }) => {
    const routed: string[] = [];
    const { saved, sent } = savedFetch(() => json(200, { ok: 1 }));
    const answer = await makeFetch(saved, async (request) => {
      routed.push(new URL(request.url).pathname);
      return undefined;
    })(input());
    expect(routed).toEqual(["/api/chat/page"]);
    expect(sent.map((s) => s.url)).toEqual([new URL("/api/chat/page?agent=a", location.href).href]);
    expect(await answer.json()).toEqual({ ok: 1 });
  });

  it("the router's answer is the answer", async () => {
    const { saved, sent } = savedFetch(() => json(200, {}));
    const answer = await makeFetch(saved, async () => json(201, { thread: { id: "here:x" } }))("/api/chat/threads", { method: "POST" });
    expect(answer.status).toBe(201);
    expect(sent).toEqual([]);
  });

  const record = {
    computer_id: MAC,
    name: "Ada's Mac",
    os: "Debian GNU/Linux 12",
    self: true,
    status: "online",
    access: "local",
    terminal_sessions: false,
    app_version: "0.2.0",
    message_agents: [],
    harnesses: [{ signed_in: null, models: "own", harness: "codex", installed: true, connected: true, version: "1.0" }],
  };

  it.each([
    { name: "no answer: this Mac alone", answer: () => Promise.reject(new TypeError("gone")), status: 200, body: { computers: [record] } },
    { name: "a 502: this Mac alone", answer: () => json(502, { error: "vantrel_unreachable" }), status: 200, body: { computers: [record] } },
    { name: "a 403 unchanged", answer: () => json(403, { error: "forbidden" }), status: 403, body: { error: "forbidden" } },
    {
      name: "a list without this Mac: first",
      answer: () => json(200, { computers: [{ computer_id: "other" }], more: 1 }),
      status: 200,
      body: { computers: [record, { computer_id: "other" }], more: 1 },
    },
    {
      name: "a list with this Mac: overlaid",
      answer: () =>
        json(200, {
          computers: [
            { computer_id: "other" },
            { computer_id: MAC, name: "Work", linked_at: "x", message_agents: ["a"], harnesses: [{ harness: "codex", signed_in: true, models: "vantrel" }] },
          ],
        }),
      status: 200,
      body: {
        computers: [
          { computer_id: "other" },
          {
            ...record,
            name: "Work",
            linked_at: "x",
            message_agents: ["a"],
            harnesses: [{ ...record.harnesses[0], signed_in: true, models: "vantrel" }],
          },
        ],
      },
    },
  ])("GET /api/computers, $name", async ({ answer, status, body }) => {
    holdHereState(hereStateOf());
    const { saved } = savedFetch(answer);
    const answered = await makeFetch(saved, noRoute)("/api/computers");
    expect(answered.status).toBe(status);
    expect(await answered.json()).toEqual(body);
  });

  it("with access off this Mac is listed as off", async () => {
    holdHereState(hereStateOf({ access: "off" }));
    const { saved } = savedFetch(() => json(200, { computers: [] }));
    const body = await (await makeFetch(saved, noRoute)("/api/computers")).json();
    expect(body.computers[0]).toMatchObject({ computer_id: MAC, status: "off", access: "off" });
  });

  it("without a here_state object the computers are the Vantrel's", async () => {
    const { saved } = savedFetch(() => json(200, { computers: [] }));
    expect(await (await makeFetch(saved, noRoute)("/api/computers")).json()).toEqual({ computers: [] });
  });

  it.each([
    {
      name: "only access: answered here, never sent",
      path: `/api/computers/${MAC}`,
      body: '{"access":"off"}',
      change: { access: "off" },
      sent: [],
    },
    {
      name: "access and a name: the name alone goes on",
      path: `/api/computers/${MAC}`,
      body: '{"access":"anywhere","terminal_sessions":true,"name":"Work"}',
      change: { access: "anywhere", terminal_sessions: true },
      sent: ['{"name":"Work"}'],
    },
    {
      name: "a harness's connection",
      path: `/api/computers/${encodeURIComponent(MAC)}/harnesses/codex`,
      body: '{"connected":false}',
      change: { harnesses: { codex: false } },
      sent: [],
    },
    { name: "mistyped members change nothing and go on", path: `/api/computers/${MAC}`, body: '{"access":1}', change: undefined, sent: ['{"access":1}'] },
    { name: "a body that is no JSON object reads as {}", path: `/api/computers/${MAC}`, body: "[1,2]", change: undefined, sent: [] },
    { name: "a body that is no JSON", path: `/api/computers/${MAC}`, body: "access=off", change: undefined, sent: [] },
  ])("PATCH of this Mac, $name", async ({ path, body, change, sent: expected }) => {
    holdHereState(hereStateOf());
    native.handlers.choose_here = ({ change: asked }) => hereStateOf({ access: asked.access ?? "local" });
    const { saved, sent } = savedFetch(() => json(200, { computer: { computer_id: MAC, name: "Work" } }));
    const answer = await makeFetch(saved, noRoute)(path, { method: "PATCH", body, headers: { "content-type": "application/json" } });
    expect(native.named("choose_here").map((call) => call.args)).toEqual(change ? [{ change }] : []);
    expect(sent.map((s) => s.body)).toEqual(expected);
    expect(answer.status).toBe(200);
    const computer = (await answer.json()).computer;
    expect(computer).toMatchObject({ computer_id: MAC, self: true });
    if (change?.access) expect(computer.access).toBe(change.access);
  });

  it("a refused choice answers 409 choice_refused", async () => {
    holdHereState(hereStateOf());
    native.handlers.choose_here = () => {
      throw "Kept as it was on this Mac.";
    };
    const { saved, sent } = savedFetch(() => json(200, {}));
    const answer = await makeFetch(saved, noRoute)(`/api/computers/${MAC}`, { method: "PATCH", body: '{"access":"anywhere","name":"x"}' });
    expect(answer.status).toBe(409);
    expect(await answer.json()).toEqual({ error: "choice_refused", message: "Kept as it was on this Mac." });
    expect(sent).toEqual([]);
  });

  it("a failed rename comes back unchanged", async () => {
    holdHereState(hereStateOf());
    const { saved } = savedFetch(() => json(422, { error: "invalid_name" }));
    const answer = await makeFetch(saved, noRoute)(`/api/computers/${MAC}`, { method: "PATCH", body: '{"name":""}' });
    expect(answer.status).toBe(422);
    expect(await answer.json()).toEqual({ error: "invalid_name" });
  });

  it("a PATCH of another computer goes to the Vantrel", async () => {
    holdHereState(hereStateOf());
    const { saved, sent } = savedFetch(() => json(200, {}));
    await makeFetch(saved, noRoute)("/api/computers/other", { method: "PATCH", body: '{"access":"off"}' });
    expect(native.named("choose_here")).toEqual([]);
    expect(sent.map((s) => s.body)).toEqual(['{"access":"off"}']);
  });
});
