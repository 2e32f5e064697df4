// The configuration line: what the shell tells the service about the link, the agents and the files.
const ACCESS = new Set(["off", "local", "anywhere"]);

// The configuration, null for the null line, or a reason the line cannot be used.
export function readConfig(value) {
  if (value === null) return { config: null };
  if (typeof value !== "object" || Array.isArray(value) || value.t !== "config") return { problem: "not a configuration" };
  for (const key of ["api", "computer_id", "data_dir", "runner"]) {
    if (typeof value[key] !== "string" || value[key] === "") return { problem: `the configuration has no ${key}` };
  }
  if (!Array.isArray(value.harnesses)) return { problem: "the configuration has no harnesses" };
  return {
    config: {
      ...value,
      access: ACCESS.has(value.access) ? value.access : "off",
      terminal_sessions: value.terminal_sessions === true,
      adapters: value.adapters && typeof value.adapters === "object" ? value.adapters : {},
    },
  };
}

// Whether the Vantrel connection must be opened again for the new configuration.
export function sameLink(before, after) {
  return Boolean(before && after && before.api === after.api && before.computer_id === after.computer_id);
}

// What the Vantrel may know of the agents: the inventory without paths.
export function inventory(config) {
  return config.harnesses.map(({ path, ...entry }) => entry);
}
