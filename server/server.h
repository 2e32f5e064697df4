// The Vantrel server: a team's workspace server as the shell sees it. HTTPS only, one network
// thread and a small pool for password checks, state in SQLite inside its data folder. Start it
// in process (tests) or from main().
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.h"
#include "pki/pki.h"

namespace quenderly::server {

enum class DesktopSignIn { On, Off };
// Whether the Vantrel's chat opens in the desktop app ("/api/chat/page") or on the dashboard.
enum class AppChat { On, Off };

using Clock = std::function<std::chrono::system_clock::time_point()>;

// What the server takes on at once, so that no single client can use it up. A client is an IPv4
// address or an IPv6 /64.
struct Limits {
    std::size_t connections = 512; // held open; lowered to fit the process's descriptor limit
    std::size_t connections_per_client = 32;
    std::chrono::milliseconds handshake_timeout { 5000 };
    // For each request to come in whole; an event stream or a WebSocket lifts it.
    std::chrono::milliseconds request_timeout { 30000 };
    std::size_t password_checks = 2;        // Argon2id checks running at once, off the network thread
    std::size_t password_checks_queued = 8; // waiting beyond those; a sign-in past that hears 503
    std::size_t device_requests = 1000;     // computer-link requests not yet expired
    std::size_t device_requests_per_client = 10;
    // A computer's socket is pinged this often, and dropped when nothing came from it for so long.
    std::chrono::milliseconds computer_ping_interval { 20000 };
    std::chrono::milliseconds computer_silence { 45000 };
    // What one reader of an event stream or a WebSocket may fall behind by before it is cut off.
    std::size_t stream_queue_bytes = 1024 * 1024;
};

// The Vantrel's own chat agent and its event streams.
struct ChatSettings {
    std::chrono::milliseconds pacing { 80 }; // between the pieces of a reply
    std::chrono::milliseconds heartbeat { 15000 }; // a quiet event stream sends one this often
};

struct Settings {
    std::string address = "127.0.0.1";
    std::uint16_t port = 8443; // 0: any free port, read it back with Server::port()
    std::filesystem::path data_dir = "vantrel-data";
    // Both or neither; without them the server makes its own from a CA in the data folder.
    std::optional<std::filesystem::path> certificate_file;
    std::optional<std::filesystem::path> key_file;
    std::string label = "acme";              // the workspace; the host is "web." + label + domain
    std::string domain = ".quenderly.space"; // one of the service domains, with its leading dot
    DesktopSignIn desktop_sign_in = DesktopSignIn::On;
    AppChat app_chat = AppChat::On;
    ChatSettings chat;
    Clock clock; // empty: the system clock. Tests move time forward instead of sleeping.
    Limits limits;

    std::string public_host() const { return "web." + label + domain; }
};

// Checks the settings that do not need the file system: label, domain, certificate pair.
Result<void> check(Settings const& settings);

class Server {
public:
    // Opens the data folder, prepares TLS, binds and starts serving on a thread of its own.
    // Fails with a reason when any of that goes wrong; nothing keeps running then.
    static Result<std::unique_ptr<Server>> start(Settings settings);

    ~Server(); // stop()s
    Server(Server const&) = delete;
    Server& operator=(Server const&) = delete;

    std::uint16_t port() const;
    std::string const& address() const;
    // The CA that signed the server's certificate; empty when the certificate came from files.
    std::filesystem::path const& ca_file() const;

    // Stops accepting, closes open connections and joins the worker. Idempotent; any thread
    // except the worker itself.
    void stop();

private:
    struct Impl;
    explicit Server(std::unique_ptr<Impl>);
    std::unique_ptr<Impl> m_impl;
};

// A CA as the server makes one for its data folder: it vouches only for names under the service
// domains, "localhost" and the loopback addresses. The server keeps such a CA in its folder and
// replaces any other at its next start.
Result<pki::KeyAndCertificate> make_local_ca(std::string_view common_name);

// Adds a user to the data folder's database (made if missing). Refused when the name is taken
// or is not 1 to 64 characters of A-Z, a-z, 0-9, ".", "_" and "-"; the password must not be empty.
Result<void> add_user(std::filesystem::path const& data_dir, std::string_view name, std::string_view password);

} // namespace quenderly::server
