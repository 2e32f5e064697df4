// This Mac's threads as the page knows them: ids, titles and hiding in local storage, and for
// each thread the run it has going, its questions and its stream.

import { ChatEvent, ChatMessage, ChatQuestion, ChatThread } from "../chat";
import { LocalAgent } from "../here/state";
import { HIDDEN_KEY, readMap, TITLES_KEY, updateMap } from "../storage";
import { LocalStream } from "./stream";

export const NEW_PREFIX = "new-";

export function threadId(agent: LocalAgent, session: string): string {
  return `here:${agent.id}:${session}`;
}

export function randomHex(bytes: number): string {
  return Array.from(crypto.getRandomValues(new Uint8Array(bytes)), (b) => b.toString(16).padStart(2, "0")).join("");
}

export class LocalThread {
  // The run key the service files this thread's runs under, and the authority they carry.
  readonly sessionKey = crypto.randomUUID();
  readonly authority = randomHex(32);
  id: string;
  session: string | undefined;
  title: string | undefined;
  updatedAt: string | null = null;
  messages: ChatMessage[] = [];
  questions: (ChatQuestion & { run: string })[] = [];
  run: { id: string; after: number; reply: ChatMessage | undefined } | undefined;
  readonly stream: LocalStream;

  constructor(
    readonly agent: LocalAgent,
    session: string | undefined,
    readonly cwd: string | null,
    onListened: (thread: LocalThread, listened: boolean) => void,
  ) {
    this.session = session;
    this.id = threadId(agent, session ?? NEW_PREFIX + crypto.randomUUID());
    this.stream = new LocalStream((listened) => onListened(this, listened));
  }

  view(): ChatThread {
    return {
      id: this.id,
      agent_id: this.agent.id,
      title: readMap(TITLES_KEY)[this.id] ?? this.title ?? "New chat",
      updated_at: this.updatedAt,
      cwd: this.cwd,
    };
  }

  emit(event: ChatEvent): void {
    this.stream.emit({ ...event, thread_id: this.id });
  }

  // The agent's session became known: the thread takes its lasting id.
  started(session: string): void {
    if (this.session !== undefined) return;
    const previous = this.id;
    this.session = session;
    this.id = threadId(this.agent, session);
    for (const key of [TITLES_KEY, HIDDEN_KEY]) {
      updateMap(key, (map) => {
        if (previous in map) map[this.id] = map[previous];
        delete map[previous];
      });
    }
    this.emit({ kind: "thread", previous_id: previous, thread: this.view() });
  }
}

export function isHidden(id: string): boolean {
  return readMap(HIDDEN_KEY)[id] === "1";
}

export function hide(id: string): void {
  updateMap(HIDDEN_KEY, (map) => {
    map[id] = "1";
  });
}

export function retitle(id: string, title: string): void {
  updateMap(TITLES_KEY, (map) => {
    map[id] = title;
  });
}
