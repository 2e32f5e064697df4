// The dashboard's behaviour: linked computers, the link request the desktop app puts on the
// page, and the app's local chat. Runs as a module, after the app's own start-up scripts.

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
  right.textContent = `${computer.access} · linked ${linked}${computer.linked_by ? ` by ${computer.linked_by}` : ""}`;
  item.append(left, right);
  item.dataset.computerId = computer.id;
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
    list.replaceChildren(...computers.map(describe));
    empty.hidden = computers.length > 0;
    failure.hidden = true;
  } catch (error) {
    failure.textContent = `Couldn't load the computers (${error.message}).`;
    failure.hidden = false;
  }
}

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
