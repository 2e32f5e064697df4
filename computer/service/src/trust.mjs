// The certificates the Vantrel connection trusts: what the shell trusts (the system store, and
// SSL_CERT_FILE's file when set) besides Node's own roots.
import { readFileSync } from "node:fs";
import { rootCertificates } from "node:tls";

const SYSTEM_STORE = "/etc/ssl/certs/ca-certificates.crt";

export function trustedCertificates(env = process.env) {
  const certificates = [...rootCertificates];
  for (const file of [SYSTEM_STORE, env.SSL_CERT_FILE]) {
    if (!file) continue;
    try {
      certificates.push(readFileSync(file, "utf8"));
    } catch {
      // a store that is not there adds nothing
    }
  }
  return certificates;
}
