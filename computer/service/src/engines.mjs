// The adapter that serves each engine. Only these three have one in the bundle.
import { statSync } from "node:fs";

const isFile = (path) => {
  try {
    return typeof path === "string" && statSync(path).isFile();
  } catch {
    return false;
  }
};

// The adapter's entry script, or null when the engine has none here.
export function adapterOf(config, engine) {
  const entry = Object.hasOwn(config.adapters, engine) ? config.adapters[engine] : null;
  if (!entry || !isFile(entry.executable)) return null;
  // The claude adapter loads its SDK from beside it; without that file it cannot start.
  if (engine === "claude-code" && !isFile(entry.sdkPath)) return null;
  return entry.executable;
}
