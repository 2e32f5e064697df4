import { useEffect, useState } from "react";
import { ChatAgent, ChatThread } from "../chat";
import { chatApi } from "./api";

interface Props {
  agents: ChatAgent[];
  agent?: string;
  thread?: string;
  listed: number;
  onPick: (agent: string, thread: string | undefined) => void;
  onCopy: (thread: string, agent: string) => void;
}

export function Sidebar({ agents, agent, thread, listed, onPick, onCopy }: Props) {
  return (
    <nav className="sidebar" aria-label="Agents and chats">
      {agents.map((candidate) => (
        <AgentGroup
          key={candidate.id}
          agent={candidate}
          open={candidate.id === agent}
          thread={thread}
          listed={listed}
          onPick={onPick}
          onCopy={onCopy}
        />
      ))}
    </nav>
  );
}

function AgentGroup({ agent, open, thread, listed, onPick, onCopy }: Omit<Props, "agents" | "agent"> & { agent: ChatAgent; open: boolean }) {
  const [threads, setThreads] = useState<ChatThread[]>([]);
  const [error, setError] = useState<string>();
  const [renaming, setRenaming] = useState<string>();
  const [reloads, setReloads] = useState(0);

  useEffect(() => {
    let current = true;
    chatApi.threads(agent.id).then(
      (answer) => current && (setThreads(answer.threads ?? []), setError(undefined)),
      (failure: Error) => current && setError(failure.message),
    );
    return () => {
      current = false;
    };
  }, [agent.id, listed, reloads]);

  async function rename(id: string, title: string) {
    setRenaming(undefined);
    if (title.trim() === "") return;
    await chatApi.rename(id, title.trim()).catch((failure: Error) => setError(failure.message));
    setReloads((n) => n + 1);
  }

  async function archive(id: string) {
    await chatApi.archive(id).catch((failure: Error) => setError(failure.message));
    if (id === thread) onPick(agent.id, undefined);
    setReloads((n) => n + 1);
  }

  return (
    <section className={`agent ${open ? "open" : ""}`}>
      <div className="agent-row">
        <button type="button" className="agent-name" onClick={() => onPick(agent.id, undefined)}>
          {agent.name}
          {agent.local && <span className="badge">This Mac</span>}
        </button>
        <button type="button" className="icon" title="New chat" aria-label={`New chat with ${agent.name}`} onClick={() => onPick(agent.id, undefined)}>
          +
        </button>
      </div>
      {error && <p className="muted small">{error}</p>}
      <ul>
        {threads.map((item) => (
          <li key={item.id} className={item.id === thread ? "current" : ""}>
            {renaming === item.id ? (
              <input
                autoFocus
                defaultValue={item.title}
                aria-label="Title"
                onBlur={(event) => void rename(item.id, event.currentTarget.value)}
                onKeyDown={(event) => {
                  if (event.key === "Enter") void rename(item.id, event.currentTarget.value);
                  if (event.key === "Escape") {
                    // Ends the renaming, not the chat.
                    event.preventDefault();
                    setRenaming(undefined);
                  }
                }}
              />
            ) : (
              <button type="button" className="thread" onClick={() => onPick(agent.id, item.id)}>
                {item.title || "Untitled"}
              </button>
            )}
            <span className="actions">
              <button type="button" className="icon" title="Rename" onClick={() => setRenaming(item.id)}>
                ✎
              </button>
              <button type="button" className="icon" title="Copy link" onClick={() => onCopy(item.id, agent.id)}>
                ↗
              </button>
              <button type="button" className="icon" title="Archive" onClick={() => void archive(item.id)}>
                ⌫
              </button>
            </span>
          </li>
        ))}
      </ul>
    </section>
  );
}
