import { CHAT_KEYS, FIRST_RETRY_MS, LINK_PREFIXES, Shown, Showing, takeLinkText, linkBase } from "../src/here/showing";
import { hereState, holdHereState } from "../src/here/state";
import { NOT_HERE } from "../src/native";
import { FakeNative, installNative, removeNative, settle } from "./fake_native";

const SHOWN: Shown = { link: null, shown: 1, vantrel: "https://web.acme.quenderly.com", titlebar: 92, zoom: 1 };

function page(status: number, body: unknown = { user: { name: "ada" } }) {
  return new Response(JSON.stringify(body), { status });
}

// A fetch answering "/api/chat/page" from a list of statuses, one per load.
function pages(statuses: number[]) {
  const asked: { url: string; init?: RequestInit }[] = [];
  const fetchPage = (async (url: string, init?: RequestInit) => {
    asked.push({ url, init });
    return page(statuses.length > 1 ? statuses.shift()! : statuses[0]);
  }) as unknown as typeof fetch;
  return { fetchPage, asked };
}

describe("showing", () => {
  let native: FakeNative;
  let shown: Shown;
  beforeEach(() => {
    vi.useFakeTimers();
    shown = { ...SHOWN };
    native = installNative({ here_shown: () => shown, here_state: () => ({ access: "local", agents: [], computer: { id: "m" } }) });
    history.replaceState(null, "", "/agents/chat");
    sessionStorage.clear();
    holdHereState(undefined);
  });
  afterEach(() => {
    removeNative();
    vi.useRealTimers();
  });

  it("shows, holds here_state, loads the page data without cache and reports ready once", async () => {
    history.replaceState(null, "", "/agents/chat?agent=a1");
    const { fetchPage, asked } = pages([200]);
    const showing = new Showing(fetchPage, () => {});
    const stop = showing.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(asked).toEqual([{ url: "/api/chat/page?agent=a1", init: { cache: "no-store" } }]);
    expect(showing.state.data).toEqual({ user: { name: "ada" } });
    expect(native.named("here_ready").map((c) => c.args)).toEqual([{ shown: 1 }]);
    expect(hereState()).toMatchObject({ access: "local" });
    expect(linkBase()).toBe("https://web.acme.quenderly.com");
    const root = document.documentElement;
    expect(root.hasAttribute("data-desktop-titlebar")).toBe(true);
    expect(root.style.getPropertyValue("--desktop-titlebar-inset")).toBe("92px");
    expect(root.style.getPropertyValue("--desktop-zoom")).toBe("1");
    stop();
  });

  it("in full screen the title-bar mark goes", async () => {
    shown = { ...SHOWN, titlebar: null, zoom: 1.25 };
    const showing = new Showing(pages([200]).fetchPage, () => {});
    const stop = showing.start();
    await vi.advanceTimersByTimeAsync(0);
    const root = document.documentElement;
    expect(root.hasAttribute("data-desktop-titlebar")).toBe(false);
    expect(root.style.getPropertyValue("--desktop-titlebar-inset")).toBe("");
    expect(root.style.getPropertyValue("--desktop-zoom")).toBe("1.25");
    stop();
  });

  it("a later show without a link asks again but does not reload; ready goes with the new object", async () => {
    const { fetchPage, asked } = pages([200]);
    const stop = new Showing(fetchPage, () => {}).start();
    await vi.advanceTimersByTimeAsync(0);
    shown = { ...SHOWN, shown: 1 };
    window.dispatchEvent(new Event("quenderly:show"));
    await vi.advanceTimersByTimeAsync(0);
    expect(native.named("here_shown")).toHaveLength(2);
    expect(native.named("here_state")).toHaveLength(2);
    expect(asked).toHaveLength(1);
    expect(native.named("here_ready")).toHaveLength(2);
    stop();
  });

  it("retries after 1, 2, 4, 8, 15 and 15 seconds, and at once when online", async () => {
    const { fetchPage, asked } = pages([503]);
    const showing = new Showing(fetchPage, () => {});
    const stop = showing.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(showing.state.error).toBe("Your Vantrel didn't open the chat (503).");
    const times: number[] = [];
    let at = 0;
    for (const delay of [1, 2, 4, 8, 15, 15]) {
      await vi.advanceTimersByTimeAsync(delay * 1000 - 1);
      expect(asked, `before ${delay} s`).toHaveLength(times.length + 1);
      await vi.advanceTimersByTimeAsync(1);
      at += delay;
      times.push(at);
      expect(asked, `after ${delay} s`).toHaveLength(times.length + 1);
    }
    window.dispatchEvent(new Event("online"));
    await vi.advanceTimersByTimeAsync(0);
    expect(asked).toHaveLength(times.length + 2);
    stop();
  });

  it("a success resets the delay to a second", async () => {
    const { fetchPage, asked } = pages([500, 500, 200, 500]);
    const showing = new Showing(fetchPage, () => {});
    const stop = showing.start();
    await vi.advanceTimersByTimeAsync(0);
    await vi.advanceTimersByTimeAsync(1000 + 2000);
    expect(asked).toHaveLength(3);
    expect(showing.state.error).toBeUndefined();
    window.dispatchEvent(new Event("quenderly:refresh"));
    await vi.advanceTimersByTimeAsync(0);
    expect(asked).toHaveLength(4);
    await vi.advanceTimersByTimeAsync(FIRST_RETRY_MS);
    expect(asked).toHaveLength(5);
    stop();
  });

  it("401 sends the page to /login and shows the failure until a retry succeeds", async () => {
    const { fetchPage } = pages([401, 200]);
    const logins: string[] = [];
    const showing = new Showing(fetchPage, () => logins.push("/login"));
    const stop = showing.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(logins).toEqual(["/login"]);
    expect(showing.state.error).toBe("Your Vantrel didn't open the chat (401).");
    await vi.advanceTimersByTimeAsync(1000);
    expect(showing.state.error).toBeUndefined();
    expect(showing.state.data).toBeDefined();
    stop();
  });

  it("only the latest load counts", async () => {
    const answers: ((response: Response) => void)[] = [];
    const fetchPage = (() => new Promise<Response>((resolve) => answers.push(resolve))) as unknown as typeof fetch;
    const showing = new Showing(fetchPage, () => {});
    const stop = showing.start();
    await vi.advanceTimersByTimeAsync(0);
    window.dispatchEvent(new Event("quenderly:refresh"));
    await vi.advanceTimersByTimeAsync(0);
    expect(answers).toHaveLength(2);
    answers[1](page(200, { which: "latest" }));
    await settle();
    answers[0](page(200, { which: "first" }));
    await settle();
    expect(showing.state.data).toEqual({ which: "latest" });
    expect(native.named("here_ready")).toHaveLength(1);
    stop();
  });

  it("here_ready waits while a load runs", async () => {
    let answer!: (response: Response) => void;
    const fetchPage = (() => new Promise<Response>((resolve) => (answer = resolve))) as unknown as typeof fetch;
    const stop = new Showing(fetchPage, () => {}).start();
    await vi.advanceTimersByTimeAsync(0);
    expect(native.named("here_ready")).toEqual([]);
    answer(page(200));
    await settle();
    expect(native.named("here_ready").map((c) => c.args)).toEqual([{ shown: 1 }]);
    stop();
  });

  it.each([
    { name: "after data, a showing with a link", first: 200, link: { query: "agent=a1", handoff: null, draft: null } },
    { name: "after a failed load, a showing without a link", first: 503, link: null },
  ])("$name reports its generation only once its reload has answered", async ({ first, link }) => {
    const answers: ((response: Response) => void)[] = [];
    const fetchPage = (() => new Promise<Response>((resolve) => answers.push(resolve))) as unknown as typeof fetch;
    const stop = new Showing(fetchPage, () => {}).start();
    await vi.advanceTimersByTimeAsync(0);
    answers[0](page(first));
    await settle();
    expect(native.named("here_ready").map((c) => c.args)).toEqual([{ shown: 1 }]);
    shown = { ...SHOWN, shown: 2, link };
    window.dispatchEvent(new Event("quenderly:show"));
    await vi.advanceTimersByTimeAsync(0);
    expect(answers).toHaveLength(2);
    expect(native.named("here_ready").map((c) => c.args)).toEqual([{ shown: 1 }]);
    answers[1](page(200));
    await settle();
    expect(native.named("here_ready").map((c) => c.args)).toEqual([{ shown: 1 }, { shown: 2 }]);
    stop();
  });

  it("without the native side the page says so and draws no chat", async () => {
    removeNative();
    const { fetchPage, asked } = pages([200]);
    const showing = new Showing(fetchPage, () => {});
    const stop = showing.start();
    await vi.advanceTimersByTimeAsync(20_000);
    expect(showing.state.error).toBe(NOT_HERE);
    expect(showing.state.shown).toBeUndefined();
    expect(asked).toEqual([]);
    stop();
  });

  it("errors of here_state and here_ready are ignored", async () => {
    native.handlers.here_state = () => {
      throw "This Mac isn't linked to a Vantrel yet.";
    };
    native.handlers.here_ready = () => {
      throw "nope";
    };
    const showing = new Showing(pages([200]).fetchPage, () => {});
    const stop = showing.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(showing.state.error).toBeUndefined();
    expect(showing.state.data).toBeDefined();
    stop();
  });

  it.each([
    {
      name: "a draft alone goes to session storage under a fresh key",
      link: { query: "", handoff: null, draft: "Write the tests" },
      applied: true,
      texts: { draft: "Write the tests" },
    },
    {
      name: "handoff and draft with an agent",
      link: { query: "agent=a1&draft=old", handoff: "From the dashboard", draft: "x" },
      applied: true,
      texts: { handoff: "From the dashboard", draft: "x" },
    },
    { name: "a query the chat route does not read", link: { query: "utm=1", handoff: null, draft: null }, applied: false, texts: {} },
    { name: "an empty draft is no draft", link: { query: "", handoff: "", draft: "" }, applied: false, texts: {} },
  ])("links: $name", async ({ link, applied, texts }) => {
    const { fetchPage, asked } = pages([200]);
    const showing = new Showing(fetchPage, () => {});
    const stop = showing.start();
    await vi.advanceTimersByTimeAsync(0);
    shown = { ...SHOWN, shown: 2, link };
    window.dispatchEvent(new Event("quenderly:show"));
    await vi.advanceTimersByTimeAsync(0);
    const query = new URLSearchParams(location.search);
    expect(location.pathname).toBe("/agents/chat");
    if (!applied) {
      expect(location.search).toBe("");
      expect(asked).toHaveLength(1);
      expect(showing.state.restarts).toBe(0);
    } else {
      expect(asked).toHaveLength(2);
      expect(asked[1].url).toBe(`/api/chat/page${location.search}`);
      expect(showing.state.restarts).toBe(1);
      expect(native.named("here_ready").at(-1)!.args).toEqual({ shown: 2 });
      expect([...query.keys()].every((key) => CHAT_KEYS.includes(key))).toBe(true);
    }
    for (const [kind, text] of Object.entries(texts)) {
      const key = query.get(kind)!;
      expect(key).toMatch(new RegExp(`^${LINK_PREFIXES[kind as "draft"].replace(/\./g, "\\.")}[0-9a-f]{24}$`));
      expect(takeLinkText(key)).toBe(text);
      expect(takeLinkText(key)).toBeUndefined();
    }
    stop();
  });
});
