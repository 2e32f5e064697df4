// Which runs the configuration allows. Local runs come from this computer's chat page, remote ones
// from the Vantrel.
export const LOCAL = "local";
export const REMOTE = "remote";

function refusal(status, error, message) {
  return { status, error, message };
}

// Null when the call may go on, else its refusal.
export function callRefusal(config, engine, origin) {
  if (!config) return refusal(409, "computer_not_linked", "This computer isn't linked to a Vantrel.");
  if (config.access === "off") return refusal(403, "agents_off", "The agents on this computer are off.");
  if (origin === REMOTE && config.access !== "anywhere") {
    return refusal(403, "remote_runs_off", "The agents on this computer take work only from this computer.");
  }
  const harness = config.harnesses.find((entry) => entry?.harness === engine);
  if (!harness?.installed || !harness.connected) {
    return refusal(403, "agent_not_connected", "That agent isn't switched on for this computer.");
  }
  return null;
}
