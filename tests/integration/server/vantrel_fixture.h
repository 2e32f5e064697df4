// A Vantrel server started in process on 127.0.0.1 with a fresh data folder, and the shell's own
// HTTP client pointed at it. Time is the test's: the server's clock stands still until advance()
// moves it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "net/http_client.h"
#include "pki/pki.h"
#include "server/server.h"

namespace quenderly::server::testing {

inline constexpr char const* host = "web.acme.quenderly.space";
inline constexpr char const* alice_password = "correct horse battery staple";
inline constexpr char const* bob_password = "hunter2 but longer";

// One CA for the whole test program, trusted by every client through SSL_CERT_FILE; each data
// folder gets a copy, so the servers' certificates chain to it.
inline pki::KeyAndCertificate const& test_ca()
{
    static pki::KeyAndCertificate const ca = [] {
        auto made = make_local_ca("Vantrel test CA");
        if (!made)
            throw std::runtime_error("test CA: " + made.error().detail);
        auto file = std::filesystem::temp_directory_path() / fmt::format("vantrel-test-ca-{}.pem", ::getpid());
        std::ofstream(file) << made->certificate_pem;
        ::setenv("SSL_CERT_FILE", file.c_str(), 1);
        return *made;
    }();
    return ca;
}

inline std::filesystem::path fresh_folder()
{
    static std::atomic<int> counter { 0 };
    auto folder = std::filesystem::temp_directory_path() / fmt::format("vantrel-test-{}-{}", ::getpid(), counter++);
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// The part of a Set-Cookie header before its attributes: "name=value".
inline std::string cookie_pair(std::string_view set_cookie)
{
    return std::string(set_cookie.substr(0, set_cookie.find(';')));
}

// The session cookie's payload as JSON, read the way the shell reads it.
inline nlohmann::json session_payload(std::string_view cookie)
{
    auto value = cookie.substr(cookie.find('=') + 1);
    auto payload = base64::decode_url(value.substr(0, value.find('.')));
    if (!payload)
        return nullptr;
    return nlohmann::json::parse(*payload, nullptr, false);
}

// The value of the only pair named `name`, as the server reads forms and queries.
inline std::optional<std::string> pair_value(std::vector<std::pair<std::string, std::string>> const& pairs, std::string_view name)
{
    std::optional<std::string> found;
    for (auto const& [key, value] : pairs) {
        if (key == name) {
            if (found)
                return std::nullopt;
            found = value;
        }
    }
    return found;
}

inline nlohmann::json json_of(net::Response const& response)
{
    return nlohmann::json::parse(response.body, nullptr, false);
}

// How long the test's own client waits for the server.
inline constexpr std::chrono::milliseconds answer_wait = std::chrono::minutes(5);

struct VantrelOptions {
    DesktopSignIn desktop_sign_in = DesktopSignIn::On;
    // A folder the test keeps (for restarts); users and CA are added when it has no database.
    std::optional<std::filesystem::path> data_dir {};
    AppChat app_chat = AppChat::On;
    Limits limits {};
    // Replies come as fast as the server can hand them out.
    ChatSettings chat { .pacing = std::chrono::milliseconds(0) };
};

class Vantrel {
public:
    Vantrel()
        : Vantrel(VantrelOptions {})
    {
    }

    explicit Vantrel(VantrelOptions options)
        : m_folder(options.data_dir.value_or(fresh_folder()))
        , m_owns_folder(!options.data_dir)
        , m_offset(std::make_shared<std::atomic<std::int64_t>>(0))
    {
        auto const& ca = test_ca();
        if (!std::filesystem::exists(m_folder / "vantrel.db")) {
            std::ofstream(m_folder / "ca.pem") << ca.certificate_pem;
            std::ofstream(m_folder / "ca-key.pem") << ca.key_pem;
            expect_ok(add_user(m_folder, "alice", alice_password));
            expect_ok(add_user(m_folder, "bob", bob_password));
        }
        Settings settings;
        settings.address = "127.0.0.1";
        settings.port = 0;
        settings.data_dir = m_folder;
        settings.desktop_sign_in = options.desktop_sign_in;
        settings.app_chat = options.app_chat;
        settings.limits = options.limits;
        settings.chat = options.chat;
        // Stands still but for advance(): waits that the server measures must not depend on how
        // long a loaded machine takes to get there.
        settings.clock = [start = std::chrono::system_clock::now(), offset = m_offset] {
            return start + std::chrono::milliseconds(offset->load());
        };
        auto started = Server::start(std::move(settings));
        if (!started)
            throw std::runtime_error("server: " + started.error().detail);
        m_server = std::move(*started);
        net::ClientOptions client_options;
        client_options.resolver = [](std::string_view) -> Result<std::vector<std::string>> {
            return std::vector<std::string> { "127.0.0.1" };
        };
        // Every test at once, each server hashing passwords: a loaded machine answers late, and
        // the tests wait for the answer rather than for the client's usual deadlines.
        client_options.connect_timeout = answer_wait;
        client_options.request_timeout = answer_wait;
        m_client.emplace(client_options);
    }

    ~Vantrel()
    {
        m_server.reset();
        if (m_owns_folder) {
            std::error_code ignored;
            std::filesystem::remove_all(m_folder, ignored);
        }
    }

    std::filesystem::path const& folder() const { return m_folder; }
    Server& server() { return *m_server; }
    std::uint16_t port() const { return m_server->port(); }
    std::string origin() const { return fmt::format("https://{}:{}", host, port()); }
    std::string url(std::string_view path) const { return origin() + std::string(path); }
    net::HttpClient const& client() const { return *m_client; }

    void advance(std::chrono::milliseconds by) { *m_offset += by.count(); }

    net::Response send(std::string method, std::string_view path, net::Headers headers = {}, std::string body = {}) const
    {
        net::Request request { std::move(method), url(path), std::move(headers), std::move(body) };
        auto response = m_client->send(request);
        if (!response)
            throw std::runtime_error(fmt::format("{} {}: {}", request.method, path, response.error().detail));
        return *response;
    }

    net::Response get(std::string_view path, std::string cookie = {}) const
    {
        net::Headers headers;
        if (!cookie.empty())
            headers.emplace_back("Cookie", std::move(cookie));
        return send("GET", path, std::move(headers));
    }

    // A form post as a page of this Vantrel sends it: with its Origin.
    net::Response post_form(std::string_view path, std::string body, std::string cookie = {}) const
    {
        net::Headers headers { { "Content-Type", "application/x-www-form-urlencoded" }, { "Origin", origin() } };
        if (!cookie.empty())
            headers.emplace_back("Cookie", std::move(cookie));
        return send("POST", path, std::move(headers), std::move(body));
    }

    net::Response post_json(std::string_view path, nlohmann::json const& body, std::string cookie = {}) const
    {
        net::Headers headers { { "Content-Type", "application/json" } };
        if (!cookie.empty()) {
            headers.emplace_back("Cookie", std::move(cookie));
            headers.emplace_back("Origin", origin());
        }
        return send("POST", path, std::move(headers), body.dump());
    }

    // Signs in through the sign-in form and gives the session cookie ("__Host-vantrel_session=...").
    std::string sign_in(std::string_view name, std::string_view password) const
    {
        auto response = post_form("/login", fmt::format("name={}&password={}", name, password_form(password)));
        if (response.status != 303 || !response.header("Set-Cookie"))
            throw std::runtime_error(fmt::format("sign-in of {} answered {}", name, response.status));
        return cookie_pair(*response.header("Set-Cookie"));
    }

private:
    static void expect_ok(Result<void> const& done)
    {
        if (!done)
            throw std::runtime_error("set-up: " + done.error().detail);
    }
    static std::string password_form(std::string_view password)
    {
        std::string out;
        for (char c : password)
            out += c == ' ' ? '+' : c;
        return out;
    }

    std::filesystem::path m_folder;
    bool m_owns_folder;
    std::shared_ptr<std::atomic<std::int64_t>> m_offset;
    std::unique_ptr<Server> m_server;
    std::optional<net::HttpClient> m_client;
};

// The Origin a request shows: none (a same-origin GET in a browser), the Vantrel's, another site's.
enum class Origin { None, Own, Foreign };

inline net::Headers with_origin(Vantrel const& vantrel, Origin origin, net::Headers headers)
{
    if (origin != Origin::None)
        headers.emplace_back("Origin", origin == Origin::Own ? vantrel.origin() : "https://web.evil.quenderly.space");
    return headers;
}

} // namespace quenderly::server::testing
