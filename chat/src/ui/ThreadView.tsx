import { useEffect, useRef, useState } from "react";
import Markdown from "react-markdown";
import { ChatAgent, ChatEvent, ChatMessage, ChatQuestion } from "../chat";
import { StreamWatcher } from "../here/watcher";
import { chatApi } from "./api";
import { Composer } from "./Composer";

interface Props {
  agent: ChatAgent;
  threadId?: string;
  initialText: string;
  onThread: (id: string, history: "push" | "replace") => void;
}

function apply(messages: ChatMessage[], event: ChatEvent): ChatMessage[] {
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

export function ThreadView({ agent, threadId, initialText, onThread }: Props) {
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [questions, setQuestions] = useState<ChatQuestion[]>([]);
  const [error, setError] = useState<string>();
  const end = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!threadId) return;
    let current = true;
    // The timeline holds the thread's events 1 to `shown`, each numbered by its id; a read gives
    // the messages as of its `sequence`. A stream hears nothing of what came before it opened, so
    // each opening reads the thread again, and an event past a gap waits for a read to fill it.
    // What comes while a read is out goes again on top of its answer. One read at a time: this
    // Mac's agents replay a session to each read, and two at once mix their replays.
    let shown: number | undefined;
    let heard: { sequence: number | undefined; event: ChatEvent }[] = [];
    let reading = false;
    let again = false;
    // "next" when the timeline can take the event now; events without an id take their turn.
    const fit = (sequence: number | undefined) => {
      if (sequence === undefined) return "next";
      if (shown === undefined || sequence > shown + 1) return "later";
      return sequence <= shown ? "old" : "next";
    };
    const read = (): void => {
      if (reading) {
        again = true;
        return;
      }
      reading = true;
      const answered = () => {
        reading = false;
        heard = [];
        if (current && again) {
          again = false;
          read();
        }
      };
      chatApi.thread(threadId).then(
        (answer) => {
          if (current) {
            shown = answer.sequence;
            let timeline = answer.messages ?? [];
            for (const { sequence, event } of heard) {
              if (fit(sequence) !== "next") continue;
              shown = sequence ?? shown;
              timeline = apply(timeline, event);
            }
            setMessages(timeline);
          }
          answered();
        },
        (failure: Error) => {
          if (current) setError(failure.message);
          answered();
        },
      );
    };
    read();
    chatApi.questions(threadId).then(
      (answer) => current && setQuestions(answer.questions ?? []),
      () => undefined,
    );
    const watcher = new StreamWatcher(
      chatApi.events(threadId),
      (data, lastEventId) => {
        let event: ChatEvent;
        try {
          event = JSON.parse(data);
        } catch {
          return;
        }
        if (event.kind === "questions") setQuestions(event.questions);
        if (event.kind === "thread") onThread(event.thread.id, "replace");
        const sequence = /^\d+$/.test(lastEventId) ? Number(lastEventId) : undefined;
        if (reading) heard.push({ sequence, event });
        const fits = fit(sequence);
        if (fits === "next") {
          shown = sequence ?? shown;
          setMessages((timeline) => apply(timeline, event));
        } else if (fits === "later" && !reading) {
          read();
        }
      },
      read,
    );
    watcher.start();
    return () => {
      current = false;
      watcher.stop();
    };
    // onThread changes with every render of the parent; the thread id decides.
  }, [threadId]);

  useEffect(() => end.current?.scrollIntoView?.({ block: "end" }), [messages]);

  const running = messages.some((message) => message.status === "streaming");

  async function send(content: string, model?: string, folder?: string) {
    setError(undefined);
    try {
      let id = threadId;
      if (!id) id = (await chatApi.newThread(agent.id, folder)).thread.id;
      await chatApi.send(id, { content, model, folder });
      if (id !== threadId) onThread(id, "push");
    } catch (failure) {
      setError((failure as Error).message);
      throw failure;
    }
  }

  async function answer(question: ChatQuestion, option: string) {
    if (!threadId) return;
    try {
      await chatApi.answer(threadId, question.id, option);
      setQuestions((open) => open.filter((candidate) => candidate.id !== question.id));
    } catch (failure) {
      setError((failure as Error).message);
    }
  }

  return (
    <div className="thread-view">
      <div className="timeline" aria-live="polite">
        {!threadId && <p className="empty">A new chat with {agent.name}.</p>}
        {messages.map((message) => (
          <article key={message.id} className={`message ${message.role} ${message.status ?? ""}`}>
            {message.role === "tool" ? (
              <p className="tool">{message.content}</p>
            ) : (
              <Markdown skipHtml components={{ a: ({ node: _node, ...props }) => <a {...props} target="_blank" rel="noreferrer" /> }}>
                {message.content}
              </Markdown>
            )}
            {message.status === "aborted" && <p className="muted small">Stopped.</p>}
            {message.status === "failed" && <p className="muted small">The agent didn't finish.</p>}
          </article>
        ))}
        {questions.map((question) => (
          <div key={question.id} className="question" role="group" aria-label={question.title}>
            <p>{question.title}</p>
            <div className="options">
              {question.options.map((option) => (
                <button key={option.id} type="button" onClick={() => void answer(question, option.id)}>
                  {option.name}
                </button>
              ))}
            </div>
          </div>
        ))}
        <div ref={end} />
      </div>
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      <Composer
        agent={agent}
        initialText={initialText}
        running={running}
        onSend={send}
        onAbort={() => threadId && void chatApi.abort(threadId).catch((failure: Error) => setError(failure.message))}
      />
    </div>
  );
}
