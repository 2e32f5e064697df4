// Run folders, read as the shell reads them, and resolved again here: the agent runs in the canonical
// path, never in the text it was sent, which may name a link that changed after the shell's check.
import { realpathSync, statSync, readdirSync } from "node:fs";
import { isAbsolute, join } from "node:path";

export function homeFolder() {
  return process.env.HOME || "/";
}

// "." and ".." resolved by text alone.
export function lexical(path) {
  const kept = [];
  for (const part of path.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") kept.pop();
    else kept.push(part);
  }
  return `/${kept.join("/")}`;
}

function named(folder, home) {
  if (folder === undefined || folder === null || folder === "~") return home;
  if (typeof folder !== "string") return null;
  if (folder.startsWith("~/")) return lexical(join(home, folder.slice(2)));
  return isAbsolute(folder) ? folder : null;
}

// {folder: canonical path} or {status, error}.
export function runFolder(folder, home = homeFolder()) {
  const path = named(folder, home);
  if (path === null) return { status: 400, error: "invalid_run" };
  try {
    const canonical = realpathSync(path);
    if (statSync(canonical).isDirectory()) return { folder: canonical };
  } catch {
    // missing or unreachable: the same answer as a file
  }
  return { status: 404, error: "folder_not_found" };
}

// The folders inside one, for the chat page's folder picker.
export function listFolders(folder, home = homeFolder()) {
  const found = runFolder(folder ?? "~", home);
  if (!found.folder) return found;
  let entries;
  try {
    entries = readdirSync(found.folder, { withFileTypes: true });
  } catch {
    return { status: 403, error: "folder_unreadable" };
  }
  const folders = entries
    .filter((entry) => entry.isDirectory() || (entry.isSymbolicLink() && runFolder(join(found.folder, entry.name), home).folder))
    .map((entry) => entry.name)
    .sort()
    .map((name) => ({ name, path: join(found.folder, name) }));
  return { path: found.folder, home, folders };
}
