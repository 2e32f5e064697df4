#include "loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

namespace quenderly::bench {

namespace {

SSL_CTX* server_context(pki::KeyAndCertificate const& identity)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    BIO* certificate_bio = BIO_new_mem_buf(identity.certificate_pem.data(), static_cast<int>(identity.certificate_pem.size()));
    X509* certificate = PEM_read_bio_X509(certificate_bio, nullptr, nullptr, nullptr);
    BIO* key_bio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    bool const ok = certificate && key && SSL_CTX_use_certificate(context, certificate) == 1
        && SSL_CTX_use_PrivateKey(context, key) == 1;
    X509_free(certificate);
    EVP_PKEY_free(key);
    BIO_free(certificate_bio);
    BIO_free(key_bio);
    if (!ok) {
        SSL_CTX_free(context);
        throw std::runtime_error("bench server: unusable key or certificate");
    }
    return context;
}

} // namespace

LoopbackServer::LoopbackServer(pki::KeyAndCertificate const& identity, std::map<std::string, std::string> bodies, unsigned threads)
{
    for (auto& [path, body] : bodies) {
        m_answers.emplace(path,
            fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                body.size(), body));
    }
    // A client that hangs up mid-answer must not end the benchmark.
    std::signal(SIGPIPE, SIG_IGN);
    m_tls = server_context(identity);
    m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (m_listener < 0 || ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(m_listener, 128) != 0 || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("bench server: cannot listen");
    m_port = ntohs(address.sin_port);
    for (unsigned i = 0; i < threads; ++i)
        m_threads.emplace_back([this] { serve(); });
}

LoopbackServer::~LoopbackServer()
{
    // Wakes every thread blocked in accept.
    ::shutdown(m_listener, SHUT_RDWR);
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
    int on = 1;
    ::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* tls = SSL_new(m_tls);
    SSL_set_fd(tls, socket);
    std::string head;
    char data[4096];
    if (SSL_accept(tls) == 1) {
        while (head.find("\r\n\r\n") == std::string::npos) {
            int n = SSL_read(tls, data, sizeof data);
            if (n <= 0)
                break;
            head.append(data, static_cast<std::size_t>(n));
        }
    }
    // "GET /api/small HTTP/1.1": the path between the first two spaces, without its query.
    auto const first = head.find(' ');
    auto const second = head.find(' ', first + 1);
    auto path = first == std::string::npos || second == std::string::npos ? std::string {} : head.substr(first + 1, second - first - 1);
    path = path.substr(0, path.find('?'));
    auto found = m_answers.find(path);
    std::string_view answer = found != m_answers.end() ? std::string_view(found->second)
                                                       : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    while (!head.empty() && !answer.empty()) {
        int n = SSL_write(tls, answer.data(), static_cast<int>(answer.size()));
        if (n <= 0)
            break;
        answer.remove_prefix(static_cast<std::size_t>(n));
    }
    SSL_shutdown(tls);
    SSL_free(tls);
}

} // namespace quenderly::bench
