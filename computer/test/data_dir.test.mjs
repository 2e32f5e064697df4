import { test } from "node:test";
import assert from "node:assert/strict";
import { chmodSync, existsSync, linkSync, mkdirSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { DataDir } from "../service/src/data_dir.mjs";
import { temporaryFolder } from "./support.mjs";

const saved = (folder) => JSON.parse(readFileSync(join(folder, "service.json"), "utf8")).sessions;
const modeOf = (path) => statSync(path).mode & 0o777;

test("the folder is made private, whether missing or there already", () => {
  const cases = [
    { name: "missing, with its parent", prepare: (root) => join(root, "config", "computers") },
    { name: "there, open to all", prepare: (root) => { const folder = join(root, "computers"); mkdirSync(folder, { mode: 0o755 }); chmodSync(folder, 0o755); return folder; } },
  ];
  for (const { name, prepare } of cases) {
    const folder = prepare(temporaryFolder());
    new DataDir(folder).addSession("s1");
    assert.equal(modeOf(folder), 0o700, name);
    assert.equal(modeOf(join(folder, "service.json")), 0o600, name);
    assert.deepEqual(saved(folder), ["s1"], name);
  }
});

test("each session is saved by replacing the file, never by writing into it", () => {
  const folder = join(temporaryFolder(), "computers");
  const data = new DataDir(folder);
  data.addSession("s1");
  const file = join(folder, "service.json");
  // A second name of the first file: a write in place would show through it.
  const earlier = join(folder, "..", "earlier.json");
  linkSync(file, earlier);
  data.addSession("s2");
  assert.deepEqual(saved(folder), ["s1", "s2"]);
  assert.deepEqual(JSON.parse(readFileSync(earlier, "utf8")).sessions, ["s1"]);
  assert.notEqual(statSync(file).ino, statSync(earlier).ino);
  assert.deepEqual(readdirSync(folder), ["service.json"], "nothing left beside it");

  // A session already saved writes nothing.
  const before = statSync(file).ino;
  data.addSession("s1");
  assert.equal(statSync(file).ino, before);
});

test("the saved sessions are read back, and a damaged file counts as none", () => {
  const folder = join(temporaryFolder(), "computers");
  new DataDir(folder).addSession("s1");
  assert.deepEqual([...new DataDir(folder).sessions], ["s1"]);

  const damaged = join(temporaryFolder(), "computers");
  mkdirSync(damaged);
  writeFileSync(join(damaged, "service.json"), '{"sessions":["s1"');
  const data = new DataDir(damaged);
  assert.deepEqual([...data.sessions], []);
  data.addSession("s2");
  assert.deepEqual(saved(damaged), ["s2"]);
  assert.ok(!existsSync(join(damaged, "service.json.new")));
});
