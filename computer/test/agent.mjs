// A deterministic ACP agent for the tests, put where the real adapters would be. What it does is
// chosen by the prompt's first word:
//   echo TEXT   answers TEXT in two chunks
//   ask [KIND]  asks permission for a tool call of that kind (default "edit"), then says its outcome
//   tool        reports a tool call and its completion
//   wait        works until cancelled
//   crash       exits in the middle of the run
//   pwd         answers the session's folder
//   env NAME    answers the variable's value in its environment ("(unset)" when missing)
//   pid         answers its process id
//   odd TEXT    sends TEXT in an update of a kind no client knows, then answers "sent"
// It lists its own sessions and one that "Terminal" started, and replays them on session/load.
// The sessions "flood" and "trickle" (an update each 100 ms) it replays without end, 1 MiB an
// update, until it is cancelled.
import { Readable, Writable } from "node:stream";
import { randomUUID } from "node:crypto";
import * as acp from "@agentclientprotocol/sdk";

const MODES = [
  { id: "default", name: "Ask before edits" },
  { id: "plan", name: "Plan" },
];
const TERMINAL_SESSION = {
  sessionId: "terminal-1",
  cwd: process.env.HOME ?? "/",
  title: "Started in Terminal",
  updatedAt: "2026-01-01T00:00:00.000Z",
  history: [
    { sessionUpdate: "user_message_chunk", content: { type: "text", text: "hi from the terminal" } },
    { sessionUpdate: "agent_message_chunk", content: { type: "text", text: "hello, terminal" } },
  ],
};

class TestAgent {
  constructor(connection) {
    this.connection = connection;
    this.sessions = new Map([[TERMINAL_SESSION.sessionId, TERMINAL_SESSION]]);
    this.cancelled = new Map();
  }

  async initialize() {
    return {
      protocolVersion: acp.PROTOCOL_VERSION,
      agentCapabilities: { loadSession: true, sessionCapabilities: { list: {} }, promptCapabilities: { image: true, embeddedContext: true } },
      agentInfo: { name: "test-agent", version: "1.0.0" },
    };
  }

  async newSession(params) {
    const sessionId = randomUUID();
    this.sessions.set(sessionId, { sessionId, cwd: params.cwd, title: null, updatedAt: new Date().toISOString(), history: [], mode: "default" });
    // Real agents tell their commands a moment after the session starts, not with it.
    setTimeout(() => this.update(sessionId, {
      sessionUpdate: "available_commands_update",
      availableCommands: [{ name: "review", description: "Review the changes", input: null }],
    }), 100);
    return { sessionId, modes: { currentModeId: "default", availableModes: MODES } };
  }

  async loadSession(params) {
    if (params.sessionId === "flood" || params.sessionId === "trickle") {
      const { sessionId } = params;
      let cancelled = false;
      this.cancelled.set(sessionId, () => { cancelled = true; });
      const text = "x".repeat(1024 * 1024);
      while (!cancelled) {
        await this.update(sessionId, { sessionUpdate: "agent_message_chunk", content: { type: "text", text } });
        if (sessionId === "trickle") await new Promise((resolve) => setTimeout(resolve, 100));
      }
      this.cancelled.delete(sessionId);
      return {};
    }
    const session = this.sessions.get(params.sessionId);
    if (!session) throw acp.RequestError.resourceNotFound(params.sessionId);
    for (const update of session.history) await this.update(session.sessionId, update);
    return { modes: { currentModeId: session.mode ?? "default", availableModes: MODES } };
  }

  async listSessions() {
    const sessions = [...this.sessions.values()].map(({ sessionId, cwd, title, updatedAt }) => ({ sessionId, cwd, title, updatedAt }));
    return { sessions };
  }

  async setSessionMode(params) {
    const session = this.sessions.get(params.sessionId);
    if (!session || !MODES.some((mode) => mode.id === params.modeId)) throw acp.RequestError.invalidParams();
    session.mode = params.modeId;
    await this.update(params.sessionId, { sessionUpdate: "current_mode_update", currentModeId: params.modeId });
    return {};
  }

  async authenticate() {
    return {};
  }

  async cancel(params) {
    this.cancelled.get(params.sessionId)?.();
  }

  update(sessionId, update) {
    return this.connection.sessionUpdate({ sessionId, update });
  }

  async say(session, text) {
    const update = { sessionUpdate: "agent_message_chunk", content: { type: "text", text } };
    session.history.push(update);
    await this.update(session.sessionId, update);
  }

  async prompt(params) {
    const session = this.sessions.get(params.sessionId);
    if (!session) throw acp.RequestError.resourceNotFound(params.sessionId);
    const text = params.prompt.filter((block) => block.type === "text").map((block) => block.text).join("\n");
    session.history.push({ sessionUpdate: "user_message_chunk", content: { type: "text", text } });
    session.updatedAt = new Date().toISOString();
    session.title ??= text.slice(0, 40);
    const [word, ...rest] = text.trim().split(/\s+/);
    const argument = rest.join(" ");
    switch (word) {
      case "echo": {
        const half = Math.ceil(argument.length / 2);
        await this.say(session, argument.slice(0, half));
        await this.say(session, argument.slice(half));
        break;
      }
      case "ask": {
        const kind = argument || "edit";
        const toolCall = { toolCallId: "call-1", title: `A ${kind} tool`, kind, status: "pending" };
        const answer = await this.connection.requestPermission({
          sessionId: session.sessionId,
          toolCall,
          options: [
            { optionId: "yes", name: "Allow", kind: "allow_once" },
            { optionId: "no", name: "Reject", kind: "reject_once" },
          ],
        });
        const outcome = answer.outcome.outcome === "selected" ? answer.outcome.optionId : "cancelled";
        await this.say(session, `permission: ${outcome}`);
        break;
      }
      case "tool":
        await this.update(session.sessionId, { sessionUpdate: "tool_call", toolCallId: "call-2", title: "Read a file", kind: "read", status: "in_progress" });
        await this.update(session.sessionId, { sessionUpdate: "tool_call_update", toolCallId: "call-2", status: "completed" });
        break;
      case "wait":
        await this.say(session, "waiting");
        await new Promise((resolve) => this.cancelled.set(session.sessionId, resolve));
        this.cancelled.delete(session.sessionId);
        return { stopReason: "cancelled" };
      case "crash":
        await this.say(session, "about to crash");
        process.exit(3);
        break;
      case "pwd":
        await this.say(session, session.cwd);
        break;
      case "env":
        await this.say(session, process.env[argument] ?? "(unset)");
        break;
      case "pid":
        await this.say(session, String(process.pid));
        break;
      case "odd":
        await this.update(session.sessionId, { sessionUpdate: "no_such_kind", content: { type: "text", text: argument } });
        await this.say(session, "sent");
        break;
      default:
        await this.say(session, `unknown prompt: ${word ?? ""}`);
    }
    return { stopReason: "end_turn" };
  }
}

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
new acp.AgentSideConnection((connection) => new TestAgent(connection), stream);
