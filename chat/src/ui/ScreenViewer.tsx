import { useEffect, useState } from "react";
import { ChatAgent } from "../chat";
import { chatApi } from "./api";

// The agent's screen: granted by the Vantrel as a protocol and a one-use ticket, then a socket
// on the page's own origin whose first binary message is the screen and whose texts add lines.
export function ScreenViewer({ agent }: { agent: ChatAgent }) {
  const [lines, setLines] = useState<string[]>([]);
  const [state, setState] = useState("Connecting…");

  useEffect(() => {
    let socket: WebSocket | undefined;
    let current = true;
    chatApi.screen(agent.id).then(
      ({ protocol, ticket }) => {
        if (!current) return;
        const url = new URL(`/api/chat/agents/${encodeURIComponent(agent.id)}/screen/live`, location.href);
        socket = new WebSocket(url, [protocol, `qv-ticket.${ticket}`]);
        socket.binaryType = "arraybuffer";
        socket.onopen = () => setState("");
        socket.onmessage = (event) => {
          if (typeof event.data === "string") setLines((shown) => [...shown, event.data]);
          else setLines(new TextDecoder().decode(event.data as ArrayBuffer).split("\n").filter((line) => line !== ""));
        };
        socket.onclose = (event) => setState(event.wasClean ? "The screen closed." : "The screen isn't reachable.");
      },
      (failure: Error) => current && setState(failure.message),
    );
    return () => {
      current = false;
      socket?.close();
    };
  }, [agent.id]);

  return (
    <aside className="panel screen" aria-label="Screen">
      <h2>{agent.name}'s screen</h2>
      {state && <p className="muted small">{state}</p>}
      <pre className="screen-lines">{lines.join("\n")}</pre>
    </aside>
  );
}
