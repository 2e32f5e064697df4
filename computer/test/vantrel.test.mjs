import { test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:https";
import { generateKeyPairSync, sign, verify, randomBytes } from "node:crypto";
import { WebSocketServer } from "ws";
import { Service, makeConfig, certificates } from "./support.mjs";

const TAG = "quenderly-computer-proof-v1";
// The shell signs the text under the computer link's prefix, and the Vantrel checks it so.
const LINK_PREFIX = "quenderly-link-nonce-v01:";

// The Vantrel's side: a challenge per connection, the proof checked against the computer's key.
class FakeVantrel {
  constructor(tls, computerKey) {
    this.computerKey = computerKey;
    this.computerId = "computer-1";
    this.messages = [];
    this.connections = 0;
    this.sockets = [];
    this.senders = new Map(); // message → the socket it came on
    this.waiters = [];
    this.server = createServer({ key: tls.key, cert: tls.cert });
    this.wss = new WebSocketServer({ server: this.server, path: "/api/v1/computers/connect" });
    this.wss.on("connection", (socket) => {
      this.connections += 1;
      this.sockets.push(socket);
      const nonce = randomBytes(32).toString("base64");
      socket.send(JSON.stringify({ t: "challenge", nonce }));
      socket.on("message", (data) => {
        const message = JSON.parse(data.toString());
        this.messages.push(message);
        this.senders.set(message, socket);
        if (message.t === "proof") this.checkProof(socket, message, nonce);
        this.wake();
      });
    });
  }

  checkProof(socket, proof, nonce) {
    const parsed = JSON.parse(proof.text);
    const good = Array.isArray(parsed) && parsed.length === 4 && parsed[0] === TAG && parsed[1] === this.api && parsed[2] === this.computerId && parsed[3] === nonce
      && verify("sha256", Buffer.from(LINK_PREFIX + proof.text), this.computerKey, Buffer.from(proof.signature, "base64"));
    if (this.refuse) socket.send(JSON.stringify({ t: "refused" }));
    else if (good) socket.send(JSON.stringify({ t: "welcome" }));
    else socket.close(4001, "bad proof");
  }

  wake() {
    for (const waiter of [...this.waiters]) waiter();
  }

  message(test, limitMs = 15000) {
    return new Promise((resolve, reject) => {
      const look = () => {
        const found = this.messages.find(test);
        if (!found) return false;
        this.waiters = this.waiters.filter((waiter) => waiter !== look);
        clearTimeout(timer);
        resolve(found);
        return true;
      };
      const timer = setTimeout(() => reject(new Error(`no such message; got ${JSON.stringify(this.messages).slice(0, 1500)}`)), limitMs);
      if (!look()) this.waiters.push(look);
    });
  }

  send(message) {
    this.sockets.at(-1).send(JSON.stringify(message));
  }

  async listen() {
    await new Promise((resolve) => this.server.listen(0, resolve));
    this.api = `https://localhost:${this.server.address().port}`;
  }

  close() {
    for (const socket of this.sockets) socket.terminate();
    this.wss.close();
    this.server.close();
  }
}

// The shell's side of signing: every sign line is answered with the device key.
function answerSignLines(service, privateKey, seen = []) {
  service.child.stdout.on("data", () => setImmediate(() => {
    for (const line of service.lines) {
      if (line?.t !== "sign" || seen.includes(line)) continue;
      seen.push(line);
      service.send({ id: line.id, signature: sign("sha256", Buffer.from(LINK_PREFIX + line.nonce), privateKey).toString("base64"), t: "signed" });
    }
  }));
  return seen;
}

async function linked(t, { access = "anywhere", key, signs = true } = {}) {
  const tls = certificates();
  const device = generateKeyPairSync("ec", { namedCurve: "P-256" });
  // Another Vantrel that knows this computer by the same key.
  const another = async () => {
    const vantrel = new FakeVantrel(tls, device.publicKey);
    await vantrel.listen();
    t.after(() => vantrel.close());
    return vantrel;
  };
  const vantrel = await another();
  const service = new Service({ env: { SSL_CERT_FILE: tls.ca } });
  t.after(() => service.close());
  return { vantrel, service, another, signs: signs ? answerSignLines(service, key ?? device.privateKey) : [], config: (fields = {}) => makeConfig({ access, api: vantrel.api, ...fields }) };
}

test("the proof names the Vantrel and the computer; state follows the welcome, without paths", async (t) => {
  const { vantrel, service, signs, config } = await linked(t);
  service.send(config());
  const state = await vantrel.message((message) => message.t === "state");
  const proof = await vantrel.message((message) => message.t === "proof");
  assert.equal(proof.public_key, "device-public-key", "the proof names the key it was made with");
  const [tag, api, computer, nonce] = JSON.parse(signs[0].nonce);
  assert.deepEqual([tag, api, computer], [TAG, vantrel.api, "computer-1"]);
  assert.equal(Buffer.from(nonce, "base64").length, 32);
  assert.equal(state.access, "anywhere");
  assert.equal(state.name, "Test computer");
  assert.ok(state.inventory.length > 0 && state.inventory.every((entry) => !("path" in entry)));

  vantrel.send({ t: "settings", access: "local", terminal_sessions: true, harnesses: [{ harness: "pi", connected: false, path: "/x" }], api: "https://evil", t2: 1 });
  const settings = await service.line((line) => line.t === "settings");
  assert.deepEqual(settings, { t: "settings", access: "local", terminal_sessions: true, harnesses: [{ harness: "pi", connected: false }] });

  service.send(config({ access: "local" }));
  await vantrel.message((message) => message.t === "state" && message.access === "local");
  assert.equal(vantrel.connections, 1, "the same link is told, not reopened");
});

test("another Vantrel or another computer id opens a new connection and closes the old one", async (t) => {
  const changes = [
    { name: "computer_id", to: async ({ vantrel }) => { vantrel.computerId = "computer-2"; return { vantrel, fields: { computerId: "computer-2" } }; } },
    { name: "api", to: async ({ another }) => { const vantrel = await another(); return { vantrel, fields: { api: vantrel.api } }; } },
  ];
  for (const change of changes) {
    const setup = await linked(t);
    const { service, config } = setup;
    service.send(config());
    await setup.vantrel.message((message) => message.t === "state");
    const old = setup.vantrel.sockets.at(-1);
    // The old connection is closed, not told the new state.
    const left = new Promise((resolve) => {
      old.on("close", () => resolve("closed"));
      old.on("message", (data) => resolve(`told ${data}`));
    });
    const { vantrel, fields } = await change.to(setup);
    const connections = vantrel.connections;
    service.send(config(fields));
    assert.equal(await left, "closed", change.name);
    const proof = await vantrel.message((message) => message.t === "proof" && vantrel.senders.get(message) !== old);
    const [, api, computer] = JSON.parse(proof.text);
    assert.deepEqual([api, computer], [vantrel.api, vantrel.computerId], change.name);
    await vantrel.message((message) => message.t === "state" && vantrel.senders.get(message) === vantrel.sockets.at(-1));
    assert.equal(vantrel.connections, connections + 1, change.name);
  }
});

test("a run from the Vantrel: started once, events and end stored there; refused below anywhere", async (t) => {
  const { vantrel, service, config } = await linked(t);
  service.send(config());
  await vantrel.message((message) => message.t === "state");
  vantrel.send({ t: "run", id: "remote-1", engine: "claude-code", folder: "~", prompt: "echo hello", chatMode: "edit" });
  const ended = await vantrel.message((message) => message.t === "run_ended" && message.id === "remote-1");
  assert.equal(ended.status, "completed");
  await service.line((line) => line.t === "started");
  const started = service.lines.filter((line) => line.t === "started");
  assert.equal(started.length, 1);
  assert.equal(started[0].engine, "claude-code");
  assert.equal(started[0].folder, service.home);
  assert.equal(started[0].chatMode, "edit");
  const text = vantrel.messages.filter((message) => message.t === "run_event" && message.event.update?.sessionUpdate === "agent_message_chunk").map((message) => message.event.update.content.text).join("");
  assert.equal(text, "hello");

  // Nobody can be asked on behalf of another device.
  vantrel.send({ t: "run", id: "remote-2", engine: "claude-code", folder: "~", prompt: "ask execute", chatMode: "edit" });
  await vantrel.message((message) => message.t === "run_ended" && message.id === "remote-2");
  const refusedText = vantrel.messages.filter((message) => message.id === "remote-2" && message.event?.update?.sessionUpdate === "agent_message_chunk").map((message) => message.event.update.content.text).join("");
  assert.equal(refusedText, "permission: no");

  service.send(config({ access: "local" }));
  await vantrel.message((message) => message.t === "state" && message.access === "local");
  vantrel.send({ t: "run", id: "remote-3", engine: "claude-code", folder: "~", prompt: "echo no" });
  const refused = await vantrel.message((message) => message.t === "run_refused" && message.id === "remote-3");
  assert.equal(refused.error, "remote_runs_off");
});

test("a Vantrel that refuses the computer is reported once per configuration", async (t) => {
  const { vantrel, service, config } = await linked(t);
  vantrel.refuse = true;
  service.send(config());
  await service.line((line) => line.t === "link");
  await new Promise((resolve) => setTimeout(resolve, 2500));
  assert.equal(service.lines.filter((line) => line.t === "link").length, 1);
  assert.deepEqual(service.lines.find((line) => line.t === "link"), { t: "link", state: "refused" });
  assert.equal(vantrel.connections, 1, "no retry after a refusal");
  service.send(config());
  await service.line((line) => line.t === "link", { from: service.lines.findIndex((line) => line.t === "link") + 1 });
  assert.equal(vantrel.connections, 2);
});

test("another key is closed out and retried; reconnect retries at once", async (t) => {
  const { vantrel, service, config } = await linked(t, { key: generateKeyPairSync("ec", { namedCurve: "P-256" }).privateKey });
  service.send(config());
  await vantrel.message((message) => message.t === "proof");
  const firstProof = Date.now();
  while (vantrel.connections < 2 && Date.now() - firstProof < 5000) await new Promise((resolve) => setTimeout(resolve, 20));
  assert.ok(vantrel.connections >= 2, "retried");
  assert.ok(Date.now() - firstProof >= 900, "after a second");
  assert.ok(!vantrel.messages.some((message) => message.t === "state"));
  const before = vantrel.connections;
  service.send({ t: "reconnect" });
  const deadline = Date.now() + 1000;
  while (vantrel.connections === before && Date.now() < deadline) await new Promise((resolve) => setTimeout(resolve, 20));
  assert.equal(vantrel.connections, before + 1, "reconnected at once");
});

test("the null configuration closes the connection", async (t) => {
  const { vantrel, service, config } = await linked(t);
  service.send(config());
  await vantrel.message((message) => message.t === "state");
  const socket = vantrel.sockets.at(-1);
  const closed = new Promise((resolve) => socket.on("close", resolve));
  service.send("null\n");
  await closed;
  await new Promise((resolve) => setTimeout(resolve, 1500));
  assert.equal(vantrel.connections, 1);
});

test("a sign line left unanswered for 10 s fails the attempt, which is tried again", async (t) => {
  const { vantrel, service, config } = await linked(t, { signs: false });
  service.send(config());
  await service.line((line) => line.t === "sign");
  const asked = Date.now();
  const socket = vantrel.sockets.at(-1);
  await new Promise((resolve) => socket.on("close", resolve));
  const waited = Date.now() - asked;
  assert.ok(waited >= 9500 && waited < 14000, `closed after ${waited} ms`);
  await service.line((line) => line.t === "sign", { from: service.lines.findIndex((line) => line.t === "sign") + 1 });
  assert.ok(!vantrel.messages.some((message) => message.t === "proof"));
});
