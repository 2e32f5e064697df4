import { test } from "node:test";
import assert from "node:assert/strict";
import { PassThrough } from "node:stream";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { readLines, callIdOfTail, LINE_CAP } from "../service/src/lines.mjs";
import { Service, makeConfig, alive, childrenOf } from "./support.mjs";

function feed(chunks) {
  const input = new PassThrough();
  const seen = [];
  readLines(input, {
    onLine: (value) => seen.push(["line", value]),
    onBad: (reason) => seen.push(["bad", reason]),
    onOversize: (tail) => seen.push(["oversize", callIdOfTail(tail)]),
    onEnd: () => seen.push(["end"]),
  });
  for (const chunk of chunks) input.write(chunk);
  input.end();
  return new Promise((resolve) => setImmediate(() => resolve(seen)));
}

test("lines are read whole, across chunks, without a carriage return, and bad ones are reported", async () => {
  const cases = [
    { chunks: ['{"t":"a"}\n'], want: [["line", { t: "a" }], ["end"]] },
    { chunks: ['{"t":', '"a"}\r\n'], want: [["line", { t: "a" }], ["end"]] },
    { chunks: ["null\n", "\n", "[1]"], want: [["line", null], ["line", [1]], ["end"]] },
    { chunks: ["nope\n"], want: [["bad", "a line that is not JSON"], ["end"]] },
    { chunks: [Buffer.from([0x22, 0xff, 0x22, 0x0a]), '{"t":"b"}\n'], want: [["bad", "a line that is not UTF-8"], ["line", { t: "b" }], ["end"]] },
  ];
  for (const { chunks, want } of cases) assert.deepEqual(await feed(chunks), want, JSON.stringify(chunks));
});

test("a line over the cap is skipped, and a call's id is found at its end", async () => {
  const body = "x".repeat(LINE_CAP);
  const seen = await feed([`{"body":"${body.slice(0, LINE_CAP / 2)}`, `${body.slice(LINE_CAP / 2)}","engine":"pi","id":77,"method":"POST","path":"/v1/runs","query":null,"t":"call"}\n`, '{"t":"c"}\n']);
  assert.deepEqual(seen, [["oversize", 77], ["line", { t: "c" }], ["end"]]);
  const tails = [
    ['"engine":"pi","id":5,"method":"GET","path":"/","query":null,"t":"call"}', 5],
    ['"id":5,"method":"GET","t":"sign"}', null],
    ['"engine":"pi","method":"GET","t":"call"}', null],
  ];
  for (const [tail, id] of tails) assert.equal(callIdOfTail(tail), id, tail);
});

test("the line protocol: null, then a configuration; one answer per call; bad lines answered by nothing", async (t) => {
  const service = new Service();
  t.after(() => service.close());
  service.send("null\n");
  const unlinked = await service.call("pi", "GET", "/v1/folders", { query: "path=~" });
  assert.equal(unlinked.status, 409);
  assert.equal(unlinked.body.error, "computer_not_linked");

  service.send(makeConfig());
  const linked = await service.call("pi", "GET", "/v1/folders", { query: "path=~" });
  assert.equal(linked.status, 200);

  service.send(makeConfig({ access: "off" }));
  assert.equal((await service.call("pi", "GET", "/v1/folders")).body.error, "agents_off");
  service.send(makeConfig());

  const before = service.lines.length;
  for (const bad of ['{"t":"call","engine":"pi","method":"GET","path":"/v1/folders"}\n', '{"t":"call","id":-1}\n', '{"t":"call","id":2.5}\n', '{"t":"call","id":"7"}\n', "garbage\n", '{"t":"mystery"}\n']) service.send(bad);
  const ids = [];
  for (let i = 0; i < 5; i += 1) {
    const id = service.nextId++;
    ids.push(id);
    service.send({ body: null, engine: "pi", id, method: "GET", path: "/v1/folders", query: null, t: "call" });
  }
  for (const id of ids) await service.line((line) => line.t === "called" && line.id === id);
  await new Promise((resolve) => setTimeout(resolve, 200));
  const answers = service.lines.slice(before);
  assert.deepEqual(answers.map((line) => line.id).sort(), [...ids].sort(), "one answer per call, none for the bad ones");
  assert.match(service.stderr, /a call without a usable id/);
  assert.match(service.stderr, /not JSON/);
  for (const line of Buffer.concat(service.raw).toString("utf8").split("\n").filter(Boolean)) JSON.parse(line);
});

test("a call over the shell's cap is answered 413", async (t) => {
  const service = new Service();
  t.after(() => service.close());
  service.send(makeConfig());
  const body = { content: "y".repeat(LINE_CAP) };
  service.send(`${JSON.stringify({ body, engine: "pi", id: 41, method: "POST", path: "/v1/runs", query: null, t: "call" })}\n`);
  const answer = await service.line((line) => line.id === 41, { limitMs: 30000 });
  assert.equal(answer.status, 413);
  assert.equal(answer.body.error, "too_large");
});

test("an answer that would pass the shell's cap is answered 413 instead, and the service goes on", async (t) => {
  const service = new Service();
  t.after(() => service.close());
  // Folders named in control characters, which JSON writes in six bytes each: a few thousand of
  // them list past the cap.
  const folder = join(service.home, "many");
  mkdirSync(folder);
  let listed = 0;
  for (let i = 0; listed <= LINE_CAP; i += 1) {
    const name = `${i}`.padEnd(255, "\x01");
    mkdirSync(join(folder, name));
    listed += Buffer.byteLength(JSON.stringify({ name, path: join(folder, name) }));
  }
  service.send(makeConfig());
  const many = await service.call("pi", "GET", "/v1/folders", { query: "path=~/many" });
  assert.equal(many.status, 413);
  assert.equal(many.body.error, "too_large");
  assert.equal((await service.call("pi", "GET", "/v1/folders", { query: "path=~" })).body.folders[0].name, "many");
  const out = Buffer.concat(service.raw);
  for (let start = 0, end; (end = out.indexOf(0x0a, start)) !== -1; start = end + 1) {
    assert.ok(end + 1 - start <= LINE_CAP, `a line of ${end + 1 - start} bytes`);
  }
});

test("at stdin's end the service ends its runs, runner and agents and exits within 3 s", async () => {
  const service = new Service();
  service.send(makeConfig());
  const { id } = await service.run("claude-code", "wait");
  await service.events("claude-code", id, (answer) => service.text(answer) === "waiting");
  const runners = childrenOf(service.child.pid);
  assert.equal(runners.length, 1);
  const agents = childrenOf(runners[0]);
  assert.equal(agents.length, 1);
  const closed = Date.now();
  const { code } = await service.close();
  assert.equal(code, 0);
  assert.ok(Date.now() - closed < 3000, `exited after ${Date.now() - closed} ms`);
  await new Promise((resolve) => setTimeout(resolve, 100));
  assert.ok(!alive(runners[0]), "the runner is gone");
  assert.ok(!alive(agents[0]), "the agent is gone");
});
