// WHATWG URLs: parsing (with and without a base), hosts, origins, serialisation and
// application/x-www-form-urlencoded. Everything here is a plain value type: no shared state,
// safe to use from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace quenderly::url {

enum class ExcludeFragment { No, Yes };
enum class BeStrict { No, Yes };

// A host as the parser produced it. Domains are held in their ASCII (punycode) form.
class Host {
public:
    enum class Kind { Domain, Ipv4, Ipv6, Opaque, Empty };
    using Ipv6Address = std::array<std::uint16_t, 8>;

    static Host domain(std::string ascii);
    static Host ipv4(std::uint32_t address);
    static Host ipv6(Ipv6Address const& address);
    static Host opaque(std::string encoded);
    static Host empty();

    Kind kind() const { return m_kind; }
    bool is_domain() const { return m_kind == Kind::Domain; }

    // "example.com", "192.0.2.1", "[2001:db8::1]" (longest zero run compressed), the opaque text, or "".
    std::string serialize() const;

    bool operator==(Host const&) const = default;

private:
    Host() = default;

    Kind m_kind { Kind::Empty };
    std::string m_text;  // domain or opaque host
    std::uint32_t m_ipv4 { 0 };
    Ipv6Address m_ipv6 {};
};

// A URL's origin: a (scheme, host, port) tuple, or opaque. Each opaque origin is unique: it equals
// only itself and its copies.
class Origin {
public:
    static Origin tuple(std::string scheme, Host host, std::optional<std::uint16_t> port);
    static Origin opaque();

    bool is_opaque() const { return m_opaque_id != 0; }

    // Only for tuple origins; asking an opaque origin is a bug (verified).
    std::string const& scheme() const;
    Host const& host() const;
    std::optional<std::uint16_t> port() const;

    // "https://example.com:8443"; "null" when opaque.
    std::string serialize() const;

    bool operator==(Origin const&) const;

private:
    Origin() = default;

    std::string m_scheme;
    std::optional<Host> m_host;
    std::optional<std::uint16_t> m_port;
    std::uint64_t m_opaque_id { 0 };
};

class URL {
public:
    std::string const& scheme() const { return m_scheme; }
    std::string const& username() const { return m_username; }
    std::string const& password() const { return m_password; }
    std::optional<Host> const& host() const { return m_host; }
    std::string serialized_host() const;  // "" when there is no host
    // The port when it is not the scheme's default (the parser drops default ports).
    std::optional<std::uint16_t> port() const { return m_port; }
    bool is_special() const;
    bool has_opaque_path() const { return m_has_opaque_path; }
    bool has_credentials() const { return !m_username.empty() || !m_password.empty(); }

    // "/a/b" for a path of segments, the text itself for an opaque path.
    std::string serialize_path() const;
    std::optional<std::string> const& query() const { return m_query; }        // without "?"
    std::optional<std::string> const& fragment() const { return m_fragment; }  // without "#"

    // The href.
    std::string serialize(ExcludeFragment exclude_fragment = ExcludeFragment::No) const;
    Origin origin() const;

    // Replaces the query; the text is percent-encoded with the query set of the scheme ("=" and
    // "&" stay). std::nullopt removes the query. Do not pass a leading "?".
    void set_query(std::optional<std::string_view> query);

    // Like assigning URL.host: "name" or "name:port" (a port equal to the scheme's default is
    // dropped). Refused for URLs with an opaque path, invalid hosts, an empty host on a special
    // scheme and invalid ports; as in browsers, a valid host before an invalid port is kept.
    Result<void> set_host(std::string_view host);

private:
    friend class Parser;
    URL() = default;  // only the parser makes URLs, so every URL is a parsed one

    std::string m_scheme;
    std::string m_username;
    std::string m_password;
    std::optional<Host> m_host;
    std::optional<std::uint16_t> m_port;
    bool m_has_opaque_path { false };
    std::vector<std::string> m_path;  // one element holding the whole path when opaque
    std::optional<std::string> m_query;
    std::optional<std::string> m_fragment;
};

// Parses input (leading and trailing C0 controls and spaces are stripped), resolving it against
// base when given. On failure Error.code is Invalid and Error.detail a short lower-case English
// text such as "relative URL without a base" or "invalid port number".
Result<URL> parse(std::string_view input, URL const* base = nullptr);

// Domain to ASCII through UTS #46 (transitional processing off). std::nullopt when the domain is
// not valid. Lenient ASCII input is only lower-cased, as browsers do; BeStrict::Yes sends all
// input through UTS #46 and adds the STD3 rules and the DNS length checks.
std::optional<std::string> domain_to_ascii(std::string_view domain, BeStrict be_strict = BeStrict::No);

// Decodes %XX escapes; other bytes, and "%" not followed by two hex digits, pass unchanged.
std::string percent_decode(std::string_view input);

// application/x-www-form-urlencoded: "+" is a space, escapes are decoded, invalid UTF-8 becomes
// U+FFFD. Empty sequences between "&" are skipped.
std::vector<std::pair<std::string, std::string>> parse_form(std::string_view input);
std::string serialize_form(std::span<std::pair<std::string, std::string> const> pairs);

} // namespace quenderly::url
