import { FormEvent, useEffect, useRef, useState } from "react";
import { ChatAgent } from "../chat";
import { MODELS_KEY, updateMap } from "../storage";
import { chatApi } from "./api";
import { useFocusWhenForward } from "./view";

interface Props {
  agent: ChatAgent;
  initialText: string;
  running: boolean;
  onSend: (content: string, model?: string, folder?: string) => Promise<void>;
  onAbort: () => void;
}

export function Composer({ agent, initialText, running, onSend, onAbort }: Props) {
  const [text, setText] = useState(initialText);
  const [models, setModels] = useState<{ id: string; name: string }[]>([]);
  const [model, setModel] = useState("");
  const [folder, setFolder] = useState("~");
  const [folders, setFolders] = useState<string[]>([]);
  const [sending, setSending] = useState(false);
  const message = useRef<HTMLTextAreaElement>(null);
  useFocusWhenForward(message);

  useEffect(() => {
    let current = true;
    chatApi.models(agent.id).then(
      (answer) => {
        if (!current) return;
        setModels(answer.models ?? []);
        setModel(answer.default ?? "");
      },
      () => current && setModels([]),
    );
    if (agent.local) {
      chatApi.folders(agent.id, "~").then(
        (answer) => current && setFolders(answer.folders.map((entry) => entry.path)),
        () => current && setFolders([]),
      );
    }
    return () => {
      current = false;
    };
  }, [agent.id, agent.local]);

  function choose(next: string) {
    setModel(next);
    if (agent.local) updateMap(MODELS_KEY, (map) => void (map[agent.id] = next));
  }

  async function submit(event: FormEvent) {
    event.preventDefault();
    if (sending || running || text.trim() === "") return;
    setSending(true);
    try {
      await onSend(text, model || undefined, agent.local ? folder : undefined);
      setText("");
    } catch {
      // The thread view shows why; the text stays for another try.
    } finally {
      setSending(false);
    }
  }

  return (
    <form className="composer" onSubmit={submit}>
      <textarea
        ref={message}
        id="message"
        value={text}
        placeholder={`Message ${agent.name}`}
        aria-label="Message"
        rows={3}
        onChange={(event) => setText(event.target.value)}
        onKeyDown={(event) => {
          if (event.key === "Enter" && !event.shiftKey) void submit(event);
        }}
      />
      <div className="composer-row">
        {models.length > 0 && (
          <select aria-label="Model" value={model} onChange={(event) => choose(event.target.value)}>
            {models.map((option) => (
              <option key={option.id} value={option.id}>
                {option.name}
              </option>
            ))}
          </select>
        )}
        {agent.local && (
          <>
            <input aria-label="Folder" list={`folders-${agent.id}`} value={folder} onChange={(event) => setFolder(event.target.value)} />
            <datalist id={`folders-${agent.id}`}>
              {folders.map((path) => (
                <option key={path} value={path} />
              ))}
            </datalist>
          </>
        )}
        <span className="spacer" />
        {running ? (
          <button type="button" onClick={onAbort}>
            Stop
          </button>
        ) : (
          <button type="submit" className="primary" disabled={sending || text.trim() === ""}>
            Send
          </button>
        )}
      </div>
    </form>
  );
}
