// Diagnostics go to stderr, one line each; stdout carries only protocol lines.
console.log = console.info = console.debug = console.warn = console.error;

export function diag(text) {
  process.stderr.write(`${String(text).replace(/[\r\n]+/g, " ")}\n`);
}
