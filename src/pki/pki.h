// A tiny certificate authority: enough to give a loopback or developer server a certificate that a
// client can be told to trust. Keys are P-256; PEM texts travel in std::string. Safe on any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace quenderly::pki {

struct KeyAndCertificate {
    std::string key_pem;         // PKCS#8 private key
    std::string certificate_pem; // X.509 certificate
};

// What a CA may vouch for: DNS names with everything below them ("example.com" covers
// "www.example.com" too) and IP address ranges ("127.0.0.0/8", "::1/128").
struct Scope {
    std::vector<std::string> dns_names;
    std::vector<std::string> ip_ranges;
};

// A self-signed CA certificate (CA:TRUE, keyCertSign + cRLSign) valid for a year, whose critical
// name constraints permit `scope` and nothing else: users trust such a CA system-wide, so it must
// not be able to vouch for other sites. Invalid when an IP range does not parse.
Result<KeyAndCertificate> make_ca(std::string_view common_name, Scope const& scope);

// Whether `ca` is one that make_ca(..., scope) makes: a CA whose key belongs to it, with critical
// constraints permitting exactly `scope`, a lifetime no longer than make_ca gives, and at least
// `left` of it still to come.
bool is_current_ca(KeyAndCertificate const& ca, Scope const& scope, std::chrono::seconds left);

// A server certificate signed by `ca` whose subject alternative names are the given DNS names and
// IP address texts (IPv4 or IPv6); extended key usage serverAuth. It expires no later than `ca`.
// Fails with Invalid when there is no name at all or an address does not parse, and with Crypto
// when `ca` cannot be read.
Result<KeyAndCertificate> issue_server_certificate(KeyAndCertificate const& ca,
    std::vector<std::string> const& dns_names, std::vector<std::string> const& ip_addresses);

// Writes `contents` to `path` readable by its owner only (0600), replacing what was there.
// The file is never readable by others, not even for a moment.
Result<void> write_private_file(std::filesystem::path const& path, std::string_view contents);

} // namespace quenderly::pki
