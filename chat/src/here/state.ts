// The here_state object the page holds: this Mac's link, its agents and who may start work.

export interface HereAgent {
  harness: string;
  installed: boolean;
  connected: boolean;
  version: string | null;
}

export interface HereState {
  access: string;
  agents: HereAgent[];
  computer: { id: string; name: string; os: string; app_version?: string | null };
  terminal_sessions: boolean;
  vantrel: string | null;
}

export interface LocalAgent {
  id: string;
  name: string;
  engine: string;
  local: true;
}

// Display names of the agent tools, by harness id.
const AGENT_NAMES: Record<string, string> = {
  "claude-code": "Claude Code",
  codex: "Codex",
  "gemini-cli": "Gemini CLI",
  opencode: "OpenCode",
  pi: "Pi",
  hermes: "Hermes",
  openclaw: "OpenClaw",
};

type Listener = (state: HereState | undefined) => void;

let held: HereState | undefined;
const listeners = new Set<Listener>();

export function hereState(): HereState | undefined {
  return held;
}

export function holdHereState(state: HereState | undefined): void {
  held = state;
  for (const listener of listeners) listener(held);
}

export function watchHereState(listener: Listener): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

// This Mac's agents that may take messages: none while its access is "off".
export function localAgents(state = held): LocalAgent[] {
  if (!state || state.access === "off") return [];
  return state.agents
    .filter((agent) => agent.installed && agent.connected)
    .map((agent) => ({
      id: `${agent.harness}-${state.computer.id}`,
      name: AGENT_NAMES[agent.harness] ?? agent.harness,
      engine: agent.harness,
      local: true,
    }));
}

const sharedIds = new Set<string>();

// The chat's agents: the Vantrel's, then this Mac's. A Vantrel entry under a local agent's id
// would take that agent's place in the list and its messages would still reach this Mac: it is
// left out, with one diagnostic per id.
export function chatAgents<T extends { id: string }>(vantrel: T[], local: LocalAgent[]): (T | LocalAgent)[] {
  const localIds = new Set(local.map((agent) => agent.id));
  const kept = vantrel.filter((agent) => {
    if (!localIds.has(agent.id)) return true;
    if (!sharedIds.has(agent.id)) {
      sharedIds.add(agent.id);
      console.warn(`quenderly: the Vantrel lists an agent under this Mac's agent id ${agent.id}; it is left out`);
    }
    return false;
  });
  return [...kept, ...local];
}
