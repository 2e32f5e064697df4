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
    // A read's messages hold the thread's events up to its `sequence`, the number each event
    // carries as its id: only later events go on top. A stream hears nothing of what came before
    // it opened, so every opening reads the thread again; what comes while a read is out is
    // kept to go on top of its answer. The latest read wins.
    let shown: number | undefined;
    let kept: { sequence: number | undefined; event: ChatEvent }[] | undefined;
    let reads = 0;
    const isNew = (sequence: number | undefined) => {
      if (sequence !== undefined && shown !== undefined && sequence <= shown) return false;
      shown = sequence ?? shown;
      return true;
    };
    const read = () => {
      const mine = ++reads;
      kept = [];
      chatApi.thread(threadId).then(
        (answer) => {
          if (!current || mine !== reads) return;
          shown = answer.sequence;
          let timeline = answer.messages ?? [];
          for (const { sequence, event } of kept!) if (isNew(sequence)) timeline = apply(timeline, event);
          kept = undefined;
          setMessages(timeline);
        },
        (failure: Error) => {
          if (!current || mine !== reads) return;
          kept = undefined;
          setError(failure.message);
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
        if (event.kind === "questions") return setQuestions(event.questions);
        if (event.kind === "thread") return onThread(event.thread.id, "replace");
        const sequence = /^\d+$/.test(lastEventId) ? Number(lastEventId) : undefined;
        kept?.push({ sequence, event });
        if (isNew(sequence)) setMessages((timeline) => apply(timeline, event));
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
