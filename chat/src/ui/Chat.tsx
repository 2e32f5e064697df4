import { useEffect, useMemo, useRef, useState } from "react";
import { ChatAgent } from "../chat";
import { linkBase, takeLinkText } from "../here/showing";
import { chatAgents, hereState, localAgents, watchHereState } from "../here/state";
import { agentsOf } from "./api";
import { ComputerPanel } from "./ComputerPanel";
import { ScreenViewer } from "./ScreenViewer";
import { Sidebar } from "./Sidebar";
import { ThreadView } from "./ThreadView";
import { DASHBOARD_PATH, useEscapeToDashboard, vantrelName } from "./view";

// The chat route's own query keys that the interface reads.
function readQuery() {
  const query = new URLSearchParams(location.search);
  const linked = (kind: "draft" | "handoff") => {
    const key = query.get(kind);
    return key ? takeLinkText(key) : undefined;
  };
  return {
    agent: query.get("agent") ?? undefined,
    thread: query.get("thread") ?? undefined,
    text: query.get("prompt") ?? linked("draft") ?? linked("handoff") ?? "",
  };
}

export function Chat({ data, banner }: { data?: Record<string, unknown>; banner?: string }) {
  const [start] = useState(readQuery);
  const [here, setHere] = useState(hereState);
  useEffect(() => watchHereState(setHere), []);
  const agents: ChatAgent[] = useMemo(() => chatAgents(agentsOf(data), localAgents(here)), [data, here]);
  const [agentId, setAgentId] = useState(start.agent);
  const [threadId, setThreadId] = useState(start.thread);
  const [panel, setPanel] = useState<"computer" | "screen" | undefined>();
  const [listed, setListed] = useState(0);
  const agent = agents.find((candidate) => candidate.id === agentId) ?? agents[0];
  const user = (data?.user as { name?: string } | undefined)?.name;
  const dashboard = useRef<HTMLAnchorElement>(null);
  useEscapeToDashboard(dashboard);

  // Moving inside the chat route: the URL follows, and the page data is read again for it.
  function go(nextAgent: string | undefined, nextThread: string | undefined, history: "push" | "replace" = "push") {
    setAgentId(nextAgent);
    setThreadId(nextThread);
    const query = new URLSearchParams();
    if (nextAgent) query.set("agent", nextAgent);
    if (nextThread) query.set("thread", nextThread);
    const text = query.toString();
    const url = `/agents/chat${text ? `?${text}` : ""}`;
    if (history === "push") window.history.pushState(null, "", url);
    else window.history.replaceState(null, "", url);
    window.dispatchEvent(new Event("quenderly:refresh"));
  }

  function copyLink(thread: string, owner: string) {
    const base = linkBase();
    if (!base) return;
    const url = new URL("/agents/chat", base);
    url.searchParams.set("agent", owner);
    url.searchParams.set("thread", thread);
    void navigator.clipboard?.writeText(url.href).catch(() => undefined);
  }

  return (
    <div className="chat">
      <header className="titlebar">
        {/* Left without the focus, so the composer has it again when the chat comes back. */}
        <a ref={dashboard} className="dashboard" href={DASHBOARD_PATH} onClick={(event) => event.currentTarget.blur()}>
          <span aria-hidden="true">‹</span> {vantrelName(data)}
        </a>
        <span className="title">Chat</span>
        {user && <span className="user">{user}</span>}
        <span className="spacer" />
        {agent && !agent.local && (
          <button type="button" className={panel === "screen" ? "on" : ""} onClick={() => setPanel(panel === "screen" ? undefined : "screen")}>
            Screen
          </button>
        )}
        {here && (
          <button type="button" className={panel === "computer" ? "on" : ""} onClick={() => setPanel(panel === "computer" ? undefined : "computer")}>
            This computer
          </button>
        )}
      </header>
      {banner && (
        <div className="banner" role="status">
          {banner}
        </div>
      )}
      <div className="body">
        <Sidebar
          agents={agents}
          agent={agent?.id}
          thread={threadId}
          listed={listed}
          onPick={(nextAgent, nextThread) => go(nextAgent, nextThread)}
          onCopy={copyLink}
        />
        <main className="main">
          {agent ? (
            <ThreadView
              key={`${agent.id}/${threadId ?? ""}`}
              agent={agent}
              threadId={threadId}
              initialText={agent.id === start.agent || !start.agent ? start.text : ""}
              onThread={(id, how) => {
                go(agent.id, id, how);
                setListed((n) => n + 1);
              }}
            />
          ) : (
            <p className="empty">No agents here yet.</p>
          )}
        </main>
        {panel === "computer" && here && <ComputerPanel />}
        {panel === "screen" && agent && !agent.local && <ScreenViewer agent={agent} />}
      </div>
    </div>
  );
}
