import { test } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync, symlinkSync, rmSync } from "node:fs";
import { join } from "node:path";
import { runFolder, lexical } from "../service/src/folders.mjs";
import { Service, makeConfig, temporaryFolder } from "./support.mjs";

test("run folders are read as the shell reads them and resolved to their canonical path", () => {
  const home = temporaryFolder();
  mkdirSync(join(home, "b"));
  mkdirSync(join(home, "real"));
  writeFileSync(join(home, "file"), "");
  symlinkSync(join(home, "real"), join(home, "link"));
  const cases = [
    [undefined, { folder: home }],
    [null, { folder: home }],
    ["~", { folder: home }],
    ["~/a/../b", { folder: join(home, "b") }],
    ["~/link", { folder: join(home, "real") }],
    [join(home, "link", "."), { folder: join(home, "real") }],
    [home, { folder: home }],
    ["projects/x", { status: 400, error: "invalid_run" }],
    ["", { status: 400, error: "invalid_run" }],
    ["~user", { status: 400, error: "invalid_run" }],
    [7, { status: 400, error: "invalid_run" }],
    [join(home, "file"), { status: 404, error: "folder_not_found" }],
    [join(home, "missing"), { status: 404, error: "folder_not_found" }],
  ];
  for (const [folder, want] of cases) assert.deepEqual(runFolder(folder, home), want, String(folder));
  for (const [path, want] of [["/a/./b/../c", "/a/c"], ["/../..", "/"], ["/a//b/", "/a/b"]]) assert.equal(lexical(path), want);
});

test("the agent runs in the canonical folder, not in the text it was sent", async (t) => {
  const service = new Service();
  t.after(() => service.close());
  mkdirSync(join(service.home, "project"));
  symlinkSync(join(service.home, "project"), join(service.home, "shortcut"));
  service.send(makeConfig());
  const { id, started } = await service.run("claude-code", "pwd", { folder: "~/shortcut" });
  assert.equal(started.status, 201);
  assert.equal(started.body.folder, join(service.home, "project"));
  // The link changes after the run was accepted; the agent still works in what it named then.
  rmSync(join(service.home, "shortcut"));
  symlinkSync("/", join(service.home, "shortcut"));
  const ended = await service.events("claude-code", id);
  assert.equal(service.text(ended), join(service.home, "project"));
  const listed = await service.call("claude-code", "GET", "/v1/folders", { query: "path=~" });
  assert.deepEqual(listed.body.folders.map((entry) => entry.name), ["project", "shortcut"]);
  assert.equal((await service.call("claude-code", "GET", "/v1/folders", { query: "path=nowhere" })).body.error, "invalid_run");
});
