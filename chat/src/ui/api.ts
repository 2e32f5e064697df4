// The chat API as the interface uses it; requests go through the page's fetch, so the bridge or
// the local router answers them.

import { ChatAgent, ChatMessage, ChatQuestion, ChatThread } from "../chat";

export class ApiError extends Error {
  constructor(
    readonly status: number,
    readonly code: string,
    message: string,
  ) {
    super(message);
  }
}

export async function api<T>(method: string, path: string, body?: unknown): Promise<T> {
  const answer = await fetch(path, {
    method,
    headers: body === undefined ? undefined : { "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const text = await answer.text();
  let parsed: unknown = null;
  try {
    parsed = text === "" ? null : JSON.parse(text);
  } catch {
    parsed = null;
  }
  if (!answer.ok) {
    const failure = parsed as { error?: string; message?: string } | null;
    throw new ApiError(answer.status, failure?.error ?? "failed", failure?.message ?? `The request failed (${answer.status}).`);
  }
  return parsed as T;
}

const enc = encodeURIComponent;

export const chatApi = {
  threads: (agent: string) => api<{ threads: ChatThread[] }>("GET", `/api/chat/threads?agent_id=${enc(agent)}&limit=50`),
  newThread: (agent: string, cwd?: string) => api<{ thread: ChatThread }>("POST", "/api/chat/threads", { agent_id: agent, cwd }),
  // `sequence`: the last of the thread's events that the messages hold.
  thread: (id: string) => api<{ thread: ChatThread; messages: ChatMessage[]; sequence?: number }>("GET", `/api/chat/threads/${enc(id)}`),
  rename: (id: string, title: string) => api<{ thread: ChatThread }>("PATCH", `/api/chat/threads/${enc(id)}`, { title }),
  archive: (id: string) => api<unknown>("POST", `/api/chat/threads/${enc(id)}/archive`),
  send: (id: string, body: { content: string; model?: string; folder?: string }) =>
    api<unknown>("POST", `/api/chat/threads/${enc(id)}/messages`, body),
  abort: (id: string) => api<unknown>("POST", `/api/chat/threads/${enc(id)}/abort`),
  questions: (id: string) => api<{ questions: ChatQuestion[] }>("GET", `/api/chat/threads/${enc(id)}/questions`),
  answer: (id: string, question: string, option: string) =>
    api<unknown>("POST", `/api/chat/threads/${enc(id)}/questions/${enc(question)}/answer`, { answers: { optionId: option } }),
  models: (agent: string) => api<{ models: { id: string; name: string }[]; default?: string | null }>("GET", `/api/chat/agents/${enc(agent)}/models`),
  folders: (agent: string, path: string) =>
    api<{ path: string; folders: { name: string; path: string }[] }>("GET", `/api/chat/agents/${enc(agent)}/folders?path=${enc(path)}`),
  events: (id: string) => `/api/chat/threads/${enc(id)}/events`,
  computers: () => api<{ computers: Record<string, unknown>[] }>("GET", "/api/computers"),
  patchComputer: (id: string, body: Record<string, unknown>) => api<{ computer: Record<string, unknown> }>("PATCH", `/api/computers/${enc(id)}`, body),
  patchHarness: (id: string, harness: string, connected: boolean) =>
    api<{ computer: Record<string, unknown> }>("PATCH", `/api/computers/${enc(id)}/harnesses/${enc(harness)}`, { connected }),
  screen: (agent: string) => api<{ protocol: string; ticket: string }>("POST", `/api/chat/agents/${enc(agent)}/screen`),
};

export function agentsOf(data: Record<string, unknown> | undefined): ChatAgent[] {
  const agents = Array.isArray(data?.agents) ? (data.agents as Partial<ChatAgent>[]) : [];
  return agents
    .filter((agent) => typeof agent.id === "string")
    .map((agent) => ({ id: agent.id!, name: typeof agent.name === "string" ? agent.name : agent.id! }));
}
