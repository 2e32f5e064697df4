import { useEffect, useState } from "react";
import { Showing } from "../here/showing";
import { Chat } from "./Chat";

export function App() {
  const [showing] = useState(() => new Showing());
  const [state, setState] = useState(showing.state);
  useEffect(() => {
    const unsubscribe = showing.subscribe(setState);
    const stop = showing.start();
    return () => {
      unsubscribe();
      stop();
    };
  }, [showing]);

  // Until the showing and its data (or its failure) are there, only the message.
  if (!state.shown || (state.data === undefined && state.error === undefined)) {
    return (
      <div className="waiting" role="status">
        {state.error ?? ""}
      </div>
    );
  }
  return <Chat key={state.restarts} data={state.data} banner={state.error} />;
}
