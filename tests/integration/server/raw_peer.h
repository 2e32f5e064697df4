// A client of the Vantrel server that does what the shell's HTTP client never would: connects
// from another loopback address, stays silent, or sends a request that never ends. Blocking,
// with time-outs, so that a server that stops answering fails the test instead of hanging it.
#pragma once

#include <cerrno>
#include <csignal>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace quenderly::server::testing {

class RawPeer {
public:
    enum class Reading { AsItComes, Slowly };

    // Connects over TCP from `source` (any 127.x.y.z address works on Linux). A slow reader
    // keeps its receive buffer small, so that the server can have little in flight towards it.
    RawPeer(std::uint16_t port, std::string const& source = "127.0.0.1", Reading reading = Reading::AsItComes)
        : m_port(port)
    {
        // TLS writes to a connection the server closed: a failed write, not the end of the test.
        ::signal(SIGPIPE, SIG_IGN);
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in from {};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval timeout { 10, 0 };
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        ::setsockopt(m_fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
        if (reading == Reading::Slowly) {
            int size = 4096;
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        }
        if (::bind(m_fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0
            || ::connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
            throw std::runtime_error("could not connect from " + source);
    }
    RawPeer(RawPeer const&) = delete;
    RawPeer& operator=(RawPeer const&) = delete;
    ~RawPeer()
    {
        m_tls.reset();
        if (m_fd >= 0)
            ::close(m_fd);
    }

    void close()
    {
        m_tls.reset();
        ::close(m_fd);
        m_fd = -1;
    }

    // Whether the server closed the connection within `wait`, before any TLS.
    bool closed_by_server(std::chrono::milliseconds wait)
    {
        pollfd entry { m_fd, POLLIN, 0 };
        if (::poll(&entry, 1, static_cast<int>(wait.count())) != 1)
            return false;
        char byte = 0;
        auto got = ::recv(m_fd, &byte, 1, 0);
        return got == 0 || (got < 0 && errno == ECONNRESET);
    }

    // Trusts any certificate: these tests are about what the server takes, not who it is.
    bool handshake()
    {
        std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
        m_tls.reset(SSL_new(context.get()));
        SSL_set_fd(m_tls.get(), m_fd);
        SSL_set_tlsext_host_name(m_tls.get(), "web.acme.quenderly.space");
        return SSL_connect(m_tls.get()) == 1;
    }

    bool send(std::string_view bytes)
    {
        while (!bytes.empty()) {
            int written = SSL_write(m_tls.get(), bytes.data(), static_cast<int>(bytes.size()));
            if (written <= 0)
                return false;
            bytes.remove_prefix(static_cast<std::size_t>(written));
        }
        return true;
    }

    // Whether the server has sent an answer (or closed) by now. TLS records of its own, such as
    // session tickets, are no answer.
    bool answer_waiting()
    {
        pollfd entry { m_fd, POLLIN, 0 };
        if (SSL_pending(m_tls.get()) > 0)
            return true;
        if (::poll(&entry, 1, 0) != 1)
            return false;
        int flags = ::fcntl(m_fd, F_GETFL);
        ::fcntl(m_fd, F_SETFL, flags | O_NONBLOCK);
        char byte = 0;
        int peeked = SSL_peek(m_tls.get(), &byte, 1);
        int error = SSL_get_error(m_tls.get(), peeked);
        ::fcntl(m_fd, F_SETFL, flags);
        return peeked > 0 || (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE);
    }

    // The status of one answer (its body read and dropped); none when none came.
    std::optional<int> read_status()
    {
        std::string text;
        std::size_t head_end = std::string::npos;
        while ((head_end = text.find("\r\n\r\n")) == std::string::npos) {
            if (!read_some(text))
                return std::nullopt;
        }
        auto length_at = text.find("Content-Length: ");
        std::size_t length = length_at < head_end ? std::stoul(text.substr(length_at + 16)) : 0;
        while (text.size() < head_end + 4 + length) {
            if (!read_some(text))
                return std::nullopt;
        }
        m_last_answer = text.substr(0, head_end + 4 + length);
        if (!text.starts_with("HTTP/1.1 "))
            return std::nullopt;
        return std::stoi(text.substr(9, 3));
    }

    std::string const& last_answer() const { return m_last_answer; }

    // Reads and drops everything until the server closes; false when it is still open after
    // the read time-out.
    bool read_until_closed()
    {
        std::string scratch;
        for (;;) {
            errno = 0;
            if (!read_some(scratch))
                break;
            scratch.clear();
        }
        return errno != EAGAIN && errno != EWOULDBLOCK;
    }

    // Reads until `text` has come `times` times; false when the server closed first or stayed
    // silent for the read time-out.
    bool read_until(std::string_view text, std::size_t times = 1)
    {
        std::string seen;
        std::size_t found = 0;
        for (;;) {
            std::size_t from = 0;
            for (auto at = seen.find(text); at != std::string::npos; at = seen.find(text, from)) {
                ++found;
                from = at + text.size();
            }
            if (found >= times)
                return true;
            // Only a tail shorter than the text can still begin one.
            seen.erase(0, std::max(from, seen.size() - std::min(seen.size(), text.size() - 1)));
            if (!read_some(seen))
                return false;
        }
    }

    // One request with the headers a client must send; the answer's status.
    std::optional<int> request(std::string_view method, std::string_view path, std::string_view headers = {}, std::string_view body = {})
    {
        std::string text = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\nHost: web.acme.quenderly.space:"
            + std::to_string(m_port) + "\r\n" + std::string(headers) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + std::string(body);
        if (!send(text))
            return std::nullopt;
        return read_status();
    }

private:
    bool read_some(std::string& text)
    {
        char buffer[16 * 1024];
        int got = SSL_read(m_tls.get(), buffer, sizeof buffer);
        if (got <= 0)
            return false;
        text.append(buffer, static_cast<std::size_t>(got));
        return true;
    }

    std::uint16_t m_port;
    int m_fd { -1 };
    std::unique_ptr<SSL, decltype(&SSL_free)> m_tls { nullptr, SSL_free };
    std::string m_last_answer;
};

} // namespace quenderly::server::testing
