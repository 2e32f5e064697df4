// Each real adapter in the assembled bundle answers ACP initialize under the carried node: a result or
// a clean JSON-RPC error, never silence or a crash. Run with COMPUTER_ROOT set to build/computer-build/computer.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { join } from "node:path";

const ROOT = process.env.COMPUTER_ROOT;
const ADAPTERS = {
  "claude-code": "@agentclientprotocol/claude-agent-acp",
  codex: "@agentclientprotocol/codex-acp",
  pi: "pi-acp",
};

function initialize(entry) {
  const child = spawn(join(ROOT, "node/bin/node"), [entry], { stdio: ["pipe", "pipe", "ignore"], env: { PATH: "/usr/bin:/bin", HOME: process.env.HOME } });
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error("no answer in 60 s")), 60000);
    createInterface({ input: child.stdout }).on("line", (line) => {
      let message;
      try {
        message = JSON.parse(line);
      } catch {
        return;
      }
      if (message.id !== 1) return;
      clearTimeout(timer);
      child.kill("SIGKILL");
      resolve(message);
    });
    child.on("exit", (code) => reject(new Error(`exited (${code}) without an answer`)));
    child.stdin.write(`${JSON.stringify({ jsonrpc: "2.0", id: 1, method: "initialize", params: { protocolVersion: 1, clientCapabilities: {} } })}\n`);
  });
}

test("the carried node is 22", () => {
  assert.match(process.version, /^v22\./);
});

for (const [engine, name] of Object.entries(ADAPTERS)) {
  test(`${engine}'s adapter answers initialize`, async () => {
    const packageFolder = join(ROOT, "adapters/node_modules", name);
    const answer = await initialize(join(packageFolder, "dist/index.js"));
    assert.ok("result" in answer || (answer.error && typeof answer.error.code === "number"), JSON.stringify(answer).slice(0, 500));
    if (engine === "claude-code") assert.equal(JSON.parse(readFileSync(join(packageFolder, "package.json"), "utf8")).engines.node, ">=22");
  });
}
