// This Mac as the page lists it among the Vantrel's computers: the Vantrel's record of it, if
// any, overlaid with what the native side knows now.

import { HereState } from "./state";

type Json = Record<string, unknown>;

export function isObject(value: unknown): value is Json {
  return value !== null && typeof value === "object" && !Array.isArray(value);
}

export function thisMacRecord(state: HereState, vantrel: Json | undefined): Json {
  const listed = Array.isArray(vantrel?.harnesses) ? (vantrel.harnesses as unknown[]).filter(isObject) : [];
  return {
    ...vantrel,
    computer_id: state.computer.id,
    name: typeof vantrel?.name === "string" ? vantrel.name : state.computer.name,
    os: state.computer.os,
    self: true,
    status: state.access === "off" ? "off" : "online",
    access: state.access,
    terminal_sessions: state.terminal_sessions,
    app_version: state.computer.app_version ?? null,
    message_agents: Array.isArray(vantrel?.message_agents) ? vantrel.message_agents : [],
    harnesses: state.agents.map((agent) => ({
      signed_in: null,
      models: "own",
      ...listed.find((entry) => entry.harness === agent.harness),
      ...agent,
    })),
  };
}
