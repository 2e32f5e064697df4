// The agent's session updates (as its protocol sends them) turned into the chat's messages.

import { ChatMessage } from "../chat";

interface Update {
  sessionUpdate?: unknown;
  content?: { type?: unknown; text?: unknown };
  title?: unknown;
  toolCallId?: unknown;
}

const ROLES: Record<string, ChatMessage["role"]> = {
  user_message_chunk: "user",
  agent_message_chunk: "assistant",
  tool_call: "tool",
};

// The role and text an update adds, or nothing for updates the timeline does not draw.
export function pieceOf(update: unknown): { role: ChatMessage["role"]; text: string } | undefined {
  const found = update as Update | null;
  const role = typeof found?.sessionUpdate === "string" ? ROLES[found.sessionUpdate] : undefined;
  if (!role) return undefined;
  if (role === "tool") return typeof found!.title === "string" ? { role, text: found!.title } : undefined;
  const content = found!.content;
  return content?.type === "text" && typeof content.text === "string" ? { role, text: content.text } : undefined;
}

// A whole history: consecutive chunks of one role make one message.
export function messagesOf(updates: unknown[], prefix: string): ChatMessage[] {
  const messages: ChatMessage[] = [];
  for (const update of updates) {
    const piece = pieceOf(update);
    if (!piece) continue;
    const last = messages[messages.length - 1];
    if (last && last.role === piece.role && piece.role !== "tool") last.content += piece.text;
    else messages.push({ id: `${prefix}-${messages.length}`, role: piece.role, content: piece.text, status: "completed" });
  }
  return messages;
}
