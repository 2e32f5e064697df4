// The certificates the Vantrel connection trusts: what the shell trusts (the system store, and
// SSL_CERT_FILE's file when set) besides Node's own roots.
import { readFileSync } from "node:fs";

const SYSTEM_STORE = "/etc/ssl/certs/ca-certificates.crt";
const PEM = /-----BEGIN ((?:TRUSTED |X509 )?CERTIFICATE)-----[\s\S]+?-----END \1-----/g;

// A certificate's Base64 body, whatever its line breaks.
const bodyOf = (pem) => pem.replace(/-----[^-]+-----|\s/g, "");

// Each certificate once: most of the system store repeats Node's roots, and every connection parses
// each certificate it is given.
export function trustedCertificates(env = process.env) {
  // Node's TLS module is loaded here, with the first connection, not with the service.
  const certificates = [...process.getBuiltinModule("node:tls").rootCertificates];
  const known = new Set(certificates.map(bodyOf));
  for (const file of [SYSTEM_STORE, env.SSL_CERT_FILE]) {
    if (!file) continue;
    let text;
    try {
      text = readFileSync(file, "utf8");
    } catch {
      continue; // a store that is not there adds nothing
    }
    for (const [pem] of text.matchAll(PEM)) {
      const body = bodyOf(pem);
      if (known.has(body)) continue;
      known.add(body);
      certificates.push(pem);
    }
  }
  return certificates;
}
