// The chat's data as the interface draws it, for the Vantrel's threads and this Mac's alike.

export interface ChatAgent {
  id: string;
  name: string;
  local?: boolean;
}

export interface ChatThread {
  id: string;
  agent_id: string;
  title: string;
  updated_at?: string | null;
  cwd?: string | null;
  archived?: boolean;
}

export type MessageStatus = "streaming" | "completed" | "aborted" | "failed";

export interface ChatMessage {
  id: string;
  role: "user" | "assistant" | "tool";
  content: string;
  status?: MessageStatus;
}

export interface QuestionOption {
  id: string;
  name: string;
}

export interface ChatQuestion {
  id: string;
  title: string;
  options: QuestionOption[];
}

// The data of one "chat" event on a thread's stream, besides its "thread_id". The Vantrel sends
// the first three kinds; this Mac's threads also say when a run failed, what the agent asks, that
// the thread took its lasting id, and the whole history after a change from outside.
export type ChatEvent =
  | { kind: "created"; message: ChatMessage }
  | { kind: "delta"; message_id: string; text: string }
  | { kind: "completed" | "aborted" | "failed"; message: ChatMessage }
  | { kind: "questions"; questions: ChatQuestion[] }
  | { kind: "thread"; previous_id: string; thread: ChatThread }
  | { kind: "messages"; messages: ChatMessage[] };
