// One agent adapter process and the ACP client connection to it.
import { spawn } from "node:child_process";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

export class Adapter {
  // handlers: update(sessionId, update), permission(sessionId, request) → Promise<outcome>, exited(adapter, detail)
  constructor(engine, executable, handlers) {
    this.engine = engine;
    this.handlers = handlers;
    this.alive = true;
    this.child = spawn(process.execPath, [executable], { stdio: ["pipe", "pipe", "pipe"], env: process.env });
    // What an adapter writes to stderr may quote prompts or output, which diagnostics never carry.
    this.child.stderr.resume();
    this.exited = new Promise((resolve) => {
      const end = (detail) => {
        if (!this.alive) return;
        this.alive = false;
        handlers.exited(this, detail);
        resolve();
      };
      this.child.on("exit", (code, signal) => end(signal ?? `exit ${code}`));
      this.child.on("error", (error) => end(error.message));
    });
    this.child.stdin.on("error", () => {});
    const stream = acp.ndJsonStream(Writable.toWeb(this.child.stdin), Readable.toWeb(this.child.stdout));
    this.connection = new acp.ClientSideConnection(() => ({
      sessionUpdate: (notification) => handlers.update(notification.sessionId, notification.update),
      requestPermission: async (request) => ({ outcome: await handlers.permission(request.sessionId, request) }),
    }), stream);
    this.info = this.whileAlive(this.connection.initialize({
      protocolVersion: acp.PROTOCOL_VERSION,
      clientCapabilities: { fs: { readTextFile: false, writeTextFile: false }, terminal: false },
      clientInfo: { name: "quenderly-computer", version: "1" },
    }));
    this.info.catch(() => {});
  }

  // A request that fails as soon as the adapter is gone, instead of waiting for an answer that never comes.
  whileAlive(promise) {
    return Promise.race([promise, this.exited.then(() => { throw new Error("runner_failed"); })]);
  }

  async call(method, params) {
    await this.info;
    return this.whileAlive(this.connection[method](params));
  }

  stop() {
    if (!this.alive) return;
    this.child.kill("SIGTERM");
    const timer = setTimeout(() => this.child.kill("SIGKILL"), 1500);
    this.exited.then(() => clearTimeout(timer));
  }
}
