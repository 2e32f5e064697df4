// The service's own file in data_dir: the agent sessions it started, so that the session list can
// tell them from those started elsewhere. Replaced by rename, never written in place.
import { mkdirSync, readFileSync, writeFileSync, renameSync, chmodSync } from "node:fs";
import { join } from "node:path";
import { diag } from "./diag.mjs";

const FILE = "service.json";

export class DataDir {
  constructor(folder) {
    this.folder = folder;
    this.sessions = new Set();
    try {
      const saved = JSON.parse(readFileSync(join(folder, FILE), "utf8"));
      for (const id of saved.sessions ?? []) if (typeof id === "string") this.sessions.add(id);
    } catch {
      // nothing saved yet
    }
  }

  addSession(id) {
    if (this.sessions.has(id)) return;
    this.sessions.add(id);
    try {
      mkdirSync(this.folder, { recursive: true, mode: 0o700 });
      chmodSync(this.folder, 0o700);
      const file = join(this.folder, FILE);
      writeFileSync(`${file}.new`, JSON.stringify({ sessions: [...this.sessions] }), { mode: 0o600 });
      renameSync(`${file}.new`, file);
    } catch (error) {
      diag(`couldn't save the started sessions: ${error.message}`);
    }
  }
}
