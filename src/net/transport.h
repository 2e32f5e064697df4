// Internal to src/net: the road to a server that the HTTP and WebSocket clients share: where a
// URL points, name lookup, and the TLS context and host checks. Only src/net includes it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <openssl/ssl.h>

#include "net/http_client.h"
#include "url/url.h"

namespace quenderly::net::detail {

using Clock = std::chrono::steady_clock;

struct Destination {
    std::string host;  // a domain, or an IP address without brackets
    bool host_is_address { false };
    std::uint16_t port { 0 };
    std::string authority;  // "host:port", for messages
    std::string host_header;  // the host, and ":port" when it is not the scheme's default
};

Destination destination_of(url::URL const& url, std::uint16_t default_port);

// TLS 1.2 or later, the peer verified against the system's trust store (or SSL_CERT_FILE and
// SSL_CERT_DIR when set). Null, with the reason in failure, when it cannot be made.
std::shared_ptr<boost::asio::ssl::context> client_tls(std::string& failure);

// Server Name Indication and the host check for a connection to the destination: a host name
// must appear among the certificate's subject alternative names, an address as an IP SAN.
Result<void> prepare_tls(SSL* ssl, Destination const& destination);

// Why the handshake failed, when the peer's certificate was refused; none otherwise.
std::optional<Error> refused_certificate(SSL* ssl, Destination const& destination);

// The destination's endpoints: its own address, the resolver's answer, or the system's lookup,
// which gives up at the deadline.
boost::asio::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>> resolve(
    boost::asio::ip::tcp::resolver& lookup, Destination const& destination, Resolver const& resolver,
    Clock::time_point deadline);

} // namespace quenderly::net::detail
