// Requests and answers as the application sees them, without the HTTP library's types, so that
// only the connection code compiles the library's templates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quenderly::server {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
    std::string method; // as sent: "GET", "HEAD", "POST", ...
    std::string target; // origin form: "/path?query"
    Headers headers;
    std::string body;
    // Who sent it, as the server groups clients: an IPv4 address, or the /64 network of an
    // IPv6 address (one host easily holds a whole /64).
    std::string client;
    // The request asks to become a WebSocket (the network side checked its handshake headers); a
    // route takes it by answering with an Upgrade (server/websocket.h).
    bool websocket = false;

    // The first header of that name, compared without regard to case.
    std::optional<std::string_view> header(std::string_view name) const;
};

struct Response {
    std::uint16_t status = 200;
    Headers headers;
    std::string body;
};

// {"error": code, "message": message} with the given status.
Response json_error(std::uint16_t status, std::string_view code, std::string_view message);
Response json_answer(std::uint16_t status, std::string body);
Response redirect(std::uint16_t status, std::string location);

} // namespace quenderly::server
