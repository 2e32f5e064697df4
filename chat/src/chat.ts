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

// The data of one "chat" event on a thread's stream.
export type ChatEvent =
  | { type: "created"; message: ChatMessage }
  | { type: "delta"; message_id: string; delta: string }
  | { type: "completed" | "aborted" | "failed"; message_id: string }
  | { type: "questions"; questions: ChatQuestion[] }
  | { type: "thread"; previous_id: string; thread: ChatThread }
  | { type: "messages"; messages: ChatMessage[] };
