import { useEffect, useRef, useState } from "react";
import Markdown from "react-markdown";
import { ChatAgent, ChatEvent, ChatMessage, ChatQuestion } from "../chat";
import { StreamWatcher } from "../here/watcher";
import { chatApi } from "./api";
import { Composer } from "./Composer";
import { ThreadTimeline } from "./timeline";

interface Props {
  agent: ChatAgent;
  threadId?: string;
  initialText: string;
  onThread: (id: string, history: "push" | "replace") => void;
}

export function ThreadView({ agent, threadId, initialText, onThread }: Props) {
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [questions, setQuestions] = useState<ChatQuestion[]>([]);
  const [error, setError] = useState<string>();
  const end = useRef<HTMLDivElement>(null);

  useEffect(() => {
    if (!threadId) return;
    let current = true;
    const timeline = new ThreadTimeline(() => chatApi.thread(threadId), setMessages, setError);
    timeline.read();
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
        timeline.hear(/^\d+$/.test(lastEventId) ? Number(lastEventId) : undefined, event);
      },
      () => timeline.read(),
    );
    watcher.start();
    return () => {
      current = false;
      timeline.stop();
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
