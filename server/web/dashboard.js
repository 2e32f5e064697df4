// The dashboard's behaviour: linked computers with their settings and runs, the link request the
// desktop app puts on the page, and the app's local chat. Runs as a module, after the app's own
// start-up scripts.

const root = document.documentElement;
const REQUEST_ATTRIBUTE = "data-desktop-computer-request";
const byId = (id) => document.getElementById(id);

function setStatus(element, text, kind = "") {
  element.textContent = text;
  element.className = kind ? `status ${kind}` : "status";
}

// Linked computers

function describe(computer) {
  const item = document.createElement("li");
  const left = document.createElement("div");
  const name = document.createElement("div");
  name.className = "name";
  name.textContent = computer.name;
  const system = document.createElement("div");
  system.className = "details";
  system.textContent = [computer.os, computer.app_version && `app ${computer.app_version}`].filter(Boolean).join(" · ");
  left.append(name, system);
  const right = document.createElement("div");
  right.className = "details";
  const linked = new Date(computer.linked_at * 1000).toLocaleString();
  const online = computer.online ? "online" : "offline";
  right.textContent = `${online} · ${computer.state?.access ?? computer.access} · linked ${linked}${computer.linked_by ? ` by ${computer.linked_by}` : ""}`;
  item.append(left, right);
  item.dataset.computerId = computer.id;
  item.dataset.online = String(computer.online);
  if (computer.mine) item.addEventListener("click", () => select(computer.id));
  item.classList.toggle("selected", computer.id === chosen.id);
  return item;
}

async function loadComputers() {
  const list = byId("computers");
  const empty = byId("computers-empty");
  const failure = byId("computers-error");
  try {
    const response = await fetch("/api/v1/computers", { cache: "no-store", credentials: "same-origin" });
    if (response.status === 401) {
      location.assign("/login");
      return;
    }
    if (!response.ok) throw new Error(`status ${response.status}`);
    const { computers } = await response.json();
    known = computers;
    if (!computers.some((computer) => computer.id === chosen.id && computer.mine)) chosen.id = computers.find((computer) => computer.mine)?.id ?? null;
    list.replaceChildren(...computers.map(describe));
    empty.hidden = computers.length > 0;
    failure.hidden = true;
    showComputer();
  } catch (error) {
    failure.textContent = `Couldn't load the computers (${error.message}).`;
    failure.hidden = false;
  }
}

// The chosen computer (one of the user's own): its state, settings, removal and runs.

const AGENT_NAMES = {
  "claude-code": "Claude Code", codex: "Codex", "gemini-cli": "Gemini CLI", opencode: "OpenCode", pi: "Pi", hermes: "Hermes", openclaw: "OpenClaw",
};
let known = [];
const chosen = { id: null, shownId: null, run: null, after: 0, timer: null };

function select(id) {
  chosen.id = id;
  for (const item of byId("computers").children) item.classList.toggle("selected", item.dataset.computerId === id);
  showComputer();
}

async function send(method, path, body) {
  const response = await fetch(path, {
    method,
    credentials: "same-origin",
    headers: body === undefined ? {} : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const answer = await response.json().catch(() => ({}));
  if (!response.ok) throw new Error(answer.message || `The Vantrel refused (${response.status}).`);
  return answer;
}

function showComputer() {
  const computer = known.find((each) => each.id === chosen.id);
  const panel = byId("computer");
  panel.hidden = !computer;
  if (!computer) return;
  const fresh = chosen.shownId !== computer.id;
  chosen.shownId = computer.id;
  panel.dataset.computerId = computer.id;
  const state = computer.state;
  byId("computer-name").textContent = state?.name ?? computer.name;
  const online = byId("computer-online");
  online.textContent = computer.online ? "Online" : "Offline";
  online.className = computer.online ? "badge online" : "badge";
  byId("computer-last-seen").textContent = computer.online || !computer.last_seen ? "" : `last seen ${new Date(computer.last_seen * 1000).toLocaleString()}`;
  const agents = (state?.inventory ?? []).filter((entry) => entry.installed);
  byId("computer-state").textContent = state
    ? [`agents take work: ${state.access}`, state.terminal_sessions ? "Terminal sessions shown" : "Terminal sessions hidden",
      agents.map((entry) => `${AGENT_NAMES[entry.harness] ?? entry.harness}${entry.connected ? "" : " (off)"}`).join(", ") || "no agents installed"].join(" · ")
    : "The computer hasn't reported its state yet.";

  const runAgent = byId("run-agent");
  const picked = runAgent.value;
  runAgent.replaceChildren(...agents.filter((entry) => entry.connected).map((entry) => new Option(AGENT_NAMES[entry.harness] ?? entry.harness, entry.harness)));
  if (picked) runAgent.value = picked;
  if (!fresh) return;
  byId("settings-access").value = state?.access ?? computer.access;
  byId("settings-terminal").checked = state?.terminal_sessions ?? computer.terminal_sessions;
  const boxes = agents.map((entry) => {
    const label = document.createElement("label");
    label.className = "check";
    const box = document.createElement("input");
    box.type = "checkbox";
    box.checked = entry.connected;
    box.dataset.harness = entry.harness;
    box.id = `settings-agent-${entry.harness}`;
    label.append(box, ` ${AGENT_NAMES[entry.harness] ?? entry.harness}`);
    return label;
  });
  byId("settings-agents").replaceChildren(Object.assign(document.createElement("legend"), { textContent: "Agents that take messages" }), ...boxes);
  setStatus(byId("settings-status"), "");
}

byId("settings").addEventListener("submit", async (event) => {
  event.preventDefault();
  const status = byId("settings-status");
  const harnesses = [...byId("settings-agents").querySelectorAll("input[data-harness]")].map((box) => ({ harness: box.dataset.harness, connected: box.checked }));
  try {
    await send("PATCH", `/api/v1/computers/${encodeURIComponent(chosen.id)}`, {
      access: byId("settings-access").value, terminal_sessions: byId("settings-terminal").checked, harnesses,
    });
    setStatus(status, "Sent to the computer. Wider access waits for its user to allow it there.", "ok");
  } catch (error) {
    setStatus(status, error.message, "error");
  }
});

byId("computer-remove").addEventListener("click", async () => {
  try {
    await send("DELETE", `/api/v1/computers/${encodeURIComponent(chosen.id)}`);
    chosen.id = null;
    loadComputers();
  } catch (error) {
    setStatus(byId("settings-status"), error.message, "error");
  }
});

function transcriptLine(event) {
  switch (event?.type) {
    case "update": {
      const update = event.update ?? {};
      if (update.sessionUpdate === "agent_message_chunk") return { text: update.content?.text ?? "" };
      if (update.sessionUpdate === "tool_call") return { line: `[tool] ${update.title ?? update.toolCallId ?? ""}` };
      return null;
    }
    case "question_answered":
      return { line: `[asked: ${event.toolCall?.title ?? "permission"} — ${event.outcome?.outcome === "selected" ? event.outcome.optionId : "cancelled"}]` };
    case "ended":
      return { line: `[${event.status}${event.error ? `: ${event.error}` : ""}]` };
    case "omitted":
      return { line: "[an event too long to show]" };
    default:
      return null;
  }
}

async function pollRun() {
  const run = chosen.run;
  if (!run) return;
  try {
    const answer = await send("GET", `/api/v1/computers/${encodeURIComponent(run.computer)}/runs/${encodeURIComponent(run.id)}?after=${chosen.after}`);
    if (chosen.run !== run) return;
    const transcript = byId("run-transcript");
    for (const { seq, event } of answer.events) {
      chosen.after = seq;
      const shown = transcriptLine(event);
      if (shown?.text !== undefined) transcript.textContent += shown.text;
      else if (shown) transcript.textContent += `${transcript.textContent && !transcript.textContent.endsWith("\n") ? "\n" : ""}${shown.line}\n`;
    }
    const status = byId("run-status");
    status.dataset.status = answer.status;
    if (answer.status === "refused") setStatus(status, `Refused by the computer (${answer.error}).`, "error");
    else if (answer.status === "sent") setStatus(status, "Sent to the computer…");
    else if (answer.status === "running") setStatus(status, `Running in ${answer.started_in ?? answer.folder}…`);
    else setStatus(status, `Ended: ${answer.status}.`, answer.status === "completed" ? "ok" : "error");
    if (["sent", "running"].includes(answer.status)) chosen.timer = setTimeout(pollRun, 1000);
  } catch (error) {
    setStatus(byId("run-status"), error.message, "error");
  }
}

byId("run").addEventListener("submit", async (event) => {
  event.preventDefault();
  clearTimeout(chosen.timer);
  chosen.run = null;
  chosen.after = 0;
  byId("run-transcript").textContent = "";
  const status = byId("run-status");
  delete status.dataset.status;
  setStatus(status, "…");
  try {
    const mode = byId("run-mode").value;
    const run = await send("POST", `/api/v1/computers/${encodeURIComponent(chosen.id)}/runs`, {
      engine: byId("run-agent").value, folder: byId("run-folder").value, prompt: byId("run-prompt").value, mode: mode || null,
    });
    chosen.run = { id: run.id, computer: run.computer_id };
    byId("run").dataset.runId = run.id;
    pollRun();
  } catch (error) {
    setStatus(status, error.message, "error");
  }
});

// The link request: the desktop app puts the pending user code on the root element while it
// waits, and takes it off when the link is made or given up.

const request = {
  section: byId("link-request"),
  code: byId("link-code"),
  status: byId("link-status"),
  buttons: [byId("approve"), byId("deny")],
  shown: null,
};

function showRequest() {
  const code = root.getAttribute(REQUEST_ATTRIBUTE);
  if (code === request.shown) return;
  const ended = request.shown !== null && code === null;
  request.shown = code;
  request.section.hidden = code === null;
  if (code !== null) {
    request.code.textContent = code;
    setStatus(request.status, "");
    request.buttons.forEach((button) => (button.disabled = false));
  }
  if (ended) loadComputers();
}

async function decide(decision) {
  const code = request.shown;
  if (code === null) return;
  request.buttons.forEach((button) => (button.disabled = true));
  setStatus(request.status, "…");
  try {
    const response = await fetch("/api/v1/auth/device/decision", {
      method: "POST",
      credentials: "same-origin",
      headers: { "content-type": "application/json" },
      body: JSON.stringify({ user_code: code, decision }),
    });
    const answer = await response.json().catch(() => ({}));
    if (response.ok) {
      setStatus(
        request.status,
        decision === "approve"
          ? "Approved. The app finishes linking in a few seconds."
          : "Denied. The computer isn't linked.",
        "ok",
      );
      return;
    }
    setStatus(request.status, answer.message || `The Vantrel refused (${response.status}).`, "error");
  } catch {
    setStatus(request.status, "Couldn't reach the Vantrel. Try again.", "error");
  }
  request.buttons.forEach((button) => (button.disabled = false));
}

byId("approve").addEventListener("click", () => decide("approve"));
byId("deny").addEventListener("click", () => decide("deny"));
new MutationObserver(showRequest).observe(root, { attributes: true, attributeFilter: [REQUEST_ATTRIBUTE] });
showRequest();

// The local chat exists only inside the desktop app, which provides its page object.

const shell = window.quenderlyShell;
if (shell && typeof shell.invoke === "function") {
  const status = byId("chat-status");
  const run = async (command, args) => {
    setStatus(status, "");
    try {
      await shell.invoke(command, args);
    } catch (error) {
      setStatus(status, typeof error === "string" ? error : error?.message ?? String(error), "error");
    }
  };
  byId("show-chat").addEventListener("click", () => run("show_local_chat", { shown: { link: null } }));
  byId("hide-chat").addEventListener("click", () => run("hide_local_chat", {}));
  byId("local-chat").hidden = false;
}

// The app asks the dashboard to open one of its own pages (its chat sends "/login" this way).
window.addEventListener("quenderly:navigate", (event) => {
  if (typeof event.detail !== "string") return;
  let target;
  try {
    target = new URL(event.detail, location.href);
  } catch {
    return;
  }
  if (target.origin === location.origin) location.assign(target.href);
});

loadComputers();
// Computers come online and go away by themselves.
setInterval(loadComputers, 5000);
