// Runs and agent questions, over the runner: what the chat page's calls and the Vantrel's runs share.
import { Runner } from "./runner.mjs";
import { RunBook, ENDED } from "./runs.mjs";
import { callRefusal, REMOTE } from "./rules.mjs";
import { adapterOf } from "./engines.mjs";
import { runFolder } from "./folders.mjs";
import { automaticAnswer, refusal } from "./permissions.mjs";
import { promptOf } from "./prompt.mjs";
import { diag } from "./diag.mjs";

export const failure = (status, error, message = error) => ({ status, body: { error, message } });

export class Agents {
  // hooks: config() → the configuration in force; dataDir() → its DataDir; started(run), event(run,
  // event), ended(run) for what the Vantrel and the shell are told.
  constructor(hooks) {
    this.hooks = hooks;
    this.book = new RunBook();
    this.runner = new Runner({ onMessage: (message) => this.fromRunner(message), onExit: () => this.runnerDied() });
  }

  // The runner operation for an engine, refused as the configuration says.
  async ask(engine, origin, op, fields = {}, signal = null) {
    const config = this.hooks.config();
    const refused = callRefusal(config, engine, origin);
    if (refused) return { refused: failure(refused.status, refused.error, refused.message) };
    const executable = adapterOf(config, engine);
    if (!executable) return { refused: failure(501, "engine_unavailable", "This agent has no adapter here.") };
    try {
      return { result: await this.runner.request(config.runner, op, { ...fields, engine, executable }, signal) };
    } catch (error) {
      return { refused: failure(502, error.code ?? "runner_failed", error.message) };
    }
  }

  start({ id, engine, origin, authority, folder, content, attachments, chatMode, model, sessionKey, nativeSessionId }) {
    const config = this.hooks.config();
    const refused = callRefusal(config, engine, origin);
    if (refused) return failure(refused.status, refused.error, refused.message);
    const executable = adapterOf(config, engine);
    if (!executable) return failure(501, "engine_unavailable", "This agent has no adapter here.");
    const place = runFolder(folder);
    if (!place.folder) return failure(place.status, place.error);
    const prompt = promptOf(content, attachments);
    if (!prompt) return failure(400, "invalid_run", "A run needs a text and well-formed attachments.");
    const runId = typeof id === "string" && id !== "" ? id : process.getBuiltinModule("node:crypto").randomUUID();
    const mode = typeof chatMode === "string" ? chatMode : null;
    const opened = this.book.open({ id: runId, engine, origin, authority, folder: place.folder, chatMode: mode, sessionKey: nativeSessionId ?? sessionKey ?? null });
    if (!opened.run) return failure(opened.status, opened.error);
    const run = opened.run;
    this.runner.request(config.runner, "start", {
      run: runId, engine, executable, folder: place.folder, sessionId: nativeSessionId ?? null, prompt, chatMode: mode,
      model: typeof model === "string" ? model : null,
    }).then(() => {
      // Aborted while its session was being made: the agent stops too.
      if (ENDED.has(run.status)) this.runner.request(config.runner, "cancel", { run: runId }).catch(() => {});
    }, (error) => this.finish(run, "failed", { error: error.code ?? "runner_failed" }));
    return { status: 201, body: { id: runId, status: run.status, folder: place.folder } };
  }

  record(run, event) {
    this.hooks.event(run, run.push(event));
  }

  finish(run, status, detail) {
    this.book.release(run);
    if (run.end(status, { ...detail, error: detail.error ?? run.abortReason ?? undefined })) {
      this.hooks.event(run, run.events.at(-1).event);
      this.hooks.ended(run);
    }
  }

  fromRunner(message) {
    const run = typeof message?.run === "string" ? this.book.get(message.run) : null;
    if (!run || ENDED.has(run.status)) return;
    if (message.t === "session") this.opened(run, message);
    else if (message.t === "event") this.record(run, message.event);
    else if (message.t === "question") this.question(run, message.question);
    else if (message.t === "ended") {
      const { status, stopReason, error } = message;
      this.finish(run, ENDED.has(status) ? status : "failed", { stopReason, error });
    }
  }

  // The agent took the prompt in this session.
  opened(run, { sessionId, modeMatched }) {
    run.sessionId = sessionId;
    run.modeMatched = modeMatched === true;
    this.book.claim(sessionId, run);
    this.hooks.dataDir()?.addSession(sessionId);
    this.record(run, { type: "session", sessionId, folder: run.folder });
    this.hooks.started(run);
  }

  question(run, question) {
    const automatic = run.modeMatched ? null : automaticAnswer(run.chatMode, question);
    // Nobody can be asked on behalf of a run from another device: what its mode would ask is refused.
    const outcome = automatic ?? (run.origin === REMOTE ? refusal(question) : null);
    if (outcome) {
      this.record(run, { type: "question_answered", questionId: question.id, toolCall: question.toolCall, outcome, by: "mode" });
      this.sendAnswer(run, question.id, outcome);
      return;
    }
    run.questions.set(question.id, question);
    this.record(run, { type: "question", question });
  }

  sendAnswer(run, questionId, outcome) {
    const config = this.hooks.config();
    if (config) this.runner.request(config.runner, "answer", { run: run.id, question: questionId, outcome }).catch(() => {});
  }

  answer(runId, questionId, answers) {
    const run = this.book.get(runId);
    const question = run?.questions.get(questionId);
    if (!question) return failure(404, "question_not_found", "That question isn't open.");
    const chosen = typeof answers === "string" ? answers : answers?.optionId;
    const outcome = answers?.outcome === "cancelled" ? { outcome: "cancelled" }
      : question.options.some((option) => option.optionId === chosen) ? { outcome: "selected", optionId: chosen } : null;
    if (!outcome) return failure(400, "question_answer_failed", "That isn't one of the question's options.");
    run.questions.delete(questionId);
    this.record(run, { type: "question_answered", questionId, outcome, by: "user" });
    this.sendAnswer(run, questionId, outcome);
    return { status: 200, body: { ok: true } };
  }

  abort(runId, reason = null) {
    const run = this.book.get(runId);
    if (!run) return failure(404, "run_not_found", "There is no such run.");
    if (!ENDED.has(run.status)) {
      run.abortReason ??= reason;
      const config = this.hooks.config();
      const cancel = config ? this.runner.request(config.runner, "cancel", { run: runId }) : Promise.resolve({ known: false });
      // A run whose session is still being made is ended here; its start is cancelled when it comes.
      cancel.then((answer) => { if (!answer.known) this.finish(run, "aborted", {}); }, () => this.finish(run, "aborted", {}));
    }
    return { status: 200, body: { id: run.id, status: run.status } };
  }

  // A narrower configuration ends the runs it no longer allows.
  enforce(config) {
    for (const run of this.book.running()) {
      const refused = callRefusal(config, run.engine, run.origin);
      if (refused) {
        diag(`ending a run the configuration no longer allows (${refused.error})`);
        this.abort(run.id, refused.error);
      }
    }
  }

  runnerDied() {
    for (const run of this.book.running()) this.finish(run, "failed", { error: "runner_failed" });
  }

  async shutdown(graceMs) {
    const config = this.hooks.config();
    if (config) for (const run of this.book.running()) this.runner.request(config.runner, "cancel", { run: run.id }).catch(() => {});
    await this.runner.stop(graceMs);
  }
}
