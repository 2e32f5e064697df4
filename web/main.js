// The start screen: asks for a Vantrel's address and opens it, goes back to the Vantrel
// the user came from, and walks through the desktop sign-in. The native side moves the
// page on by loading it again with another query, so every mode is chosen at load.
//
// The pure helpers are exported for the unit tests; the page itself starts only where a
// document exists.

// The service domains without their leading dots, hosted workspaces first (what a bare
// name completes to), then the maker's web app, then the third. Kept equal to the native
// list in app_config/app.json; a unit test compares the two.
export const DOMAINS = ["quenderly.space", "quenderly.com", "quenderly.dev"];

// The mark of each sign-in step, per flow state.
export const STEPS = {
  waiting: ["done", "active", "pending"],
  exchanging: ["done", "done", "active"],
};

// The marks while the browser could not be opened: its step is still to be done.
const NOT_OPENED = ["active", "pending", "pending"];

// The steps' marks for a flow state; a waiting flow whose browser did not open has not
// done its first step.
export function stepMarks(state, opened = true) {
  return state === "waiting" && !opened ? NOT_OPENED : STEPS[state];
}

// Why the browser did not open, from begin_sign_in's answer; "" when it opened.
export function browserFailure(reply) {
  return typeof reply?.browserError === "string" ? reply.browserError : "";
}

const OPENED_MS = 1600;
const EXAMPLE_COMPANY = "brightfield";

// What to show in grey after the typed text; Tab takes it. An empty string means none.
export function completion(text, domains = DOMAINS) {
  if (/[\s/:]/u.test(text)) return "";
  let name = text.toLowerCase();
  if (name.startsWith("web.")) name = name.slice("web.".length);
  if (name === "" || name.startsWith(".")) return "";
  const dot = name.indexOf(".");
  if (dot < 0) return `.${domains[0]}`;
  const rest = name.slice(dot + 1);
  const domain = domains.find((candidate) => candidate.startsWith(rest) && candidate !== rest);
  return domain === undefined ? "" : domain.slice(rest.length);
}

function absoluteUrl(text) {
  try {
    return new URL(text);
  } catch {
    return null;
  }
}

// The page's mode from its query. An origin that does not parse is dropped: only the
// native side writes these queries, so such a value can only come from elsewhere.
export function readMode(search) {
  const query = new URLSearchParams(search);
  if (query.has("exchange")) return { mode: "exchange" };
  const signIn = query.get("sign-in");
  if (signIn !== null && absoluteUrl(signIn)) return { mode: "sign-in", origin: signIn };
  const open = query.get("open");
  return { mode: "choose", origin: open !== null && absoluteUrl(open) ? open : null };
}

// The host (with a non-default port, which the address needs to reach the Vantrel again).
export function hostOf(url) {
  return absoluteUrl(url)?.host ?? "";
}

// The address field's text for an origin: its host without a leading "web.".
export function fieldText(origin) {
  const host = hostOf(origin);
  return host.startsWith("web.") ? host.slice("web.".length) : host;
}

// Back returns to the remembered Vantrel, so it makes no sense on that very Vantrel.
export function showsBack(last, origin) {
  return typeof last === "string" && last !== "" && last !== origin;
}

// The query that replaces "sign-in" once the chooser shows, so a reload does not start
// the check again.
export function chooserQuery(origin) {
  return origin ? `?open=${encodeURIComponent(origin)}` : "?choose";
}

// A host split after each dot, so it wraps only there.
export function hostParts(host) {
  return host === "" ? [] : host.split(/(?<=\.)/u);
}

export function loginUrl(origin) {
  return new URL("/login", origin).href;
}

// The hidden inputs of the exchange form, in order; the device proof only when there is one.
export function exchangeFields(exchange) {
  const fields = [["code", exchange.code], ["verifier", exchange.verifier]];
  if (exchange.device != null) {
    fields.push(["device_key", exchange.device.key], ["device_signature", exchange.device.signature]);
  }
  return fields;
}

function reason(failure) {
  return failure instanceof Error ? failure.message : String(failure);
}

function invoke(command, args = {}) {
  return window.quenderlyShell.invoke(command, args);
}

// For calls whose only possible failure is a refusal the user can do nothing about.
function ignore() {}

class StartPage {
  constructor(doc, start) {
    this.doc = doc;
    this.start = start;
    this.openedTimer = undefined;
    const byId = (id) => doc.getElementById(id);
    this.back = byId("back");
    this.choose = byId("choose");
    this.check = byId("sign-in-check");
    this.flow = byId("flow");
    this.form = byId("address-form");
    this.field = byId("address");
    this.fieldWrap = byId("address-field");
    this.typed = byId("address-typed");
    this.rest = byId("address-rest");
    this.find = byId("find-vantrel");
    this.checkText = byId("check-text");
    this.checkHeading = byId("check-heading");
    this.checkLede = byId("check-lede");
    this.checkActions = byId("check-actions");
    this.checkBrowser = byId("check-browser");
    this.checkRetry = byId("check-retry");
    this.checkSwitch = byId("check-switch");
    this.flowSwitch = byId("flow-switch");
    this.again = byId("flow-again");
    this.cancel = byId("flow-cancel");
    this.openedLede = byId("flow-opened");
    this.shortcut = byId("flow-shortcut");
    this.steps = [...this.flow.querySelectorAll(".step")];
    this.origin = null;
  }

  install() {
    this.field.placeholder = `${EXAMPLE_COMPANY}.${DOMAINS[0]}`;
    // The menu's own shortcut for switching, as this desktop writes it.
    this.shortcut.textContent = this.start.switchShortcut ?? "";
    this.shortcut.hidden = this.shortcut.textContent === "";

    this.field.addEventListener("input", () => {
      this.setError(this.choose, "");
      this.field.removeAttribute("aria-invalid");
      this.redraw();
    });
    this.field.addEventListener("scroll", () => this.syncGhost());
    this.field.addEventListener("keydown", (event) => this.onFieldKey(event));
    this.form.addEventListener("submit", (event) => {
      event.preventDefault();
      this.submit();
    });
    this.back.addEventListener("click", () => {
      this.act(this.choose, "open_address", { address: this.start.last, back: true });
    });

    this.checkRetry.addEventListener("click", () => this.checkSignIn(this.origin));
    this.checkSwitch.addEventListener("click", async () => {
      // Hidden first: a probe still running sees the check gone and stops.
      this.check.hidden = true;
      await invoke("cancel_sign_in").catch(ignore);
      this.showChoose(null);
    });

    this.again.addEventListener("click", async () => {
      const done = await this.act(this.flow, "begin_sign_in", { address: this.origin });
      if (!done) return;
      const failure = browserFailure(done.reply);
      this.showOpened(failure);
      if (failure === "") this.flashOpened();
    });
    this.cancel.addEventListener("click", async () => {
      const origin = this.origin;
      await invoke("cancel_sign_in").catch(ignore);
      this.showChoose(origin);
    });
    this.flowSwitch.addEventListener("click", async () => {
      // A sign-in still waiting for the browser would bring the window back to its Vantrel.
      if (this.flow.dataset.state === "waiting") await invoke("cancel_sign_in").catch(ignore);
      this.showChoose(null);
    });

    this.doc.addEventListener("keydown", (event) => {
      if (event.key !== "Escape") return;
      if (!this.choose.hidden && !this.back.hidden) this.back.click();
      else if (!this.check.hidden) this.checkSwitch.click();
      else if (!this.flow.hidden && this.flow.dataset.state === "waiting") this.cancel.click();
    });

    this.doc.addEventListener("mousedown", (event) => {
      if (event.button !== 0) return;
      if (!(event.target instanceof Element) || !event.target.hasAttribute("data-drag-region")) return;
      event.preventDefault();
      const command = event.detail === 2 ? "window.internal_toggle_maximize" : "window.start_dragging";
      invoke(command).catch(ignore);
    });
  }

  async route(search) {
    const mode = readMode(search);
    if (mode.mode === "exchange") {
      if (await this.exchange()) return;
      this.showChoose(null);
    } else if (mode.mode === "sign-in") {
      await this.checkSignIn(mode.origin);
    } else {
      this.showChoose(mode.origin);
    }
  }

  // The button runner: one call at a time per section, its failure shown in the section.
  // The command's answer as { reply }, or null when it failed.
  async act(section, command, args) {
    this.setError(section, "");
    const buttons = [...section.querySelectorAll("button")];
    if (section === this.choose) buttons.push(this.back);
    for (const button of buttons) button.disabled = true;
    try {
      return { reply: await invoke(command, args) };
    } catch (failure) {
      this.setError(section, reason(failure));
      return null;
    } finally {
      for (const button of buttons) button.disabled = false;
    }
  }

  setError(section, text) {
    const box = section.querySelector("[role=alert]");
    box.querySelector(".error-text").textContent = text;
    box.hidden = text === "";
  }

  setHost(element, host) {
    const nodes = [];
    for (const part of hostParts(host)) {
      nodes.push(part);
      if (part.endsWith(".")) nodes.push(this.doc.createElement("wbr"));
    }
    element.replaceChildren(...nodes);
  }

  redraw() {
    const rest = completion(this.field.value);
    this.typed.textContent = this.field.value;
    this.rest.textContent = rest;
    if (rest === "") this.fieldWrap.removeAttribute("data-rest");
    else this.fieldWrap.setAttribute("data-rest", rest);
    this.syncGhost();
  }

  syncGhost() {
    this.typed.parentElement.scrollLeft = this.field.scrollLeft;
  }

  onFieldKey(event) {
    const atEnd = this.field.selectionStart === this.field.value.length
      && this.field.selectionEnd === this.field.value.length;
    const takes = (event.key === "Tab" && !event.shiftKey) || (event.key === "ArrowRight" && atEnd);
    if (!takes) return;
    const rest = completion(this.field.value);
    if (rest === "") return;
    event.preventDefault();
    this.field.value += rest;
    this.redraw();
  }

  async submit() {
    const address = this.field.value + completion(this.field.value);
    // On success the native side loads the Vantrel in this webview, replacing the page.
    if (!(await this.act(this.choose, "open_address", { address }))) {
      this.field.setAttribute("aria-invalid", "true");
    }
  }

  showChoose(origin) {
    this.check.hidden = true;
    this.flow.hidden = true;
    if (new URLSearchParams(location.search).has("sign-in")) {
      history.replaceState(history.state, "", chooserQuery(origin));
    }
    this.choose.hidden = false;
    if (origin) this.field.value = fieldText(origin);
    this.redraw();
    this.field.focus();
    this.field.select();
    this.find.href = this.start.findVantrel;
    this.back.hidden = !showsBack(this.start.last, origin);
  }

  async checkSignIn(origin) {
    this.origin = origin;
    this.choose.hidden = true;
    this.flow.hidden = true;
    this.back.hidden = true;
    this.check.hidden = false;
    for (const element of this.check.querySelectorAll("[data-host]")) this.setHost(element, hostOf(origin));
    this.showCheckText("Checking desktop sign-in…", "");
    this.checkActions.hidden = true;
    this.checkBrowser.href = loginUrl(origin);

    let answer = await invoke("probe_sign_in", { address: origin }).catch(() => "unverified");
    if (this.check.hidden) return;
    if (answer === "supported") {
      try {
        const begun = await invoke("begin_sign_in", { address: origin });
        if (!this.check.hidden) {
          this.showFlow("waiting", origin);
          this.showOpened(browserFailure(begun));
        }
        return;
      } catch {
        // The sentence is not shown: the check offers its own way out.
        answer = "unverified";
      }
      if (this.check.hidden) return;
    }
    if (answer === "unavailable") {
      this.showCheckText("Desktop sign-in isn't available here", "You can still use this Vantrel in your browser.");
      this.checkRetry.hidden = true;
    } else {
      this.showCheckText("Couldn't verify desktop sign-in", "Try again or open this Vantrel in your browser.");
      this.checkRetry.hidden = false;
    }
    this.checkActions.hidden = false;
  }

  showCheckText(heading, lede) {
    this.checkHeading.textContent = heading;
    this.checkLede.textContent = lede;
    // Restart the fade so the new state reads as a change.
    this.checkText.classList.remove("swap-in");
    void this.checkText.offsetWidth;
    this.checkText.classList.add("swap-in");
  }

  showFlow(state, origin) {
    this.origin = origin;
    this.check.hidden = true;
    this.choose.hidden = true;
    this.back.hidden = true;
    this.flow.hidden = false;
    this.flow.dataset.state = state;
    this.markSteps();
    for (const element of this.flow.querySelectorAll("[data-host]")) this.setHost(element, hostOf(origin));
  }

  markSteps() {
    stepMarks(this.flow.dataset.state, !this.openedLede.hidden).forEach((status, index) => {
      this.steps[index].dataset.status = status;
    });
  }

  // Whether the browser opened, as begin_sign_in said: when it did not, the flow keeps
  // waiting, says why in its error box and does not claim to have opened it.
  showOpened(failure) {
    this.openedLede.hidden = failure !== "";
    this.markSteps();
    this.setError(this.flow, failure);
  }

  flashOpened() {
    clearTimeout(this.openedTimer);
    this.again.setAttribute("data-opened", "");
    this.openedTimer = setTimeout(() => this.again.removeAttribute("data-opened"), OPENED_MS);
  }

  // Posts the handed-over code to the Vantrel; false when nothing was waiting.
  async exchange() {
    const reply = await invoke("take_exchange").catch(() => null);
    if (reply == null) return false;
    this.showFlow("exchanging", reply.action);
    const form = this.doc.createElement("form");
    form.method = "post";
    form.action = reply.action;
    form.hidden = true;
    for (const [name, value] of exchangeFields(reply)) {
      const input = this.doc.createElement("input");
      input.type = "hidden";
      input.name = name;
      input.value = value;
      form.append(input);
    }
    this.doc.body.append(form);
    // The Vantrel's answer replaces this page.
    form.submit();
    return true;
  }
}

async function run(doc) {
  let start;
  try {
    start = await invoke("start_state");
  } catch {
    // Refused (not the main webview) or outside the application: the page stays empty.
    return;
  }
  const page = new StartPage(doc, start);
  page.install();
  await page.route(location.search);
}

if (typeof document !== "undefined") {
  run(document);
}
