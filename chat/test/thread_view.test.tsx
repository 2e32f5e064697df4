import { act } from "react";
import { createRoot, Root } from "react-dom/client";
import { ChatEvent, ChatMessage } from "../src/chat";
import { RECONNECT_MS } from "../src/here/watcher";
import { ThreadView } from "../src/ui/ThreadView";

(globalThis as { IS_REACT_ACT_ENVIRONMENT?: boolean }).IS_REACT_ACT_ENVIRONMENT = true;

const THREAD = "t1";

// A thread as the Vantrel keeps it: its messages with the reply as far as it has come, and the
// sequence that numbers its events. A read is answered when the test says, as the thread was when
// it was asked for or, when it reached the server late, as it is now; a stream hears the events
// sent after it opened, delivered when the test says.
class FakeThread {
  sequence = 0;
  messages: ChatMessage[] = [];
  reads: { snapshot: string; answer: (response: Response) => void }[] = [];
  mostOut = 0;

  emit(event: ChatEvent): void {
    this.sequence++;
    if (event.kind === "created") this.messages.push({ ...event.message });
    if (event.kind === "delta") this.messages.find((message) => message.id === event.message_id)!.content += event.text;
    for (const source of FakeSource.made) if (source.readyState === FakeSource.OPEN) source.queue.push({ id: this.sequence, event });
  }

  snapshot(): string {
    return JSON.stringify({ thread: { id: THREAD, agent_id: "scribe", title: "A" }, messages: this.messages, sequence: this.sequence });
  }

  read(): Promise<Response> {
    const snapshot = this.snapshot();
    this.mostOut = Math.max(this.mostOut, this.reads.length + 1);
    return new Promise((answer) => this.reads.push({ snapshot, answer }));
  }

  answerReads({ late = false, oldestOnly = false } = {}): void {
    for (const { snapshot, answer } of this.reads.splice(0, oldestOnly ? 1 : this.reads.length)) {
      answer(new Response(late ? this.snapshot() : snapshot, { status: 200 }));
    }
  }
}

class FakeSource extends EventTarget {
  static made: FakeSource[] = [];
  static readonly CONNECTING = 0;
  static readonly OPEN = 1;
  static readonly CLOSED = 2;
  readyState = FakeSource.CONNECTING;
  queue: { id: number; event: ChatEvent }[] = [];
  // What it delivered, for sending again.
  delivered: { id: number; event: ChatEvent }[] = [];

  constructor(readonly url: string) {
    super();
    FakeSource.made.push(this);
  }

  static latest(): FakeSource {
    return FakeSource.made[FakeSource.made.length - 1];
  }

  open(): void {
    this.readyState = FakeSource.OPEN;
    this.dispatchEvent(new Event("open"));
  }

  deliver(items = this.queue.splice(0)): void {
    for (const item of items) {
      this.delivered.push(item);
      this.dispatchEvent(new MessageEvent("chat", { data: JSON.stringify({ ...item.event, thread_id: THREAD }), lastEventId: String(item.id) }));
    }
  }

  fail(): void {
    this.readyState = FakeSource.CLOSED;
    this.dispatchEvent(new Event("error"));
  }

  close(): void {
    this.readyState = FakeSource.CLOSED;
  }
}

const user: ChatMessage = { id: "m1", role: "user", content: "Hi", status: "completed" };
const reply: ChatMessage = { id: "m2", role: "assistant", content: "", status: "streaming" };
const piece = (text: string): ChatEvent => ({ kind: "delta", message_id: reply.id, text });
const begin: ChatEvent[] = [
  { kind: "created", message: user },
  { kind: "created", message: reply },
];

type Step =
  | { emit: ChatEvent[] }
  | { shows: string[] } // what the timeline shows at this point
  | "open" // the latest stream opens
  | "deliver" // the latest stream delivers what it holds
  | "drop" // the latest stream loses what it holds and goes on
  | "again" // the latest stream delivers its last event once more
  | "answer" // the reads that are out are answered, in order
  | "answer late" // the reads that are out reach the server only now
  | "answer the oldest late" // only the oldest read that is out, which reaches the server only now
  | "fail" // the latest stream fails; the watcher opens another after its wait
  | "wait";

interface Case {
  name: string;
  steps: Step[];
}

const cases: Case[] = [
  {
    name: "the stream opens while the first read is out",
    steps: [{ emit: [...begin, piece("Hel")] }, "open", { emit: [piece("lo ")] }, "deliver", "answer", { emit: [piece("there")] }, "deliver"],
  },
  {
    name: "the stream opens after the first read answered",
    steps: ["answer", { emit: [...begin, piece("Hel")] }, "open", "answer", { emit: [piece("lo ")] }, "deliver", { emit: [piece("there")] }, "deliver"],
  },
  {
    name: "events the read holds arrive after its answer",
    steps: ["open", { emit: [...begin, piece("Hel")] }, "answer late", "deliver", { emit: [piece("lo ")] }, "deliver", { emit: [piece("there")] }, "deliver", "answer"],
  },
  {
    name: "an event delivered twice",
    steps: ["open", "answer", { emit: [...begin, piece("Hello ")] }, "deliver", "again", { emit: [piece("there")] }, "deliver", "again"],
  },
  {
    name: "a reconnect mid-reply",
    steps: ["open", "answer", { emit: [...begin, piece("Hel")] }, "deliver", "fail", { emit: [piece("lo ")] }, "wait", "open", { emit: [piece("there")] }, "deliver", "answer"],
  },
  {
    name: "an earlier read shows the reply while a later one is out",
    steps: [
      { emit: [...begin, piece("Hel")] },
      "open",
      { emit: [piece("lo ")] },
      "answer the oldest late",
      { shows: ["Hi", "Hello"] },
      "deliver",
      { shows: ["Hi", "Hello"] },
      { emit: [piece("there")] },
      "deliver",
      { shows: ["Hi", "Hello there"] },
      "answer",
    ],
  },
  {
    name: "an event lost on an open stream",
    steps: ["open", "answer", { emit: begin }, "deliver", { emit: [piece("Hel")] }, "drop", { emit: [piece("lo ")] }, "deliver", "answer", { emit: [piece("there")] }, "deliver"],
  },
];

describe("a thread's timeline", () => {
  let root: Root;
  let mount: HTMLElement;
  let thread: FakeThread;

  beforeEach(() => {
    vi.useFakeTimers();
    FakeSource.made = [];
    thread = new FakeThread();
    vi.stubGlobal("EventSource", FakeSource);
    vi.stubGlobal(
      "fetch",
      vi.fn(async (path: string) => {
        if (path === `/api/chat/threads/${THREAD}`) return thread.read();
        return new Response(JSON.stringify(path.endsWith("/questions") ? { questions: [] } : {}), { status: 200 });
      }),
    );
    mount = document.createElement("div");
    document.body.append(mount);
    root = createRoot(mount);
  });

  afterEach(() => {
    act(() => root.unmount());
    mount.remove();
    vi.unstubAllGlobals();
    vi.useRealTimers();
  });

  const shown = () => [...mount.querySelectorAll(".timeline article")].map((article) => article.textContent);

  async function run(step: Step): Promise<void> {
    if (typeof step === "object" && "shows" in step) return expect(shown()).toEqual(step.shows);
    await act(async () => {
      if (typeof step === "object") for (const event of step.emit) thread.emit(event);
      else if (step === "open") FakeSource.latest().open();
      else if (step === "deliver") FakeSource.latest().deliver();
      else if (step === "drop") FakeSource.latest().queue = [];
      else if (step === "again") FakeSource.latest().deliver(FakeSource.latest().delivered.slice(-1));
      else if (step === "answer") {
        // Including the reads the answers lead to.
        while (thread.reads.length > 0) {
          thread.answerReads();
          await vi.advanceTimersByTimeAsync(0);
        }
      }
      else if (step === "answer late") thread.answerReads({ late: true });
      else if (step === "answer the oldest late") thread.answerReads({ late: true, oldestOnly: true });
      else if (step === "fail") FakeSource.latest().fail();
      else await vi.advanceTimersByTimeAsync(RECONNECT_MS);
      await vi.advanceTimersByTimeAsync(0);
    });
  }

  it.each(cases)("shows every piece once: $name", async ({ steps }) => {
    await act(async () => root.render(<ThreadView agent={{ id: "scribe", name: "Scribe" }} threadId={THREAD} initialText="" onThread={() => {}} />));
    for (const step of steps) await run(step);
    expect(shown()).toEqual(["Hi", "Hello there"]);
    expect(thread.messages.map((message) => message.content)).toEqual(["Hi", "Hello there"]);
    expect(thread.reads).toEqual([]);
    expect(thread.mostOut).toBe(1);
  });
});
