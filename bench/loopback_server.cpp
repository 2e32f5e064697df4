/*
 * Answers HTTPS requests on loopback from whole responses built once in the constructor. Each
 * worker loops between accept and answer, which keeps a connection through the TLS handshake and
 * its requests until reading or writing fails. The workers share the answer map, TLS context and
 * listener without a lock, because these are set before the first thread starts and released only
 * after the last is joined.
 */
#include "loopback_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string_view>

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "scripted_server.h"

namespace quenderly::bench {

LoopbackServer::LoopbackServer(pki::KeyAndCertificate const& identity, std::map<std::string, std::string> bodies, unsigned threads)
{
    for (auto& [path, body] : bodies) {
        // The connection stays open after an answer, so the client finds its end by
        // Content-Length: 11 for {"ok":true}.
        m_answers.emplace(path,
            fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                body.size(), body));
    }
    // A client that hangs up mid-answer must not end the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    m_tls = net::testing::make_server_context(identity);
    m_listener = net::testing::listen_on_loopback(m_port);
    for (unsigned i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { serve(); });
}

LoopbackServer::~LoopbackServer()
{
    // Wakes every thread blocked in accept.
    ::shutdown(m_listener, SHUT_RDWR);
    // The shutdown reaches only the listener: a worker inside answer returns once its client hangs
    // up, so the join waits for that.
    for (auto& thread : m_threads)
        thread.join();
    ::close(m_listener);
    SSL_CTX_free(m_tls);
}

void LoopbackServer::serve()
{
    for (;;) {
        int socket = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (socket < 0)
            return;
        answer(socket);
        ::close(socket);
    }
}

void LoopbackServer::answer(int socket)
{
    // Sends small segments at once; Nagle's delay would otherwise count in the measured times.
    int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* tls = SSL_new(m_tls);
    SSL_set_fd(tls, socket);
    std::string buffered;
    char data[4096];
    bool open = SSL_accept(tls) == 1;
    // Every request of the connection in turn, until the client hangs up (its requests have no body).
    while (open) {
        std::size_t end;
        while (open && (end = buffered.find("\r\n\r\n")) == std::string::npos) {
            int n = SSL_read(tls, data, sizeof data);
            open = n > 0;
            if (open)
                buffered.append(data, static_cast<std::size_t>(n));
        }
        if (!open)
            break;
        auto const head = buffered.substr(0, end + 4);
        // Bytes past the blank line belong to the next request and stay buffered for the next
        // turn.
        buffered.erase(0, end + 4);
        // "GET /api/small HTTP/1.1": the path between the first two spaces, without its query.
        auto const first = head.find(' ');
        auto const second = head.find(' ', first + 1);
        auto path = first == std::string::npos || second == std::string::npos ? std::string {} : head.substr(first + 1, second - first - 1);
        // For "GET /api/small?x=1 HTTP/1.1" the spaces are at 3 and 18, giving 14 characters, cut
        // to "/api/small"; without a '?', npos keeps the whole path.
        path = path.substr(0, path.find('?'));
        auto found = m_answers.find(path);
        std::string_view answer = found != m_answers.end() ? std::string_view(found->second)
                                                           : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
        while (open && !answer.empty()) {
            int n = SSL_write(tls, answer.data(), static_cast<int>(answer.size()));
            open = n > 0;
            if (open)
                answer.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    SSL_shutdown(tls);
    SSL_free(tls);
}

} // namespace quenderly::bench
