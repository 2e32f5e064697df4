import { test } from "node:test";
import assert from "node:assert/strict";
import { Run, RunBook } from "../service/src/runs.mjs";

const fields = (id, sessionKey = null, authority = "page") => ({ id, engine: "pi", origin: "local", authority, folder: "/", chatMode: null, sessionKey });

test("a run keeps at most 10 000 events or 16 MiB, dropping the oldest and counting them", () => {
  const many = new Run(fields("many"));
  for (let i = 0; i < 10005; i += 1) many.push({ type: "update", n: i });
  const all = many.after(0);
  assert.equal(all.events.length, 10000);
  assert.equal(all.dropped, 5);
  assert.equal(all.events[0].seq, 6);

  const big = new Run(fields("big"));
  const chunk = "z".repeat(1024 * 1024);
  for (let i = 0; i < 20; i += 1) big.push({ type: "update", text: chunk });
  const kept = big.after(0);
  assert.ok(kept.events.length < 17 && kept.events.length > 10, `${kept.events.length} kept`);
  assert.equal(kept.dropped + kept.events.length, 20);
  assert.equal(kept.events.at(-1).seq, 20);
});

test("ended runs are kept an hour; sessions keep their first authority and one active run", () => {
  let now = 0;
  const book = new RunBook(() => now);
  const { run } = book.open(fields("a", "s1", "first"));
  assert.deepEqual(book.open(fields("b", "s1", "first")), { status: 409, error: "session_busy" });
  assert.deepEqual(book.open(fields("a")), { status: 409, error: "run_exists" });
  book.release(run);
  run.end("completed");
  assert.deepEqual(book.open(fields("c", "s1", "second")), { status: 409, error: "native_session_in_use" });
  assert.ok(book.open(fields("d", "s1", "first")).run);
  now = 60 * 60 * 1000;
  assert.ok(book.get("a"), "kept for an hour");
  now += 1;
  assert.equal(book.get("a"), null);
});
