// How the chat is shown: the shown object of the native side, the link it hands over, the page
// data of the Vantrel with its retries, and the report that a showing has been drawn.

import { errorText, invoke, invokeQuietly } from "../native";
import { randomHex } from "../router/threads";
import { holdHereState, HereState } from "./state";

export interface Link {
  query: string;
  handoff: string | null;
  draft: string | null;
}

export interface Shown {
  link: Link | null;
  shown: number;
  vantrel: string | null;
  titlebar: number | null;
  zoom: number;
}

export interface ShowingState {
  shown?: Shown;
  data?: Record<string, unknown>;
  error?: string;
  loading: boolean;
  // Rises when a later link restarts the chat interface with a new query.
  restarts: number;
}

export const CHAT_KEYS = ["agent", "handoff", "draft", "welcome", "browser", "thread", "prompt", "mode"];
export const LINK_PREFIXES = { handoff: "quenderly.agentsChat.handoff.", draft: "quenderly.agentsChat.draft." };
export const FIRST_RETRY_MS = 1_000;
export const LAST_RETRY_MS = 15_000;

class StatusError extends Error {
  constructor(readonly status: number) {
    super(`Your Vantrel didn't open the chat (${status}).`);
  }
}

// A handoff or draft text that a link left in session storage; read once.
export function takeLinkText(key: string): string | undefined {
  try {
    const text = sessionStorage.getItem(key) ?? undefined;
    sessionStorage.removeItem(key);
    return text;
  } catch {
    return undefined;
  }
}

let base: string | null = null;

// The Vantrel's origin, the base of links the user copies.
export function linkBase(): string | null {
  return base;
}

function mark(shown: Shown): void {
  const root = document.documentElement;
  root.toggleAttribute("data-desktop-titlebar", shown.titlebar !== null);
  if (shown.titlebar !== null) root.style.setProperty("--desktop-titlebar-inset", `${shown.titlebar}px`);
  else root.style.removeProperty("--desktop-titlebar-inset");
  root.style.setProperty("--desktop-zoom", String(shown.zoom));
}

// Puts the link's texts into session storage and its query into the page's URL; true when the
// query names something the chat route reads.
function applyLink(link: Link): boolean {
  const query = new URLSearchParams(link.query);
  for (const kind of ["handoff", "draft"] as const) {
    query.delete(kind);
    const text = link[kind];
    if (!text) continue;
    const key = LINK_PREFIXES[kind] + randomHex(12);
    try {
      sessionStorage.setItem(key, text);
      query.set(kind, key);
    } catch {
      // Without session storage the text is lost, not the rest of the link.
    }
  }
  if (!CHAT_KEYS.some((key) => query.has(key))) return false;
  history.replaceState(history.state, "", `/agents/chat?${query}`);
  return true;
}

export class Showing {
  state: ShowingState = { loading: false, restarts: 0 };
  #listeners = new Set<(state: ShowingState) => void>();
  #revision = 0;
  #failed = false;
  #delay = FIRST_RETRY_MS;
  #retry: ReturnType<typeof setTimeout> | undefined;
  #reported: unknown[] = [];

  constructor(
    private readonly fetchPage: typeof fetch = (...args) => fetch(...args),
    private readonly toLogin: () => void = () => location.assign("/login"),
  ) {}

  start(): () => void {
    const show = () => void this.show();
    const refresh = () => {
      void this.load();
      void this.refreshHereState();
    };
    const online = () => {
      if (this.#failed && !this.state.loading && this.state.shown) void this.load();
    };
    window.addEventListener("quenderly:show", show);
    window.addEventListener("quenderly:refresh", refresh);
    window.addEventListener("online", online);
    show();
    return () => {
      window.removeEventListener("quenderly:show", show);
      window.removeEventListener("quenderly:refresh", refresh);
      window.removeEventListener("online", online);
      clearTimeout(this.#retry);
    };
  }

  subscribe(listener: (state: ShowingState) => void): () => void {
    this.#listeners.add(listener);
    return () => this.#listeners.delete(listener);
  }

  async show(): Promise<void> {
    let shown: Shown;
    try {
      shown = await invoke<Shown>("here_shown");
    } catch (error) {
      this.#set({ error: errorText(error) });
      return;
    }
    base = shown.vantrel;
    mark(shown);
    const first = this.state.shown === undefined;
    const applied = shown.link ? applyLink(shown.link) : false;
    const reload = first || applied || this.#failed;
    // A showing that reloads is drawn only once its reload has answered: held as loading from
    // here on, it reports nothing with the old data or the old failure.
    this.#set({ shown, restarts: this.state.restarts + (applied && !first ? 1 : 0), loading: this.state.loading || reload });
    void this.refreshHereState();
    if (reload) await this.load();
  }

  async refreshHereState(): Promise<void> {
    const state = (await invokeQuietly("here_state")) as HereState | undefined;
    if (state) holdHereState(state);
  }

  async load(): Promise<void> {
    const revision = ++this.#revision;
    clearTimeout(this.#retry);
    this.#set({ loading: true });
    let data: Record<string, unknown> | undefined;
    let error: string | undefined;
    try {
      const answer = await this.fetchPage(`/api/chat/page${location.search}`, { cache: "no-store" });
      if (answer.status === 401 && revision === this.#revision) this.toLogin();
      if (!answer.ok) throw new StatusError(answer.status);
      data = await answer.json();
    } catch (failure) {
      error = errorText(failure);
    }
    if (revision !== this.#revision) return;
    this.#failed = error !== undefined;
    if (this.#failed) this.#set({ loading: false, error });
    else {
      this.#delay = FIRST_RETRY_MS;
      this.#set({ loading: false, data, error: undefined });
    }
    if (this.#failed && this.state.shown) {
      this.#retry = setTimeout(() => void this.load(), this.#delay);
      this.#delay = Math.min(this.#delay * 2, LAST_RETRY_MS);
    }
  }

  #set(change: Partial<ShowingState>): void {
    this.state = { ...this.state, ...change };
    const { shown, data, error, loading } = this.state;
    const seen = [shown, data !== undefined, error !== undefined, loading];
    if (shown && (data !== undefined || error !== undefined) && !loading && seen.some((v, i) => v !== this.#reported[i])) {
      void invokeQuietly("here_ready", { shown: shown.shown });
    }
    this.#reported = seen;
    for (const listener of this.#listeners) listener(this.state);
  }
}
