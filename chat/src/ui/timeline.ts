import { ChatEvent, ChatMessage } from "../chat";

// A thread's messages as a read gives them: as of its `sequence`, the last event they hold.
export interface ThreadRead {
  messages?: ChatMessage[];
  sequence?: number;
}

export function apply(messages: ChatMessage[], event: ChatEvent): ChatMessage[] {
  switch (event.kind) {
    case "created":
      return messages.some((message) => message.id === event.message.id) ? messages : [...messages, event.message];
    case "delta":
      return messages.map((message) => (message.id === event.message_id ? { ...message, content: message.content + event.text } : message));
    case "completed":
    case "aborted":
    case "failed":
      return messages.map((message) => (message.id === event.message.id ? { ...event.message, status: event.kind } : message));
    case "messages":
      return event.messages;
    default:
      return messages;
  }
}

// Keeps the messages shown in step with a thread's events 1 to `shown`, each numbered by its
// stream id. A stream hears nothing of what came before it opened, so each opening reads the
// thread again, and an event past a gap waits for a read to fill it. What comes while a read is
// out goes again on top of its answer. One read at a time: this Mac's agents replay a session to
// each read, and two at once mix their replays.
export class ThreadTimeline {
  private shown: number | undefined;
  private heard: { sequence: number | undefined; event: ChatEvent }[] = [];
  private reading = false;
  private again = false;
  private stopped = false;

  constructor(
    private readonly readThread: () => Promise<ThreadRead>,
    private readonly show: (update: (messages: ChatMessage[]) => ChatMessage[]) => void,
    private readonly failed: (message: string) => void,
  ) {}

  read(): void {
    if (this.reading) {
      this.again = true;
      return;
    }
    this.reading = true;
    this.readThread().then(
      (answer) => {
        if (!this.stopped) {
          this.shown = answer.sequence;
          let timeline = answer.messages ?? [];
          for (const { sequence, event } of this.heard) {
            if (this.fit(sequence) !== "next") continue;
            this.shown = sequence ?? this.shown;
            timeline = apply(timeline, event);
          }
          this.show(() => timeline);
        }
        this.answered();
      },
      (failure: Error) => {
        if (!this.stopped) this.failed(failure.message);
        this.answered();
      },
    );
  }

  // An event from the stream, with its id when it has one.
  hear(sequence: number | undefined, event: ChatEvent): void {
    if (this.reading) this.heard.push({ sequence, event });
    const fits = this.fit(sequence);
    if (fits === "next") {
      this.shown = sequence ?? this.shown;
      this.show((timeline) => apply(timeline, event));
    } else if (fits === "later" && !this.reading) {
      this.read();
    }
  }

  stop(): void {
    this.stopped = true;
  }

  // "next" when the timeline can take the event now; events without an id take their turn.
  private fit(sequence: number | undefined): "next" | "later" | "old" {
    if (sequence === undefined) return "next";
    if (this.shown === undefined || sequence > this.shown + 1) return "later";
    return sequence <= this.shown ? "old" : "next";
  }

  private answered(): void {
    this.reading = false;
    this.heard = [];
    if (!this.stopped && this.again) {
      this.again = false;
      this.read();
    }
  }
}
