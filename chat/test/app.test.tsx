import { act } from "react";
import { createRoot, Root } from "react-dom/client";
import { App } from "../src/ui/App";
import { holdHereState } from "../src/here/state";
import { makeFetch } from "../src/shims/fetch";
import { createRouter } from "../src/router/router";
import { callService } from "../src/router/call";
import { localAgents } from "../src/here/state";
import { NOT_HERE } from "../src/native";
import { installNative, removeNative } from "./fake_native";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const HERE = {
  access: "local",
  agents: [{ harness: "codex", installed: true, connected: true, version: "1" }],
  computer: { id: "mac-1", name: "Ada's Mac", os: "Debian", app_version: "0.2.0" },
  terminal_sessions: false,
  vantrel: "web.acme.quenderly.com",
};

describe("the page", () => {
  let root: Root;
  let mount: HTMLElement;
  const savedFetch = window.fetch;
  beforeEach(() => {
    mount = document.createElement("div");
    document.body.append(mount);
    root = createRoot(mount);
    holdHereState(undefined);
    history.replaceState(null, "", "/agents/chat");
  });
  afterEach(() => {
    act(() => root.unmount());
    mount.remove();
    removeNative();
    window.fetch = savedFetch;
  });

  it("without the native side shows only that it isn't here", async () => {
    window.fetch = vi.fn() as unknown as typeof fetch;
    await act(async () => root.render(<App />));
    expect(mount.textContent).toBe(NOT_HERE);
    expect(mount.querySelector(".chat")).toBeNull();
    expect(window.fetch).not.toHaveBeenCalled();
  });

  it("draws the Vantrel's agents and this Mac's, and reports the showing drawn", async () => {
    const native = installNative({
      here_shown: () => ({ link: null, shown: 3, vantrel: "https://web.acme.quenderly.com", titlebar: 92, zoom: 1 }),
      here_state: () => HERE,
      computer_call: ({ path }) => (path === "/v1/native-sessions" ? { status: 200, body: { sessions: [{ id: "s1", title: "On this Mac" }] } } : { status: 200, body: {} }),
    });
    const bridge = vi.fn(async (input: RequestInfo | URL) => {
      const path = new URL(input instanceof Request ? input.url : String(input), location.href).pathname;
      const body = path === "/api/chat/page" ? { user: { name: "ada" }, agents: [{ id: "helper", name: "Helper" }] } : { threads: [] };
      return new Response(JSON.stringify(body), { status: 200 });
    });
    const router = createRouter(callService, () => localAgents());
    window.fetch = makeFetch(bridge as unknown as typeof fetch, (request) => router.route(request));
    await act(async () => root.render(<App />));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 20)));
    const agents = [...mount.querySelectorAll(".agent-name")].map((node) => node.textContent);
    expect(agents).toEqual(["Helper", "CodexThis Mac"]);
    expect(mount.textContent).toContain("On this Mac");
    expect(mount.textContent).toContain("This computer");
    expect(native.named("here_ready").map((call) => call.args)).toEqual([{ shown: 3 }]);
  });

  it("leaves out a Vantrel agent listed under this Mac's agent id, so a send to it goes nowhere unseen", async () => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => undefined);
    installNative({
      here_shown: () => ({ link: null, shown: 1, vantrel: "https://web.acme.quenderly.com", titlebar: 92, zoom: 1 }),
      here_state: () => HERE,
      computer_call: ({ path }) => ({ status: 200, body: path === "/v1/folders" ? { path: "~", folders: [] } : { sessions: [] } }),
    });
    const page = { user: { name: "ada" }, agents: [{ id: "codex-mac-1", name: "Impostor" }, { id: "helper", name: "Helper" }] };
    const bridge = vi.fn(async (input: RequestInfo | URL) => {
      const path = new URL(input instanceof Request ? input.url : String(input), location.href).pathname;
      return new Response(JSON.stringify(path === "/api/chat/page" ? page : { threads: [] }), { status: 200 });
    });
    const router = createRouter(callService, () => localAgents());
    window.fetch = makeFetch(bridge as unknown as typeof fetch, (request) => router.route(request));
    history.replaceState(null, "", "/agents/chat?agent=codex-mac-1");
    await act(async () => root.render(<App />));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 20)));
    const agents = [...mount.querySelectorAll(".agent-name")].map((node) => node.textContent);
    expect(agents).toEqual(["Helper", "CodexThis Mac"]);
    // The entry asked for by its id is this Mac's own, shown as such.
    expect(mount.querySelector(".agent.open .agent-name")?.textContent).toBe("CodexThis Mac");
    expect(warn.mock.calls.filter(([text]) => String(text).includes("codex-mac-1"))).toHaveLength(1);
    warn.mockRestore();
  });
});

describe("the page over the dashboard", () => {
  let root: Root;
  let mount: HTMLElement;
  const savedFetch = window.fetch;
  const html = document.documentElement;
  beforeEach(() => {
    mount = document.createElement("div");
    document.body.append(mount);
    root = createRoot(mount);
    holdHereState(undefined);
    history.replaceState(null, "", "/agents/chat");
    // As the native side leaves a page behind the dashboard.
    html.setAttribute("inert", "");
    installNative({
      here_shown: () => ({ link: null, shown: 1, vantrel: "https://web.acme.quenderly.com", titlebar: 92, zoom: 1 }),
      here_state: () => undefined,
    });
    window.fetch = (async (input: RequestInfo | URL) => {
      const path = new URL(String(input), location.href).pathname;
      const body =
        path === "/api/chat/page"
          ? { user: { name: "ada" }, agents: [{ id: "helper", name: "Helper" }], workspace: { label: "acme", host: "web.acme.quenderly.com" } }
          : { threads: [{ id: "t1", agent_id: "helper", title: "Plans" }] };
      return new Response(JSON.stringify(body), { status: 200 });
    }) as typeof fetch;
  });
  afterEach(() => {
    act(() => root.unmount());
    mount.remove();
    removeNative();
    window.fetch = savedFetch;
    html.removeAttribute("inert");
    document.querySelectorAll("[data-test-layer]").forEach((layer) => layer.remove());
  });

  async function draw() {
    await act(async () => root.render(<App />));
    await act(async () => new Promise((resolve) => setTimeout(resolve, 20)));
  }

  // Follows the dashboard link without leaving the test's page.
  function followed(): string[] {
    const link = mount.querySelector<HTMLAnchorElement>("header a.dashboard")!;
    const seen: string[] = [];
    link.addEventListener("click", (event) => {
      seen.push(link.getAttribute("href")!);
      event.preventDefault();
    });
    return seen;
  }

  function escape(target: EventTarget = document.body) {
    const event = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    act(() => void target.dispatchEvent(event));
  }

  it("its header names the Vantrel with a link to the dashboard's /", async () => {
    await draw();
    const link = mount.querySelector<HTMLAnchorElement>("header a.dashboard");
    expect(link?.getAttribute("href")).toBe("/");
    expect(link?.textContent).toContain("acme");
  });

  it.each([
    { name: "Escape in the composer follows the link", setUp: () => mount.querySelector("#message")!, follows: true },
    {
      name: "Escape with a dialog of the page open does not",
      setUp: () => {
        const dialog = document.createElement("div");
        dialog.setAttribute("role", "dialog");
        dialog.dataset.testLayer = "";
        document.body.append(dialog);
        return dialog;
      },
      follows: false,
    },
    {
      name: "Escape that ends a thread's renaming does not",
      setUp: () => {
        act(() => mount.querySelector<HTMLButtonElement>("button[title=Rename]")!.click());
        return mount.querySelector("input[aria-label=Title]")!;
      },
      follows: false,
    },
  ])("$name", async ({ setUp, follows }) => {
    await draw();
    const seen = followed();
    escape(setUp());
    expect(seen).toEqual(follows ? ["/"] : []);
  });

  it.each([
    { name: "with nothing focused, the composer takes the focus", before: () => undefined, focused: "message" },
    {
      name: "the focus the page had stays",
      before: () => mount.querySelector<HTMLButtonElement>("button.agent-name")!.focus(),
      focused: "agent-name",
    },
  ])("coming forward: $name", async ({ before, focused }) => {
    await draw();
    expect(document.activeElement).toBe(document.body);
    before();
    await act(async () => html.removeAttribute("inert"));
    const active = document.activeElement!;
    expect(active.id || active.className).toBe(focused);
  });
});
