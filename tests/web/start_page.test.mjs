// Unit tests of the start screen's pure logic (web/main.js), run with `node --test`.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFile } from "node:fs/promises";

import {
  DOMAINS,
  completion,
  readMode,
  hostOf,
  fieldText,
  showsBack,
  chooserQuery,
  hostParts,
  loginUrl,
  exchangeFields,
  stepMarks,
  browserFailure,
  STEPS,
} from "../../web/main.js";

const ROOT = new URL("../../", import.meta.url);

function each(cases, check) {
  for (const [input, expected] of cases) {
    check(input, expected, `case ${JSON.stringify(input)}`);
  }
}

test("the page's domains are the native service domains, hosted workspaces first", async () => {
  const app = JSON.parse(await readFile(new URL("app_config/app.json", ROOT), "utf8"));
  const native = app.serviceDomains.map((domain) => domain.replace(/^\./u, ""));
  assert.equal(native.length, 3);
  // Natively the maker's web app comes first and the hosted workspaces second.
  assert.deepEqual(DOMAINS, [native[1], native[0], native[2]]);
});

test("completion of the typed address", () => {
  each([
    // A bare name gets the hosted-workspace domain.
    ["acme", ".quenderly.space"],
    ["Acme", ".quenderly.space"],
    ["web.acme", ".quenderly.space"],
    ["WEB.acme", ".quenderly.space"],
    // Only one leading "web." is a prefix; the next one is the name.
    ["web.web", ".quenderly.space"],
    ["web", ".quenderly.space"],
    // A trailing dot gets the whole first domain.
    ["acme.", "quenderly.space"],
    ["web.acme.", "quenderly.space"],
    // The first domain, in list order, that begins with what follows the first dot.
    ["acme.q", "uenderly.space"],
    ["acme.quenderly.", "space"],
    ["acme.quenderly.s", "pace"],
    ["acme.quenderly.c", "om"],
    ["acme.quenderly.d", "ev"],
    ["ACME.QUENDERLY.C", "om"],
    // A whole domain after the dot, or something no domain begins with: nothing.
    ["acme.quenderly.space", ""],
    ["acme.quenderly.com", ""],
    ["acme.quenderly.dev", ""],
    ["acme.example", ""],
    ["acme.quenderly.spaces", ""],
    ["a.b.quenderly", ""],
    // No name, or a name that begins with a dot.
    ["", ""],
    ["web.", ""],
    [".acme", ""],
    ["web..acme", ""],
    // White space, "/" or ":" anywhere: submitted as typed.
    ["acme corp", ""],
    [" acme", ""],
    ["acme\t", ""],
    ["acme\u00a0", ""],
    ["acme/", ""],
    ["https://acme", ""],
    ["acme:8443", ""],
    ["localhost:8080", ""],
  ], (text, expected, message) => assert.equal(completion(text), expected, message));
});

test("completion follows the order of the list it is given", () => {
  const domains = ["b.test", "ab.test", "a.test"];
  each([
    ["x", ".b.test"],
    // "ab.test" comes before the shorter "a.test".
    ["x.a", "b.test"],
    ["x.ab", ".test"],
    ["x.a.", "test"],
  ], (text, expected, message) => assert.equal(completion(text, domains), expected, message));
});

test("the completed text keeps what was typed", () => {
  each([
    ["Acme", "Acme.quenderly.space"],
    ["web.Acme", "web.Acme.quenderly.space"],
    ["ACME.QU", "ACME.QUenderly.space"],
    ["acme corp", "acme corp"],
  ], (text, expected, message) => assert.equal(text + completion(text), expected, message));
});

test("the mode comes from the page's query", () => {
  const origin = "https://web.acme.quenderly.space/";
  const encoded = encodeURIComponent(origin);
  each([
    ["", { mode: "choose", origin: null }],
    ["?choose", { mode: "choose", origin: null }],
    [`?open=${encoded}`, { mode: "choose", origin }],
    [`?sign-in=${encoded}`, { mode: "sign-in", origin }],
    // The native side form-encodes the value; ":" and "/" left bare read the same.
    [`?sign-in=${origin}`, { mode: "sign-in", origin }],
    ["?sign-in=https%3A%2F%2Fweb.acme.quenderly.space%3A8443%2F",
      { mode: "sign-in", origin: "https://web.acme.quenderly.space:8443/" }],
    ["?exchange", { mode: "exchange" }],
    // "exchange" wins over "sign-in", and "sign-in" over "open".
    [`?sign-in=${encoded}&exchange`, { mode: "exchange" }],
    [`?open=${encoded}&sign-in=${encoded}`, { mode: "sign-in", origin }],
    // A value that is no address names no Vantrel.
    ["?open=", { mode: "choose", origin: null }],
    ["?open=acme", { mode: "choose", origin: null }],
    ["?sign-in=", { mode: "choose", origin: null }],
    ["?sign-in=not%20an%20address", { mode: "choose", origin: null }],
    [`?sign-in=nonsense&open=${encoded}`, { mode: "choose", origin }],
  ], (search, expected, message) => assert.deepEqual(readMode(search), expected, message));
});

test("hosts shown for an origin", () => {
  each([
    ["https://web.acme.quenderly.space/", ["web.acme.quenderly.space", "acme.quenderly.space"]],
    // The port stays: without it the address would reach another server.
    ["https://web.acme.quenderly.space:8443/", ["web.acme.quenderly.space:8443", "acme.quenderly.space:8443"]],
    ["https://web.acme.quenderly.space/api/auth/desktop-exchange",
      ["web.acme.quenderly.space", "acme.quenderly.space"]],
    // Only a leading "web." goes from the field.
    ["https://acme.web.quenderly.space/", ["acme.web.quenderly.space", "acme.web.quenderly.space"]],
    ["https://web.web.quenderly.space/", ["web.web.quenderly.space", "web.quenderly.space"]],
    ["not an address", ["", ""]],
  ], (origin, [host, field], message) => {
    assert.equal(hostOf(origin), host, message);
    assert.equal(fieldText(origin), field, message);
  });
});

test("Back shows only for a remembered Vantrel other than the one given", () => {
  const last = "https://web.acme.quenderly.space/";
  each([
    [[null, null], false],
    [[null, last], false],
    [[last, null], true],
    [[last, last], false],
    [[last, "https://web.other.quenderly.space/"], true],
    // Compared as text, as both sides are origin roots.
    [[last, "https://web.acme.quenderly.space"], true],
  ], ([remembered, origin], expected, message) => assert.equal(showsBack(remembered, origin), expected, message));
});

test("the query that replaces the sign-in check reopens the chooser", () => {
  const origin = "https://web.acme.quenderly.space:8443/";
  assert.equal(chooserQuery(null), "?choose");
  assert.equal(chooserQuery(origin), "?open=https%3A%2F%2Fweb.acme.quenderly.space%3A8443%2F");
  // Reading it back gives the chooser for the same origin, not the check.
  assert.deepEqual(readMode(chooserQuery(origin)), { mode: "choose", origin });
  assert.deepEqual(readMode(chooserQuery(null)), { mode: "choose", origin: null });
});

test("a host wraps only after its dots", () => {
  each([
    ["web.acme.quenderly.space", ["web.", "acme.", "quenderly.", "space"]],
    ["web.acme.quenderly.space:8443", ["web.", "acme.", "quenderly.", "space:8443"]],
    ["localhost", ["localhost"]],
    ["", []],
  ], (host, expected, message) => {
    const parts = hostParts(host);
    assert.deepEqual(parts, expected, message);
    assert.equal(parts.join(""), host, message);
  });
});

test("the browser fallback opens the Vantrel's sign-in page", () => {
  each([
    ["https://web.acme.quenderly.space/", "https://web.acme.quenderly.space/login"],
    ["https://web.acme.quenderly.space:8443/", "https://web.acme.quenderly.space:8443/login"],
  ], (origin, expected, message) => assert.equal(loginUrl(origin), expected, message));
});

test("the exchange form posts the device proof only when there is one", () => {
  const action = "https://web.acme.quenderly.space/api/auth/desktop-exchange";
  const code = "c0de-c0de_c0de-c0de";
  const verifier = "v".repeat(43);
  assert.deepEqual(exchangeFields({ action, code, verifier }), [["code", code], ["verifier", verifier]]);
  assert.deepEqual(exchangeFields({ action, code, verifier, device: { key: "KEY", signature: "SIG" } }), [
    ["code", code],
    ["verifier", verifier],
    ["device_key", "KEY"],
    ["device_signature", "SIG"],
  ]);
});

test("the first step is done only once the browser opened", () => {
  assert.deepEqual(stepMarks("waiting"), STEPS.waiting);
  assert.deepEqual(stepMarks("waiting", true), ["done", "active", "pending"]);
  assert.deepEqual(stepMarks("waiting", false), ["active", "pending", "pending"]);
  // Once the browser handed over, it certainly opened.
  assert.deepEqual(stepMarks("exchanging", false), ["done", "done", "active"]);
});

test("the browser's failure is read from begin_sign_in's answer", () => {
  each([
    [null, ""],
    [undefined, ""],
    [{}, ""],
    [{ browserError: "Can't open the browser: no handler" }, "Can't open the browser: no handler"],
    [{ browserError: 3 }, ""],
  ], (reply, expected, message) => assert.equal(browserFailure(reply), expected, message));
});

test("every element the script looks up is in the page", async () => {
  const script = await readFile(new URL("web/main.js", ROOT), "utf8");
  const page = await readFile(new URL("web/index.html", ROOT), "utf8");
  const ids = [...script.matchAll(/byId\("([^"]+)"\)/gu)].map((match) => match[1]);
  assert.ok(ids.length > 0);
  for (const id of ids) assert.match(page, new RegExp(`\\sid="${id}"`, "u"), id);
});

test("the page runs under its security policy: no inline script, nothing remote", async () => {
  const page = await readFile(new URL("web/index.html", ROOT), "utf8");
  const style = await readFile(new URL("web/style.css", ROOT), "utf8");
  const scripts = [...page.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/giu)];
  assert.deepEqual(scripts.map((match) => [match[1].trim(), match[2]]), [['type="module" src="/main.js"', ""]]);
  assert.doesNotMatch(page, /\son[a-z]+=/iu);
  assert.doesNotMatch(page, /(src|href)="(https?:)?\/\//iu);
  assert.doesNotMatch(style, /url\(|@import/iu);
});
