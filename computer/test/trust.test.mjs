import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { rootCertificates } from "node:tls";
import { trustedCertificates } from "../service/src/trust.mjs";
import { certificates, temporaryFolder } from "./support.mjs";

const bodyOf = (pem) => pem.replace(/-----[^-]+-----|\s/g, "");
const bodies = (list) => list.flatMap((entry) => entry.match(/-----BEGIN [^-]+-----[^-]+-----END [^-]+-----/g)).map(bodyOf);

test("trusts Node's roots and SSL_CERT_FILE's certificates, each once", () => {
  const ours = readFileSync(certificates().ca, "utf8");
  // A root of Node's again, wrapped as the system store wraps it, among a certificate of our own.
  const wrapped = rootCertificates[0].replace(/([A-Za-z0-9+/=]{64})/g, "$1\n");
  const file = join(temporaryFolder(), "extra.pem");
  writeFileSync(file, `${wrapped}\n${ours}\n${ours}`);

  const trusted = bodies(trustedCertificates({ SSL_CERT_FILE: file }));
  assert.equal(new Set(trusted).size, trusted.length, "a certificate given twice");
  for (const root of rootCertificates) assert.ok(trusted.includes(bodyOf(root)));
  assert.ok(trusted.includes(bodyOf(ours)));
});

test("a certificate file that is not there adds nothing", () => {
  const trusted = bodies(trustedCertificates({ SSL_CERT_FILE: join(temporaryFolder(), "missing.pem") }));
  assert.deepEqual(trusted, bodies(trustedCertificates({})));
});
