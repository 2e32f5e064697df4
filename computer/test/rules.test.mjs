import { test } from "node:test";
import assert from "node:assert/strict";
import { callRefusal, LOCAL, REMOTE } from "../service/src/rules.mjs";
import { readConfig } from "../service/src/config.mjs";
import { Service, makeConfig } from "./support.mjs";

test("access × origin × connected decides a run", () => {
  const cases = [
    ["off", LOCAL, true, "agents_off"],
    ["off", REMOTE, true, "agents_off"],
    ["local", LOCAL, true, null],
    ["local", REMOTE, true, "remote_runs_off"],
    ["anywhere", LOCAL, true, null],
    ["anywhere", REMOTE, true, null],
    ["local", LOCAL, false, "agent_not_connected"],
    ["anywhere", REMOTE, false, "agent_not_connected"],
    ["everywhere", LOCAL, true, "agents_off"],
  ];
  for (const [access, origin, connected, want] of cases) {
    const { config } = readConfig(makeConfig({ access, connected: connected ? ["pi"] : [] }));
    assert.equal(callRefusal(config, "pi", origin)?.error ?? null, want, `${access} ${origin} ${connected}`);
  }
  assert.equal(callRefusal(null, "pi", LOCAL).status, 409);
  const { config } = readConfig(makeConfig({ connected: ["pi"] }));
  config.harnesses.find((entry) => entry.harness === "pi").installed = false;
  assert.equal(callRefusal(config, "pi", LOCAL).error, "agent_not_connected", "connected but not installed");
});

test("the service refuses runs by itself, whatever the shell forwards", async (t) => {
  const service = new Service();
  t.after(() => service.close());
  const cases = [
    [{ access: "off" }, "claude-code", 403, "agents_off"],
    [{ connected: ["codex"] }, "claude-code", 403, "agent_not_connected"],
    [{ connected: ["gemini-cli"] }, "gemini-cli", 501, "engine_unavailable"],
  ];
  for (const [fields, engine, status, error] of cases) {
    service.send(makeConfig(fields));
    const { started } = await service.run(engine, "echo hi");
    assert.equal(started.status, status, JSON.stringify(fields));
    assert.equal(started.body.error, error);
  }
});

test("a narrower configuration ends the runs it no longer allows", async (t) => {
  const service = new Service();
  t.after(() => service.close());
  service.send(makeConfig());
  const { id } = await service.run("claude-code", "wait");
  await service.events("claude-code", id, (answer) => service.text(answer) === "waiting");
  service.send(makeConfig({ connected: ["codex"] }));
  const ended = await service.events("claude-code", id);
  assert.equal(ended.body.status, "aborted");
  assert.equal(ended.body.events.at(-1).error, "agent_not_connected");
});
