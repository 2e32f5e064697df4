/*
 * Holds the scheme table and the parts of URL and Origin that need more than a field read. Parsing
 * and the two setters hand their text to Parser, which writes straight into the URL, so a setter
 * prepares the fields and then picks the state to start in. Origins are derived from the finished
 * URL, and a nonzero id is what marks one as opaque.
 */
#include "url/url.h"

#include <array>
#include <atomic>

#include "common/verify.h"
#include "url/internal.h"
#include "url/parser.h"

namespace quenderly::url {

namespace {

struct SpecialScheme {
    std::string_view name;
    std::optional<std::uint16_t> default_port;
};

constexpr std::array<SpecialScheme, 6> special_schemes = { {
    { "ftp", 21 },
    { "file", std::nullopt },
    { "http", 80 },
    { "https", 443 },
    { "ws", 80 },
    { "wss", 443 },
} };

} // namespace

namespace detail {

bool is_special_scheme(std::string_view scheme)
{
    for (auto const& special : special_schemes) {
        if (special.name == scheme)
            return true;
    }
    return false;
}

// An empty result has two meanings: the scheme is not in the table, or it is "file", which has no
// default port.
std::optional<std::uint16_t> default_port(std::string_view scheme)
{
    for (auto const& special : special_schemes) {
        if (special.name == scheme)
            return special.default_port;
    }
    return std::nullopt;
}

} // namespace detail

Origin Origin::tuple(std::string scheme, Host host, std::optional<std::uint16_t> port)
{
    Origin origin;
    origin.m_scheme = std::move(scheme);
    origin.m_host = std::move(host);
    origin.m_port = port;
    return origin;
}

Origin Origin::opaque()
{
    static std::atomic<std::uint64_t> next_id { 1 };
    Origin origin;
    // Ids start at 1 because 0 marks a tuple origin. Relaxed order is enough: the ids only have to
    // differ between threads, and no other data depends on them.
    origin.m_opaque_id = next_id.fetch_add(1, std::memory_order_relaxed);
    return origin;
}

std::string const& Origin::scheme() const
{
    QUENDERLY_VERIFY(!is_opaque());
    return m_scheme;
}

Host const& Origin::host() const
{
    QUENDERLY_VERIFY(!is_opaque());
    return *m_host;
}

std::optional<std::uint16_t> Origin::port() const
{
    QUENDERLY_VERIFY(!is_opaque());
    return m_port;
}

bool Origin::operator==(Origin const& other) const
{
    // A tuple has id 0 and an opaque origin does not, so comparing ids also makes a mixed pair
    // unequal.
    if (is_opaque() || other.is_opaque())
        return m_opaque_id == other.m_opaque_id;
    return m_scheme == other.m_scheme && m_host == other.m_host && m_port == other.m_port;
}

bool URL::is_special() const
{
    return detail::is_special_scheme(m_scheme);
}

Origin URL::origin() const
{
    if (m_scheme == "blob") {
        // A blob URL belongs to the web origin that made it, named in its path.
        auto const inner = parse(serialize_path());
        // Only http and https are accepted inside, so the call below ends in the tuple branch and
        // blob URLs nested in blob URLs do not recurse.
        if (inner && (inner->scheme() == "http" || inner->scheme() == "https"))
            return inner->origin();
        return Origin::opaque();
    }
    if (m_scheme == "ftp" || m_scheme == "http" || m_scheme == "https" || m_scheme == "ws" || m_scheme == "wss") {
        QUENDERLY_VERIFY(m_host.has_value());
        return Origin::tuple(m_scheme, *m_host, m_port);
    }
    // Every call that gets here makes a new origin, so a file URL's origin does not even equal the
    // one from an earlier call on the same URL.
    return Origin::opaque();
}

void URL::set_query(std::optional<std::string_view> query)
{
    if (!query) {
        m_query.reset();
        return;
    }
    // The old query must go first, since the parser appends. It also leaves an empty query, rather
    // than none, when the text is empty.
    m_query = std::string();
    // Starting in the query state, the parser only encodes and appends: it cannot fail.
    auto const result = Parser::parse_into(*this, *query, Parser::State::Query);
    QUENDERLY_VERIFY(result.has_value());
}

Result<void> URL::set_host(std::string_view host)
{
    if (m_has_opaque_path)
        return fail(ErrorCode::Invalid, "URL cannot have a host");
    return Parser::parse_into(*this, host, Parser::State::Host);
}

Result<URL> parse(std::string_view input, URL const* base)
{
    return Parser::parse(input, base);
}

} // namespace quenderly::url
