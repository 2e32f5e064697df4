// The connection to the Vantrel: a WebSocket that proves this computer with the device key (the shell
// signs), then carries the computer's state, the Vantrel's settings and runs, and the runs' progress.
import { createRequire } from "node:module";
import { trustedCertificates } from "./trust.mjs";
import { diag } from "./diag.mjs";

// Node's own WebSocket takes no CA of ours, sets no frame limit and hides pings, so ws stays. Loaded
// through require (its ESM wrapper costs some 8 MiB more to import), and only for the first
// connection: with Node's HTTP and TLS modules it takes longer to load than the rest of the service.
const require = createRequire(import.meta.url);
let WebSocket = null;

export const PROOF_TAG = "quenderly-computer-proof-v1";
export const FRAME_CAP = 64 * 1024;
const SIGN_LIMIT_MS = 10000;
const SILENCE_MS = 45000;
const FIRST_RETRY_MS = 1000;
const MAX_RETRY_MS = 60000;

// The text the shell signs: it names the Vantrel and the computer, so one Vantrel cannot relay another's
// challenge and prove this computer there.
export function proofText(api, computerId, nonce) {
  return JSON.stringify([PROOF_TAG, api, computerId, nonce]);
}

export function connectUrl(api) {
  const url = new URL("/api/v1/computers/connect", api);
  if (url.protocol !== "https:") return null;
  url.protocol = "wss:";
  return url.href;
}

export class VantrelLink {
  // hooks: sign(text) → Promise<signature>; state() → the state message; settings(message);
  // refused(); run(message).
  constructor(hooks) {
    this.hooks = hooks;
    this.config = null;
    this.socket = null;
    this.welcomed = false;
    this.retryMs = FIRST_RETRY_MS;
    this.retryTimer = null;
    this.loading = null;
    this.silenceTimer = null;
    this.refusedTold = false;
    this.stopped = false;
  }

  // A new configuration: the same link is told the new state, another link is opened afresh.
  configure(config, sameLink) {
    const before = this.config;
    this.config = config;
    this.refusedTold = false;
    if (!config) {
      this.close();
      return;
    }
    if (before && sameLink && this.socket) {
      if (this.welcomed) this.sendState();
      return;
    }
    this.retryMs = FIRST_RETRY_MS;
    this.open();
  }

  reconnect() {
    if (!this.config || this.stopped) return;
    this.retryMs = FIRST_RETRY_MS;
    this.open();
  }

  close() {
    clearTimeout(this.retryTimer);
    clearTimeout(this.silenceTimer);
    clearImmediate(this.loading);
    this.retryTimer = null;
    this.loading = null;
    const socket = this.socket;
    this.socket = null;
    this.welcomed = false;
    if (socket) {
      socket.removeAllListeners();
      socket.on("error", () => {});
      socket.terminate();
    }
  }

  stop() {
    this.stopped = true;
    this.close();
  }

  open() {
    this.close();
    const url = connectUrl(this.config.api);
    if (!url) {
      diag("the Vantrel's address is not https; not connecting");
      return;
    }
    if (!WebSocket) {
      // The lines already read (a local call that came with the configuration) are answered first.
      this.loading = setImmediate(() => {
        this.loading = null;
        WebSocket = require("ws");
        this.open();
      });
      return;
    }
    const socket = new WebSocket(url, { ca: trustedCertificates(), maxPayload: FRAME_CAP, handshakeTimeout: 20000, followRedirects: false });
    this.socket = socket;
    const config = this.config;
    socket.on("message", (data, isBinary) => {
      this.heard();
      if (isBinary) return;
      let message;
      try {
        message = JSON.parse(data.toString("utf8"));
      } catch {
        diag("the Vantrel sent a frame that is not JSON");
        return;
      }
      this.receive(socket, config, message);
    });
    socket.on("ping", () => this.heard());
    socket.on("open", () => this.heard());
    socket.on("error", (error) => diag(`Vantrel connection: ${error.message}`));
    socket.on("close", () => {
      if (this.socket !== socket) return;
      this.socket = null;
      this.welcomed = false;
      clearTimeout(this.silenceTimer);
      this.retry();
    });
  }

  heard() {
    clearTimeout(this.silenceTimer);
    const socket = this.socket;
    this.silenceTimer = setTimeout(() => socket?.terminate(), SILENCE_MS);
    this.silenceTimer.unref();
  }

  retry() {
    if (this.stopped || !this.config || this.retryTimer) return;
    const delay = this.retryMs;
    this.retryMs = Math.min(MAX_RETRY_MS, this.retryMs * 2);
    this.retryTimer = setTimeout(() => {
      this.retryTimer = null;
      if (this.config && !this.socket) this.open();
    }, delay);
  }

  async prove(socket, config, nonce) {
    const text = proofText(config.api, config.computer_id, nonce);
    let timer;
    try {
      const signature = await Promise.race([
        this.hooks.sign(text),
        new Promise((_, reject) => { timer = setTimeout(() => reject(new Error("no signature in time")), SIGN_LIMIT_MS); }),
      ]);
      if (this.socket === socket) socket.send(JSON.stringify({ t: "proof", computer_id: config.computer_id, public_key: config.public_key ?? null, text, signature }));
    } catch (error) {
      diag(`couldn't prove this computer: ${error.message}`);
      if (this.socket === socket) socket.terminate();
    } finally {
      clearTimeout(timer);
    }
  }

  receive(socket, config, message) {
    switch (message?.t) {
      case "challenge":
        if (typeof message.nonce === "string") this.prove(socket, config, message.nonce);
        break;
      case "welcome":
        this.welcomed = true;
        this.retryMs = FIRST_RETRY_MS;
        this.sendState();
        break;
      case "refused":
        // The Vantrel no longer knows this computer: tell the shell once and stop trying.
        this.close();
        if (!this.refusedTold) {
          this.refusedTold = true;
          this.hooks.refused();
        }
        break;
      case "settings":
        if (this.welcomed) this.hooks.settings(message);
        break;
      case "run":
        if (this.welcomed) this.hooks.run(message);
        break;
      default:
        diag(`the Vantrel sent an unknown message ${JSON.stringify(String(message?.t)).slice(0, 80)}`);
    }
  }

  send(message) {
    if (!this.welcomed || !this.socket) return;
    let text = JSON.stringify(message);
    if (Buffer.byteLength(text) > FRAME_CAP) {
      if (message.t !== "run_event") return diag(`a ${message.t} message too long for the Vantrel`);
      text = JSON.stringify({ t: "run_event", id: message.id, event: { seq: message.event.seq, type: "omitted", bytes: Buffer.byteLength(text) } });
    }
    this.socket.send(text);
  }

  sendState() {
    this.send(this.hooks.state());
  }
}
