// Runs the assembled service as the shell would and reads its lines.
import { spawn, execFileSync } from "node:child_process";
import { createInterface } from "node:readline";
import { mkdtempSync, realpathSync, readFileSync, readdirSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, dirname } from "node:path";
import { fileURLToPath } from "node:url";

export const ROOT = dirname(dirname(fileURLToPath(import.meta.url)));
export const NODE = join(ROOT, "node/bin/node");
const ADAPTERS = join(ROOT, "adapters/node_modules");

export function temporaryFolder() {
  return realpathSync(mkdtempSync(join(tmpdir(), "computer-test-")));
}

export const ENGINES = ["claude-code", "codex", "gemini-cli", "opencode", "pi", "hermes", "openclaw"];

export function makeConfig({ access = "local", connected = ["claude-code", "codex", "pi"], terminalSessions = false, api = "https://web.one.test", computerId = "computer-1", dataDir } = {}) {
  return {
    t: "config",
    access,
    adapters: {
      "claude-code": { executable: join(ADAPTERS, "@agentclientprotocol/claude-agent-acp/dist/index.js"), sdkPath: join(ADAPTERS, "@anthropic-ai/claude-agent-sdk/sdk.mjs") },
      codex: { executable: join(ADAPTERS, "@agentclientprotocol/codex-acp/dist/index.js") },
      pi: { executable: join(ADAPTERS, "pi-acp/dist/index.js") },
    },
    api,
    app_version: "1.0.0",
    computer_id: computerId,
    data_dir: dataDir ?? join(temporaryFolder(), "computers"),
    harnesses: ENGINES.map((harness) => ({ harness, version: "1.0", installed: true, connected: connected.includes(harness), path: `/usr/bin/${harness}` })),
    name: "Test computer",
    os: "Debian GNU/Linux 12",
    public_key: "device-public-key",
    runner: join(ROOT, "harness-runner/src/server.mjs"),
    terminal_sessions: terminalSessions,
  };
}

export class Service {
  constructor({ env = {}, home } = {}) {
    this.home = home ?? temporaryFolder();
    this.child = spawn(NODE, [join(ROOT, "service/src/main.mjs")], {
      cwd: this.home,
      env: { PATH: process.env.PATH, HOME: this.home, ...env },
      stdio: ["pipe", "pipe", "pipe"],
    });
    this.lines = [];
    this.stderr = "";
    this.waiters = [];
    this.nextId = 1;
    this.raw = [];
    this.exited = new Promise((resolve) => this.child.on("exit", (code, signal) => resolve({ code, signal })));
    this.child.stderr.on("data", (chunk) => { this.stderr += chunk; });
    this.child.stdout.on("data", (chunk) => this.raw.push(chunk));
    createInterface({ input: this.child.stdout, crlfDelay: Infinity }).on("line", (line) => {
      this.lines.push(JSON.parse(line));
      this.wake();
    });
  }

  wake() {
    for (const waiter of [...this.waiters]) waiter();
  }

  send(value) {
    this.child.stdin.write(typeof value === "string" ? value : `${JSON.stringify(value)}\n`);
  }

  // The first line (from `from` on) that passes the test; fails after the time limit.
  line(test, { from = 0, limitMs = 60000 } = {}) {
    return new Promise((resolve, reject) => {
      const look = () => {
        const found = this.lines.slice(from).find(test);
        if (!found) return false;
        this.waiters = this.waiters.filter((waiter) => waiter !== look);
        clearTimeout(timer);
        resolve(found);
        return true;
      };
      const timer = setTimeout(() => {
        this.waiters = this.waiters.filter((waiter) => waiter !== look);
        reject(new Error(`no such line in ${limitMs} ms; lines: ${JSON.stringify(this.lines).slice(0, 2000)}; stderr: ${this.stderr.slice(-2000)}`));
      }, limitMs);
      if (!look()) this.waiters.push(look);
    });
  }

  async call(engine, method, path, { query = null, body = null, limitMs } = {}) {
    const id = this.nextId++;
    this.send({ body, engine, id, method, path, query, t: "call" });
    return this.line((line) => line?.t === "called" && line.id === id, { limitMs });
  }

  // Polls a run's events until it has ended or the test passes.
  async events(engine, runId, until = (answer) => ["completed", "failed", "aborted"].includes(answer.body.status), limitMs = 60000) {
    const deadline = Date.now() + limitMs;
    for (;;) {
      const answer = await this.call(engine, "GET", `/v1/runs/${runId}/events`, { query: "after=0" });
      if (answer.status !== 200 || until(answer)) return answer;
      if (Date.now() > deadline) throw new Error(`run ${runId} still ${JSON.stringify(answer.body).slice(0, 1000)}`);
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  }

  async run(engine, content, fields = {}) {
    const id = fields.id ?? `run-${this.nextId}-${Math.random().toString(16).slice(2)}`;
    const started = await this.call(engine, "POST", "/v1/runs", { body: { authority: "page", content, id, sessionId: id, ...fields } });
    return { id, started };
  }

  text(answer) {
    return answer.body.events
      .filter((event) => event.type === "update" && event.update.sessionUpdate === "agent_message_chunk")
      .map((event) => event.update.content.text)
      .join("");
  }

  close() {
    this.child.stdin.end();
    return this.exited;
  }
}

export function alive(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// The processes whose parent is pid.
export function childrenOf(pid) {
  return readdirSync("/proc").filter((name) => /^\d+$/.test(name)).map(Number).filter((candidate) => {
    try {
      const stat = readFileSync(`/proc/${candidate}/stat`, "utf8");
      return Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]) === pid;
    } catch {
      return false;
    }
  });
}

// A test CA and a certificate for localhost, as the shell's trust would hold them.
export function certificates() {
  const folder = temporaryFolder();
  const openssl = (...args) => execFileSync("openssl", args, { cwd: folder, stdio: "pipe" });
  openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "ca.key", "-out", "ca.pem",
    "-subj", "/CN=Test CA", "-days", "1", "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign");
  openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost");
  writeFileSync(join(folder, "san.txt"), "subjectAltName=DNS:localhost\n");
  openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial", "-out", "server.pem", "-days", "1", "-extfile", "san.txt");
  return { ca: join(folder, "ca.pem"), key: readFileSync(join(folder, "server.key")), cert: readFileSync(join(folder, "server.pem")) };
}
