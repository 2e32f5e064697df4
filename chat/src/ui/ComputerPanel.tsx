import { useEffect, useState } from "react";
import { chatApi } from "./api";

interface Harness {
  harness: string;
  installed?: boolean;
  connected?: boolean;
  version?: string | null;
}

interface MacRecord {
  computer_id: string;
  name?: string;
  os?: string;
  status?: string;
  access?: string;
  terminal_sessions?: boolean;
  harnesses?: Harness[];
}

const ACCESS = [
  { value: "off", label: "Off" },
  { value: "local", label: "Only from this Mac's chat" },
  { value: "anywhere", label: "Also from my other devices" },
];

// This Mac as the Vantrel lists it, and who may start work on it.
export function ComputerPanel() {
  const [mac, setMac] = useState<MacRecord>();
  const [error, setError] = useState<string>();

  useEffect(() => {
    chatApi.computers().then(
      (answer) => setMac(answer.computers.find((entry) => entry.self === true) as MacRecord | undefined),
      (failure: Error) => setError(failure.message),
    );
  }, []);

  async function change(update: Promise<{ computer: Record<string, unknown> }>) {
    setError(undefined);
    try {
      setMac((await update).computer as unknown as MacRecord);
    } catch (failure) {
      setError((failure as Error).message);
    }
  }

  return (
    <aside className="panel" aria-label="This computer">
      <h2>This computer</h2>
      {error && (
        <p className="error" role="alert">
          {error}
        </p>
      )}
      {mac && (
        <>
          <label>
            Name
            <input
              defaultValue={mac.name}
              onBlur={(event) => {
                const name = event.currentTarget.value.trim();
                if (name && name !== mac.name) void change(chatApi.patchComputer(mac.computer_id, { name }));
              }}
            />
          </label>
          <p className="muted small">
            {mac.os} · {mac.status}
          </p>
          <label>
            Agents take work
            <select value={mac.access} onChange={(event) => void change(chatApi.patchComputer(mac.computer_id, { access: event.target.value }))}>
              {ACCESS.map((option) => (
                <option key={option.value} value={option.value}>
                  {option.label}
                </option>
              ))}
            </select>
          </label>
          <label className="check">
            <input
              type="checkbox"
              checked={mac.terminal_sessions ?? false}
              onChange={(event) => void change(chatApi.patchComputer(mac.computer_id, { terminal_sessions: event.target.checked }))}
            />
            Show sessions started in a terminal
          </label>
          <h3>Agents</h3>
          <ul className="harnesses">
            {(mac.harnesses ?? []).map((harness) => (
              <li key={harness.harness}>
                <label className="check">
                  <input
                    type="checkbox"
                    disabled={!harness.installed}
                    checked={harness.connected ?? false}
                    onChange={(event) => void change(chatApi.patchHarness(mac.computer_id, harness.harness, event.target.checked))}
                  />
                  {harness.harness}
                  <span className="muted small">{harness.installed ? (harness.version ?? "") : "not installed"}</span>
                </label>
              </li>
            ))}
          </ul>
        </>
      )}
    </aside>
  );
}
