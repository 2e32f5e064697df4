// Shared by the start screen's tests: a Vantrel stand-in that speaks https for the test dashboard
// host on 127.0.0.1, the resolver that sends that host there, a browser's side of the sign-in's
// loopback callback, and a reader of this process's standard error.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "framework/app.h"
#include "framework/window.h"
#include "lib/start_screen.h"
#include "scripted_server.h"
#include "shell_fixture.h"
#include "test_pki.h"
#include "test_support.h"
#include "url/url.h"

namespace quenderly::testing {

using namespace std::chrono_literals;

inline constexpr char acme[] = "https://web.acme.quenderly.space/";
inline constexpr char not_open[] = "The sign-in screen is no longer open for this Vantrel.";

inline url::URL parsed(std::string const& text)
{
    auto url = url::parse(text);
    EXPECT_TRUE(url.has_value()) << text;
    return *url;
}

// Guards every wait in these tests, so that a fault fails a test instead of hanging it.
inline constexpr auto guard = 10s;

inline constexpr char start_page[] = "quenderly://localhost/index.html";

// The shell started on the headless backend, its main window on the start screen.
class StartTest : public ShellTest {
protected:
    void SetUp() override
    {
        ShellTest::SetUp();
        start();
    }

    framework::Webview main_webview() const { return *app().webview("main"); }
    lib::AskedFor& asked_for() const { return app().state<lib::AskedFor>(); }
    std::vector<std::string> navigations() { return driver().webview("main").navigations; }
};

// Every host resolves to the loopback stand-in; the certificate names the test dashboard host.
inline lib::ProbeOptions to_loopback(std::chrono::milliseconds timeout = guard)
{
    return lib::ProbeOptions {
        .resolver = [](std::string_view) -> Result<std::vector<std::string>> { return std::vector<std::string> { "127.0.0.1" }; },
        .timeout = timeout,
    };
}

// A Vantrel stand-in: every request gets the same bytes; an empty answer keeps the connection
// silent until the client gives up.
class Vantrel {
public:
    explicit Vantrel(std::string answer)
        : m_server(
              [answer](net::testing::Peer& peer) {
                  if (!peer.read_request())
                      return;
                  if (answer.empty())
                      peer.wait_for_close();
                  else
                      peer.write(answer);
              },
              net::testing::test_pki().server)
    {
    }

    // What the user types: the dashboard host with the stand-in's port.
    std::string address() const { return fmt::format("{}:{}", net::testing::dashboard_host, m_server.port()); }
    std::string origin_root() const { return fmt::format("https://{}/", address()); }
    std::vector<net::testing::ReceivedRequest> requests() const { return m_server.requests(); }
    int connections() const { return m_server.connections(); }

private:
    net::testing::ScriptedServer m_server;
};

// A status line and headers with an empty body, as HEAD is answered.
inline std::string head_answer(std::string_view status_line)
{
    return fmt::format("HTTP/1.1 {}\r\nContent-Length: 0\r\n\r\n", status_line);
}

// One request of a browser to the sign-in's loopback listener: the whole answer, "" when the
// connection was closed without one, none when nothing listens on the port.
inline std::optional<std::string> browser_get(std::uint16_t port, std::string const& target)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    timeval timeout { std::chrono::duration_cast<std::chrono::seconds>(guard).count(), 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    auto request = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", target, port);
    // A closed listener resets the connection; the write may then fail, which is fine.
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string answer;
    char buffer[4096];
    for (;;) {
        auto got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0)
            break;
        answer.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return answer;
}

// Redirects this process's standard error into a pipe for as long as it lives.
class StandardError {
public:
    StandardError()
    {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) == 0) {
            m_read = ends[0];
            m_saved = ::dup(STDERR_FILENO);
            ::dup2(ends[1], STDERR_FILENO);
            ::close(ends[1]);
        }
    }
    StandardError(StandardError const&) = delete;
    StandardError& operator=(StandardError const&) = delete;
    ~StandardError()
    {
        if (m_saved >= 0) {
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
        }
        if (m_read >= 0)
            ::close(m_read);
    }

    // The next whole line written, without its line end; none when no line came within the guard.
    std::optional<std::string> next_line()
    {
        auto deadline = std::chrono::steady_clock::now() + guard;
        for (;;) {
            if (auto end = m_buffered.find('\n'); end != std::string::npos) {
                auto line = m_buffered.substr(0, end);
                m_buffered.erase(0, end + 1);
                return line;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
            pollfd entry { m_read, POLLIN, 0 };
            if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0)
                return std::nullopt;
            char buffer[1024];
            auto got = ::read(m_read, buffer, sizeof buffer);
            if (got <= 0)
                return std::nullopt;
            m_buffered.append(buffer, static_cast<std::size_t>(got));
        }
    }

    // Everything written so far, without waiting.
    std::string written_so_far()
    {
        for (;;) {
            pollfd entry { m_read, POLLIN, 0 };
            if (::poll(&entry, 1, 0) <= 0)
                break;
            char buffer[1024];
            auto got = ::read(m_read, buffer, sizeof buffer);
            if (got <= 0)
                break;
            m_buffered.append(buffer, static_cast<std::size_t>(got));
        }
        return std::exchange(m_buffered, {});
    }

private:
    int m_read { -1 };
    int m_saved { -1 };
    std::string m_buffered;
};

} // namespace quenderly::testing
