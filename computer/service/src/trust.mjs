// The certificates the Vantrel connection trusts: what the shell trusts (the system store, and
// SSL_CERT_FILE's file when set) besides Node's own roots.
import { readFileSync } from "node:fs";

const SYSTEM_STORE = "/etc/ssl/certs/ca-certificates.crt";

export function trustedCertificates(env = process.env) {
  // Node's TLS module is loaded here, with the first connection, not with the service.
  const certificates = [...process.getBuiltinModule("node:tls").rootCertificates];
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
