// The browser sign-in's pieces that need no window: PKCE tokens, the one-shot loopback listener the
// browser returns to, the exchange handed to the start screen, and the reading of the probe's answer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/result.h"

namespace quenderly::device_key {
class DeviceKey;
}

namespace quenderly::sign_in {

// n bytes from the system's random source as base64url without padding. Safe on any thread. A
// failing random source stops the program: no sign-in may go on with a guessable token.
std::string random_token(std::size_t n);

// The PKCE S256 challenge of a verifier: base64url, no padding, of SHA-256 of its ASCII text.
std::string challenge(std::string_view verifier);

// A TCP listener on 127.0.0.1 whose port the system chose. Owns its socket; closes it when destroyed.
class Listener {
public:
    // Errors: "Can't wait for the browser: <system error>" when the socket cannot be opened, else
    // the system's error text.
    static Result<Listener> open();

    Listener(Listener&& other) noexcept;
    Listener& operator=(Listener&& other) noexcept;
    Listener(Listener const&) = delete;
    Listener& operator=(Listener const&) = delete;
    ~Listener();

    std::uint16_t port() const { return m_port; }
    int descriptor() const { return m_fd; }

private:
    Listener(int fd, std::uint16_t port);

    int m_fd { -1 };
    std::uint16_t m_port { 0 };
};

struct WaitLimits {
    // How long the whole wait may take.
    std::chrono::milliseconds deadline { std::chrono::seconds(600) };
    // How long one connection may take to deliver its request head and take its answer.
    // Browsers open idle connections ahead of use, and a client trickling bytes must not keep
    // its place either.
    std::chrono::milliseconds connection_budget { std::chrono::seconds(5) };
    // How many connections are served at once, each on its own budget; further ones are closed
    // as soon as they are accepted.
    std::size_t connections { 16 };
};

// Serves connections, several at once, until one brings "GET /callback" with a well-formed
// "code" and exactly this "state"; answers every request with one of the three pages. Gives the
// code once its answer is written, or std::nullopt at the deadline or once `cancelled` is seen
// raised (checked at least every 100 ms). Blocks; run it on its own thread.
std::optional<std::string> wait_for_code(Listener& listener, std::string_view state, std::atomic<bool> const& cancelled,
    WaitLimits limits = {});

enum class Answer { Ok, BadRequest, NotFound };

// The exact bytes of an answer page: head and one-line HTML body.
std::string respond(Answer answer);

// The device's proof for one sign-in: its public key and its signature of the code.
struct Device {
    std::string key;
    std::string signature;

    // Signs the code for the desktop exchange. On failure writes a line on standard error and
    // gives no proof; the sign-in goes on without it.
    static std::optional<Device> sign(device_key::DeviceKey const& device_key, std::string_view code);
};

// What the start screen posts to the Vantrel's exchange endpoint.
struct Exchange {
    std::string action;  // absolute URL of the exchange endpoint
    std::string code;
    std::string verifier;
    std::optional<Device> device;
};

// Keys in the order action, code, verifier, device; without a proof the "device" key is left
// out rather than null.
nlohmann::ordered_json to_json(Exchange const& exchange);

// Whether a Vantrel offers desktop sign-in, as its exchange endpoint's answer shows.
enum class Availability { Supported, Unavailable, Unverified };

// "supported", "unavailable" or "unverified".
std::string_view to_string(Availability availability);

// The probe reads at most this much of an answer's body.
inline constexpr std::size_t probe_body_limit = 8192;

// Gives the body's next chunk, std::nullopt at its end, or an error when it cannot be read.
using NextChunk = std::function<Result<std::optional<std::string>>()>;

// Judges the probe's answer from its status and body. The body is read only for 401 and 403,
// and no further than probe_body_limit; every doubt is Unverified.
Availability probe_response(unsigned status, NextChunk const& next_chunk);

} // namespace quenderly::sign_in
