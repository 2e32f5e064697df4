// The runner's console. The ACP library prints a whole message it cannot handle (prompts, the
// agent's output); the service copies the runner's standard error to the shell's. So the console
// writes one fixed line, naming only the method and the error code it was told of.
const METHOD = /^[A-Za-z0-9_/.$-]{1,80}$/;
const CODE = /^[A-Za-z0-9_.-]{1,40}$/;

function named(values) {
  let method = null;
  let code = null;
  const look = (value, depth) => {
    if (!value || typeof value !== "object" || depth > 3) return;
    if (method === null && typeof value.method === "string" && METHOD.test(value.method)) method = value.method;
    if (code === null && (Number.isInteger(value.code) || (typeof value.code === "string" && CODE.test(value.code)))) code = value.code;
    for (const key of ["raw", "error", "message", "cause"]) look(value[key], depth + 1);
  };
  for (const value of values) look(value, 0);
  return { method, code };
}

// What the console writes for one call: never any of its text.
export function consoleLine(values) {
  const { method, code } = named(values);
  return `runner: the agent connection reported a problem (method ${method ?? "unknown"}, error code ${code ?? "none"})\n`;
}

export function quietConsole(write) {
  const report = (...values) => write(consoleLine(values));
  for (const name of ["log", "info", "debug", "warn", "error", "trace", "dir"]) console[name] = report;
}
