import { test } from "node:test";
import assert from "node:assert/strict";
import { answerCall, CALL_LIMIT_MS } from "../service/src/calls.mjs";
import { makeConfig } from "./support.mjs";

const settled = () => new Promise((resolve) => setImmediate(resolve));
const capabilities = { agentCapabilities: {}, agentInfo: { name: "test-agent" } };

// The agent's side of one call, settled by the test when its clock says so.
function agentAnswering() {
  let settle;
  const asked = new Promise((resolve, reject) => { settle = { resolve, reject }; });
  return { agents: { hooks: { config: () => makeConfig() }, ask: () => asked }, settle };
}

test("a call is answered exactly once: the agent's answer, 504 when none comes within 50 s, 500 when it fails", async (t) => {
  t.mock.timers.enable({ apis: ["setTimeout"] });
  const cases = [
    { name: "never answered", settleAt: null, want: [504, "agent_timeout"], answeredAt: CALL_LIMIT_MS },
    { name: "answered just in time", settleAt: CALL_LIMIT_MS - 1, want: [200, undefined], answeredAt: CALL_LIMIT_MS - 1 },
    { name: "answered too late", settleAt: CALL_LIMIT_MS + 1000, want: [504, "agent_timeout"], answeredAt: CALL_LIMIT_MS },
    { name: "failed", settleAt: 10, fail: true, want: [500, "internal_error"], answeredAt: 10 },
  ];
  for (const { name, settleAt, fail, want, answeredAt } of cases) {
    const { agents, settle } = agentAnswering();
    const replies = [];
    let now = 0;
    answerCall(agents, { engine: "pi", method: "GET", path: "/v1/capabilities" }, (result) => replies.push({ at: now, result }));
    // Steps of the clock up to a minute, the shell's own wait, settling the agent on its turn.
    for (const step of [...new Set([settleAt, answeredAt - 1, answeredAt, 60000].filter((at) => at !== null))].sort((a, b) => a - b)) {
      const from = now;
      now = step;
      t.mock.timers.tick(step - from);
      if (step === settleAt) {
        if (fail) settle.reject(new Error("the runner broke"));
        else settle.resolve({ result: capabilities });
      }
      await settled();
    }
    assert.equal(replies.length, 1, `${name}: ${JSON.stringify(replies)}`);
    assert.equal(replies[0].at, answeredAt, name);
    assert.deepEqual([replies[0].result.status, replies[0].result.body.error], want, name);
  }
});
