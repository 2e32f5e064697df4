import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { Runner } from "../service/src/runner.mjs";
import { Service, makeConfig, childrenOf, alive, temporaryFolder, ROOT } from "./support.mjs";

const ENGINE = "claude-code";

function linkedService(t, fields = {}, env = {}) {
  const service = new Service({ env });
  t.after(() => service.close());
  service.send(makeConfig(fields));
  return service;
}

test("a run's events: its session, the text in two chunks, a tool call, the end", async (t) => {
  const service = linkedService(t);
  const echo = await service.run(ENGINE, "echo hello");
  assert.equal(echo.started.status, 201);
  const ended = await service.events(ENGINE, echo.id);
  assert.equal(ended.body.status, "completed");
  const chunks = ended.body.events.filter((event) => event.update?.sessionUpdate === "agent_message_chunk");
  assert.deepEqual(chunks.map((event) => event.update.content.text), ["hel", "lo"]);
  assert.equal(ended.body.events[0].type, "session");
  assert.deepEqual(ended.body.events.map((event) => event.seq), ended.body.events.map((_, index) => index + 1));
  assert.equal(ended.body.events.at(-1).type, "ended");

  const later = await service.call(ENGINE, "GET", `/v1/runs/${echo.id}/events`, { query: `after=${ended.body.events.length - 1}` });
  assert.deepEqual(later.body.events.map((event) => event.type), ["ended"]);

  const tool = await service.events(ENGINE, (await service.run(ENGINE, "tool")).id);
  assert.deepEqual(tool.body.events.filter((event) => event.type === "update").map((event) => event.update.sessionUpdate).filter((kind) => kind.startsWith("tool")), ["tool_call", "tool_call_update"]);
  assert.equal((await service.call(ENGINE, "GET", "/v1/runs/nope/events")).status, 404);
});

test("a question is asked, answered, and unknown ones are not found", async (t) => {
  const service = linkedService(t);
  const { id } = await service.run(ENGINE, "ask");
  const asked = await service.events(ENGINE, id, (answer) => answer.body.events.some((event) => event.type === "question"));
  const question = asked.body.events.find((event) => event.type === "question").question;
  assert.equal(question.toolCall.kind, "edit");
  const wrong = await service.call(ENGINE, "POST", `/v1/runs/${id}/questions/elsewhere/answer`, { body: { answers: { optionId: "yes" } } });
  assert.equal(wrong.status, 404);
  assert.equal(wrong.body.error, "question_not_found");
  const right = await service.call(ENGINE, "POST", `/v1/runs/${id}/questions/${question.id}/answer`, { body: { answers: { optionId: "no" } } });
  assert.equal(right.status, 200);
  assert.equal(service.text(await service.events(ENGINE, id)), "permission: no");
  const again = await service.call(ENGINE, "POST", `/v1/runs/${id}/questions/${question.id}/answer`, { body: { answers: { optionId: "no" } } });
  assert.equal(again.body.error, "question_not_found");
});

test("the chat mode answers what it allows and asks the rest", async (t) => {
  const service = linkedService(t);
  const cases = [
    ["full", "ask execute", "permission: yes"],
    ["edit", "ask edit", "permission: yes"],
    ["edit", "ask read", "permission: yes"],
    ["edit", "ask execute", null],
    ["ask", "ask read", null],
    ["auto", "ask edit", null],
  ];
  for (const [chatMode, prompt, want] of cases) {
    const { id } = await service.run(ENGINE, prompt, { chatMode });
    const answer = await service.events(ENGINE, id, (events) => ["completed", "failed"].includes(events.body.status) || events.body.events.some((event) => event.type === "question"));
    if (want) assert.equal(service.text(answer), want, `${chatMode} ${prompt}`);
    else {
      assert.ok(answer.body.events.some((event) => event.type === "question"), `${chatMode} ${prompt} asks`);
      await service.call(ENGINE, "POST", `/v1/runs/${id}/abort`, { body: {} });
    }
  }
  const plan = await service.events(ENGINE, (await service.run(ENGINE, "echo x", { chatMode: "plan" })).id);
  assert.ok(plan.body.events.some((event) => event.update?.sessionUpdate === "current_mode_update" && event.update.currentModeId === "plan"), "the agent's own plan mode");
});

test("abort ends a working run; a crashed agent fails its run and starts again on next use", async (t) => {
  const service = linkedService(t);
  const { id } = await service.run(ENGINE, "wait");
  await service.events(ENGINE, id, (answer) => service.text(answer) === "waiting");
  assert.equal((await service.call(ENGINE, "POST", `/v1/runs/${id}/abort`, { body: {} })).status, 200);
  assert.equal((await service.events(ENGINE, id)).body.status, "aborted");

  const crash = await service.events(ENGINE, (await service.run(ENGINE, "crash")).id);
  assert.equal(crash.body.status, "failed");
  assert.equal(crash.body.events.at(-1).error, "runner_failed");
  assert.equal(service.text(await service.events(ENGINE, (await service.run(ENGINE, "echo back")).id)), "back");
});

test("a runner that dies fails its runs, and the next use starts another", async (t) => {
  const service = linkedService(t);
  const { id } = await service.run(ENGINE, "wait");
  await service.events(ENGINE, id, (answer) => service.text(answer) === "waiting");
  const [runner] = childrenOf(service.child.pid);
  const [agent] = childrenOf(runner);
  // The agent outlives its runner only until its input closes; never past the test.
  t.after(() => { if (alive(agent)) process.kill(agent, "SIGKILL"); });
  process.kill(runner, "SIGKILL");
  const failed = await service.events(ENGINE, id);
  assert.equal(failed.body.status, "failed");
  assert.equal(failed.body.events.at(-1).error, "runner_failed");
  assert.equal(service.text(await service.events(ENGINE, (await service.run(ENGINE, "echo back")).id)), "back");
  const [another] = childrenOf(service.child.pid);
  assert.ok(another && another !== runner, "a new runner");
});

test("a runner that keeps dying is started again after 1 s, doubling to 60 s, and at once after a minute's work", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout", "Date"] });
  const script = join(ROOT, "harness-runner/src/server.mjs");
  let died = null;
  const runner = new Runner({ onMessage() {}, onExit: () => died?.() });
  t.after(() => runner.stop(0));
  const settled = () => new Promise((resolve) => setImmediate(resolve));
  const kill = async (child) => {
    const death = new Promise((resolve) => { died = resolve; });
    child.kill("SIGKILL");
    await death;
  };
  // Starts the runner and checks it came only once the clock moved by `delay`.
  const startAfter = async (delay) => {
    let child = null;
    const starting = runner.ensure(script).then((started) => { child = started; });
    await settled();
    if (delay > 0) {
      t.mock.timers.tick(delay - 1);
      await settled();
      assert.equal(child, null, `not before ${delay} ms`);
      t.mock.timers.tick(1);
    }
    await starting;
    assert.ok(child, `started after ${delay} ms`);
    return child;
  };

  let child = await startAfter(0);
  for (const delay of [1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000]) {
    await kill(child);
    child = await startAfter(delay);
  }
  // One that ran a minute is started again at once; dying quickly again starts the wait afresh.
  t.mock.timers.tick(60000);
  await kill(child);
  child = await startAfter(0);
  await kill(child);
  await startAfter(1000);
});

test("one run per session, and a session belongs to its first run's authority", async (t) => {
  const service = linkedService(t);
  const first = await service.run(ENGINE, "wait", { sessionId: "thread-1", id: "first" });
  const waiting = await service.events(ENGINE, first.id, (answer) => service.text(answer) === "waiting");
  const agentSession = waiting.body.sessionId;
  assert.equal((await service.run(ENGINE, "echo x", { sessionId: "thread-1" })).started.body.error, "session_busy");
  assert.equal((await service.run(ENGINE, "echo x", { nativeSessionId: agentSession, authority: "other" })).started.body.error, "native_session_in_use");
  await service.call(ENGINE, "POST", "/v1/runs/first/abort", { body: {} });
  await service.events(ENGINE, first.id);
  const resumed = await service.run(ENGINE, "echo again", { nativeSessionId: agentSession });
  assert.equal(resumed.started.status, 201);
  const ended = await service.events(ENGINE, resumed.id);
  assert.equal(ended.body.sessionId, agentSession, JSON.stringify(ended.body.events.at(-1)));
  assert.equal(service.text(ended), "again", "the replayed history is not this run's");
});

test("the session list shows sessions started elsewhere only with terminal_sessions", async (t) => {
  for (const terminalSessions of [false, true]) {
    const dataDir = join(temporaryFolder(), "computers");
    const service = linkedService(t, { terminalSessions, dataDir });
    const { id } = await service.run(ENGINE, "echo mine");
    const ran = await service.events(ENGINE, id);
    // What tells its own sessions from the others, kept in a folder of its own.
    assert.equal(statSync(dataDir).mode & 0o777, 0o700);
    assert.deepEqual(JSON.parse(readFileSync(join(dataDir, "service.json"), "utf8")).sessions, [ran.body.sessionId]);
    const listed = await service.call(ENGINE, "GET", "/v1/native-sessions", { query: "since=0" });
    assert.equal(listed.status, 200);
    const ids = listed.body.sessions.map((session) => session.id).sort();
    assert.deepEqual(ids, (terminalSessions ? [ran.body.sessionId, "terminal-1"] : [ran.body.sessionId]).sort());
    const replay = await service.call(ENGINE, "GET", "/v1/native-sessions/messages", { query: "id=terminal-1&ended_runs=1" });
    assert.equal(replay.status, terminalSessions ? 200 : 404);
    if (terminalSessions) assert.deepEqual(replay.body.messages.map((update) => update.content.text), ["hi from the terminal", "hello, terminal"]);
    const own = await service.call(ENGINE, "GET", "/v1/native-sessions/messages", { query: `id=${ran.body.sessionId}&ended_runs=1` });
    assert.deepEqual(own.body.runs.map((run) => run.id), [id]);
  }
});

test("two replays of one session at once each get the whole history once", async (t) => {
  const service = linkedService(t, { terminalSessions: true });
  const query = { query: "id=terminal-1&ended_runs=1" };
  const replays = await Promise.all([1, 2, 3].map(() => service.call(ENGINE, "GET", "/v1/native-sessions/messages", query)));
  for (const replay of replays) {
    assert.equal(replay.status, 200);
    assert.deepEqual(replay.body.messages.map((update) => update.content.text), ["hi from the terminal", "hello, terminal"]);
  }
});

test("capabilities, options, skills; the adapter gets the service's environment", async (t) => {
  const service = linkedService(t, {}, { CLAUDE_CODE_EXECUTABLE: "/opt/claude/bin/claude" });
  const capabilities = await service.call(ENGINE, "GET", "/v1/capabilities");
  assert.equal(capabilities.body.native_sessions_wait, false);
  assert.equal(capabilities.body.native_sessions, true);
  const options = await service.call(ENGINE, "GET", "/v1/options");
  assert.deepEqual(options.body.modes.map((mode) => mode.id), ["default", "plan"]);
  const skills = await service.call(ENGINE, "GET", "/v1/skills");
  assert.deepEqual(skills.body.skills, [{ name: "review", description: "Review the changes" }]);
  assert.equal(service.text(await service.events(ENGINE, (await service.run(ENGINE, "env CLAUDE_CODE_EXECUTABLE")).id)), "/opt/claude/bin/claude");
});

test("what the ACP library rejects reaches standard error as a fixed line, without the message's text", async (t) => {
  const service = linkedService(t);
  const secret = "private-prompt-and-output-7f3a";
  const { id } = await service.run(ENGINE, `odd ${secret}`);
  const ended = await service.events(ENGINE, id);
  assert.equal(ended.body.status, "completed");
  assert.equal(service.text(ended), "sent");
  const reported = () => service.stderr.includes("method session/update");
  for (let waited = 0; !reported() && waited < 5000; waited += 20) await new Promise((resolve) => setTimeout(resolve, 20));
  assert.ok(reported(), service.stderr);
  assert.ok(!service.stderr.includes(secret), service.stderr);
  assert.ok(!service.stderr.includes("no_such_kind"), service.stderr);
  const lines = service.stderr.split("\n").filter((line) => line.includes("runner:"));
  assert.ok(lines.every((line) => /runner: the agent connection reported a problem \(method [^ ]+, error code [^ ]+\)$/.test(line)), lines.join("\n"));
});

test("a load's replay is bounded as a run's events are, and a load whose caller stopped waiting is cancelled", async (t) => {
  const script = join(ROOT, "harness-runner/src/server.mjs");
  const runner = new Runner({ onMessage() {}, onExit() {} });
  t.after(() => runner.stop(1000));
  const executable = join(ROOT, "adapters/node_modules/@agentclientprotocol/claude-agent-acp/dist/index.js");
  const load = (sessionId, signal = null) => runner.request(script, "load", { engine: ENGINE, executable, sessionId, folder: "/" }, signal);
  await assert.rejects(load("flood"), { code: "too_large" });
  // The agent was told to cancel that load, so the session's next load gets its turn.
  await assert.rejects(load("flood"), { code: "too_large" });

  const caller = new AbortController();
  const dropped = load("trickle", caller.signal);
  setTimeout(() => caller.abort(), 500);
  await assert.rejects(dropped, { code: "cancelled" });
  await assert.rejects(load("trickle"), { code: "too_large" });
  const [runnerPid] = childrenOf(process.pid).filter((pid) => readFileSync(`/proc/${pid}/cmdline`, "utf8").includes("server.mjs"));
  const rss = Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${runnerPid}/status`, "utf8"))[1]);
  assert.ok(rss < 400 * 1024, `the runner holds ${rss} KiB`);
});
