// Serialising hosts, URLs (the href) and origins.
#include <optional>

#include <fmt/format.h>

#include "url/url.h"

namespace quenderly::url {

namespace {

// For the pieces 2001, db8, five zeros and 1 the result is "[2001:db8::1]": each piece is
// lower-case hex without leading zeros.
std::string serialize_ipv6(Host::Ipv6Address const& address)
{
    // The first longest run of two or more zero pieces is written as "::".
    std::optional<std::size_t> compress;
    // Starting at 1 with a strict comparison keeps a single zero from being compressed and lets
    // the first of two equal runs win.
    std::size_t longest = 1;
    for (std::size_t i = 0; i < address.size();) {
        if (address[i] != 0) {
            ++i;
            continue;
        }
        std::size_t end = i;
        while (end < address.size() && address[end] == 0)
            ++end;
        if (end - i > longest) {
            longest = end - i;
            compress = i;
        }
        i = end;
    }

    std::string output = "[";
    for (std::size_t i = 0; i < address.size(); ++i) {
        if (compress && i == *compress) {
            // Past the start, the previous piece has already written one ':', so a second
            // completes the "::".
            output += i == 0 ? "::" : ":";
            // Stops on the last zero of the run; the loop's own increment then moves past it.
            i += longest - 1;
            continue;
        }
        output += fmt::format("{:x}", address[i]);
        if (i != address.size() - 1)
            output += ':';
    }
    output += ']';
    return output;
}

} // namespace

std::string Host::serialize() const
{
    switch (m_kind) {
    case Kind::Domain:
    case Kind::Opaque:
        return m_text;
    case Kind::Ipv4:
        return fmt::format("{}.{}.{}.{}", m_ipv4 >> 24, (m_ipv4 >> 16) & 0xFF, (m_ipv4 >> 8) & 0xFF, m_ipv4 & 0xFF);
    case Kind::Ipv6:
        return serialize_ipv6(m_ipv6);
    case Kind::Empty:
        break;
    }
    return {};
}

std::string URL::serialized_host() const
{
    return m_host ? m_host->serialize() : std::string();
}

std::string URL::serialize_path() const
{
    // An opaque path is a single element and gets no slash in front. Otherwise every segment
    // brings its own: "a" and "" give "/a/", and no segments give "".
    if (m_has_opaque_path)
        return m_path.front();
    std::string output;
    for (auto const& segment : m_path) {
        output += '/';
        output += segment;
    }
    return output;
}

std::string URL::serialize(ExcludeFragment exclude_fragment) const
{
    std::string output = m_scheme + ':';
    if (m_host) {
        output += "//";
        // A password without a username still needs this part, and comes out as ":password@".
        if (has_credentials()) {
            output += m_username;
            if (!m_password.empty())
                output += ':' + m_password;
            output += '@';
        }
        output += m_host->serialize();
        if (m_port)
            output += fmt::format(":{}", *m_port);
    } else if (!m_has_opaque_path && m_path.size() > 1 && m_path.front().empty()) {
        // Without this a path starting "//" would read back as a host.
        output += "/.";
    }
    output += serialize_path();
    // Presence decides, not length: an empty query still writes its "?", and an empty fragment its
    // "#".
    if (m_query)
        output += '?' + *m_query;
    if (m_fragment && exclude_fragment == ExcludeFragment::No)
        output += '#' + *m_fragment;
    return output;
}

std::string Origin::serialize() const
{
    if (is_opaque())
        return "null";
    // The host can be dereferenced here because Origin::tuple sets it for every origin that is not
    // opaque.
    std::string output = m_scheme + "://" + m_host->serialize();
    if (m_port)
        output += fmt::format(":{}", *m_port);
    return output;
}

} // namespace quenderly::url
