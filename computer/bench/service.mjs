// How quickly the computer service answers and how much memory it holds, against a bare node.
// Not a test. Run with the carried node from the assembled test folder:
//   build/tests/computer-resources/computer/node/bin/node build/tests/computer-resources/computer/bench/service.mjs [runs]
// Prints medians and ratios: spawn → the answer to a call sent with the configuration, and spawn → the
// first "sign" line against a local Vantrel, each over spawn → a bare node's first line (goal ≤ 1.5×);
// VmRSS of the service idle and during one run (the runner apart) over a bare node's (goal: idle ≤ +12 MiB).
// Each row with a goal ends with its verdict.
import { spawn } from "node:child_process";
import { createServer } from "node:https";
import { readFileSync } from "node:fs";
import { createInterface } from "node:readline";
import { join } from "node:path";
import { WebSocketServer } from "ws";
import { NODE, ROOT, Service, makeConfig, certificates } from "../test/support.mjs";

const RUNS = Number(process.argv[2] ?? 10);

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.floor(sorted.length / 2)];
}

function rssKib(pid) {
  return Number(/VmRSS:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/status`, "utf8"))[1]);
}

async function bareNode() {
  const started = process.hrtime.bigint();
  const child = spawn(NODE, ["-e", "console.log('ready'); setTimeout(() => {}, 1000)"], { stdio: ["ignore", "pipe", "ignore"] });
  await new Promise((resolve) => createInterface({ input: child.stdout }).once("line", resolve));
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  const rss = rssKib(child.pid);
  child.kill();
  return { ms, rss };
}

async function firstAnswer() {
  const started = process.hrtime.bigint();
  const service = new Service();
  service.send(makeConfig());
  await service.call("pi", "GET", "/v1/folders", { query: "path=~" });
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  await new Promise((resolve) => setTimeout(resolve, 300));
  const idle = rssKib(service.child.pid);
  const { id } = await service.run("claude-code", "wait");
  await service.events("claude-code", id, (answer) => service.text(answer) === "waiting");
  const working = rssKib(service.child.pid);
  await service.close();
  return { ms, idle, working };
}

async function firstSign(vantrel) {
  const started = process.hrtime.bigint();
  const service = new Service({ env: { SSL_CERT_FILE: vantrel.ca } });
  service.send(makeConfig({ api: vantrel.api }));
  await service.line((line) => line.t === "sign");
  const ms = Number(process.hrtime.bigint() - started) / 1e6;
  await service.close();
  return ms;
}

const tls = certificates();
const server = createServer({ key: tls.key, cert: tls.cert });
new WebSocketServer({ server, path: "/api/v1/computers/connect" }).on("connection", (socket) => {
  socket.send(JSON.stringify({ t: "challenge", nonce: "bench" }));
});
await new Promise((resolve) => server.listen(0, resolve));
const vantrel = { ca: tls.ca, api: `https://localhost:${server.address().port}` };

await bareNode();
await firstAnswer();
const bare = [];
const answers = [];
const signs = [];
for (let run = 0; run < RUNS; run += 1) {
  bare.push(await bareNode());
  answers.push(await firstAnswer());
  signs.push(await firstSign(vantrel));
}
server.close();

const bareMs = median(bare.map((run) => run.ms));
const bareRss = median(bare.map((run) => run.rss)) / 1024;
const ratioAtMost = (limit) => [`ratio at most ${limit}`, (base, value) => value / base <= limit];
const diffAtMost = (limit) => [`diff at most +${limit}`, (base, value) => value - base <= limit];
const rows = [
  ["spawn → answer (ms)", bareMs, median(answers.map((run) => run.ms)), ratioAtMost(1.5)],
  ["spawn → sign line (ms)", bareMs, median(signs), ratioAtMost(1.5)],
  ["VmRSS idle (MiB)", bareRss, median(answers.map((run) => run.idle)) / 1024, diffAtMost(12)],
  ["VmRSS in a run (MiB)", bareRss, median(answers.map((run) => run.working)) / 1024, null],
];
console.log(`${RUNS} runs each after one warm-up, medians; service from ${join(ROOT, "service/src/main.mjs")}`);
console.log(`${"".padEnd(26)}${"bare".padStart(10)}${"service".padStart(10)}${"ratio".padStart(8)}${"diff".padStart(9)}   goal`);
for (const [label, base, value, goal] of rows) {
  const verdict = goal ? `${goal[0].padEnd(18)}${goal[1](base, value) ? "met" : "MISSED"}` : "";
  console.log(`${label.padEnd(26)}${base.toFixed(1).padStart(10)}${value.toFixed(1).padStart(10)}${(value / base).toFixed(2).padStart(8)}${(value - base).toFixed(1).padStart(9)}   ${verdict}`);
}
