#include "net/transport.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <openssl/x509v3.h>

namespace quenderly::net::detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

Destination destination_of(url::URL const& url, std::uint16_t default_port)
{
    Destination destination;
    auto const kind = url.host() ? url.host()->kind() : url::Host::Kind::Empty;
    destination.host = url.serialized_host();
    if (kind == url::Host::Kind::Ipv6)
        destination.host = destination.host.substr(1, destination.host.size() - 2);
    destination.host_is_address = kind == url::Host::Kind::Ipv4 || kind == url::Host::Kind::Ipv6;
    destination.port = url.port().value_or(default_port);
    destination.authority = fmt::format("{}:{}", url.serialized_host(), destination.port);
    // The port goes into Host only when it is not the scheme's default, as browsers do.
    destination.host_header = url.port() ? fmt::format("{}:{}", url.serialized_host(), *url.port()) : url.serialized_host();
    return destination;
}

std::shared_ptr<ssl::context> client_tls(std::string& failure)
{
    boost::system::error_code error;
    auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    // Reads SSL_CERT_FILE and SSL_CERT_DIR when set, the system's store otherwise.
    tls->set_default_verify_paths(error);
    if (!error)
        tls->set_verify_mode(ssl::verify_peer, error);
    if (error) {
        failure = error.message();
        return nullptr;
    }
    return tls;
}

Result<void> prepare_tls(SSL* ssl, Destination const& destination)
{
    bool ok = true;
    if (destination.host_is_address) {
        // Server Name Indication carries host names only.
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), destination.host.c_str()) == 1;
    } else {
        // Only the subject alternative names name the host: a CA may vouch for a subject's
        // common name without checking that it is a host name at all.
        SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
        ok = SSL_set_tlsext_host_name(ssl, destination.host.c_str()) == 1 && SSL_set1_host(ssl, destination.host.c_str()) == 1;
    }
    if (!ok)
        return fail(ErrorCode::Internal, fmt::format("could not set up TLS for {}", destination.host));
    return {};
}

std::optional<Error> refused_certificate(SSL* ssl, Destination const& destination)
{
    auto const verification = SSL_get_verify_result(ssl);
    if (verification == X509_V_OK)
        return std::nullopt;
    return Error { ErrorCode::Network,
        fmt::format("the certificate of {} was refused: {}", destination.authority, X509_verify_cert_error_string(verification)) };
}

asio::awaitable<Result<std::vector<tcp::endpoint>>> resolve(
    tcp::resolver& lookup, Destination const& destination, Resolver const& resolver, Clock::time_point deadline)
{
    std::vector<tcp::endpoint> endpoints;
    auto add = [&](std::string const& text) -> Result<void> {
        boost::system::error_code error;
        auto address = asio::ip::make_address(text, error);
        if (error)
            return fail(ErrorCode::Network, fmt::format("{} resolved to an invalid address \"{}\"", destination.host, text));
        endpoints.emplace_back(address, destination.port);
        return {};
    };
    if (destination.host_is_address) {
        if (auto added = add(destination.host); !added)
            co_return tl::unexpected(added.error());
        co_return endpoints;
    }
    if (resolver) {
        auto addresses = resolver(destination.host);
        if (!addresses)
            co_return fail(ErrorCode::Network, fmt::format("could not resolve {}: {}", destination.host, addresses.error().detail));
        for (auto const& text : *addresses) {
            if (auto added = add(text); !added)
                co_return tl::unexpected(added.error());
        }
    } else {
        // The system resolver cannot be interrupted in the middle of a lookup: a cancelled
        // lookup reports only once the system returns. The timer's handler may still be queued
        // when the lookup returns, so it reaches the lookup only through a pointer cleared then.
        auto target = std::make_shared<tcp::resolver*>(&lookup);
        asio::steady_timer timer(lookup.get_executor(), deadline);
        timer.async_wait([target](boost::system::error_code error) {
            if (!error && *target)
                (*target)->cancel();
        });
        auto [error, results] = co_await lookup.async_resolve(
            destination.host, std::to_string(destination.port), asio::as_tuple(asio::use_awaitable));
        *target = nullptr;
        timer.cancel();
        if (error == asio::error::operation_aborted)
            co_return fail(ErrorCode::Timeout, fmt::format("looking up {} timed out", destination.host));
        if (error)
            co_return fail(ErrorCode::Network, fmt::format("could not resolve {}: {}", destination.host, error.message()));
        for (auto const& entry : results)
            endpoints.push_back(entry.endpoint());
    }
    if (endpoints.empty())
        co_return fail(ErrorCode::Network, fmt::format("no address for {}", destination.host));
    co_return endpoints;
}

} // namespace quenderly::net::detail
