/*
 * Runs a loopback TCP or TLS server on a background thread and hands each accepted connection to a
 * test's script. The accept loop waits on both the listening socket and a wake pipe. A connection
 * goes through an optional handshake, then gets a Peer, through which the script reads and writes.
 * Whole requests travel from the Peer through a callback into a list under a mutex, which the test
 * thread copies out. Destruction wakes the loop, shuts down open clients and joins the threads
 * before it closes what they use.
 */
#include "scripted_server.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <stdexcept>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/pem.h>

namespace quenderly::net::testing {

namespace {

// The leading line break in the search text keeps a name such as X-Content-Length from matching.
// Parsing stops at the first non-digit, so "12\r\n" gives 12. A missing header, a value that is no
// number or one too large for size_t gives 0.
std::size_t content_length(std::string_view head)
{
    // Good enough for the requests our own client writes: one header, canonical spelling.
    constexpr std::string_view name = "\r\nContent-Length: ";
    auto at = head.find(name);
    if (at == std::string_view::npos)
        return 0;
    std::size_t length = 0;
    auto const* begin = head.data() + at + name.size();
    std::from_chars(begin, head.data() + head.size(), length);
    return length;
}

} // namespace

int listen_on_loopback(std::uint16_t& port)
{
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // The zeroed address asks for port 0, which lets the system choose; getsockname then
    // overwrites address with the port it chose.
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0
        || ::listen(listener, 128) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
        throw std::runtime_error("test server: cannot listen");
    port = ntohs(address.sin_port);
    return listener;
}

SSL_CTX* make_server_context(pki::KeyAndCertificate const& identity)
{
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    BIO* certificate_bio = BIO_new_mem_buf(identity.certificate_pem.data(), static_cast<int>(identity.certificate_pem.size()));
    X509* certificate = PEM_read_bio_X509(certificate_bio, nullptr, nullptr, nullptr);
    BIO* key_bio = BIO_new_mem_buf(identity.key_pem.data(), static_cast<int>(identity.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    bool const ok = certificate && key && SSL_CTX_use_certificate(context, certificate) == 1
        && SSL_CTX_use_PrivateKey(context, key) == 1;
    // The context holds its own references to both objects, so the local ones are released whether
    // or not loading worked. The free functions accept null, which covers PEM text that did not
    // parse.
    X509_free(certificate);
    EVP_PKEY_free(key);
    BIO_free(certificate_bio);
    BIO_free(key_bio);
    if (!ok) {
        SSL_CTX_free(context);
        throw std::runtime_error("test server: unusable key or certificate");
    }
    return context;
}

Peer::Peer(int socket, SSL* tls, std::function<void(ReceivedRequest)> record)
    : m_socket(socket)
    , m_tls(tls)
    , m_record(std::move(record))
{
}

// Returns the number of bytes read, or zero or less on close or error; callers treat both of those
// as the end of the connection.
long Peer::read_some(char* into, std::size_t size)
{
    if (m_tls)
        return SSL_read(m_tls, into, static_cast<int>(size));
    return ::recv(m_socket, into, size, 0);
}

std::optional<ReceivedRequest> Peer::read_request()
{
    char data[4096];
    std::size_t end;
    // One read may bring part of the head, or the head and more, so input gathers in m_buffered
    // across reads.
    while ((end = m_buffered.find("\r\n\r\n")) == std::string::npos) {
        long n = read_some(data, sizeof data);
        if (n <= 0)
            return std::nullopt;
        m_buffered.append(data, static_cast<std::size_t>(n));
    }
    ReceivedRequest request;
    // The 4 keeps the empty line in the head. If a 60-byte head and "hello" arrive in one read,
    // end is 56, the head takes 60 bytes and "hello" stays buffered for the body.
    request.head = m_buffered.substr(0, end + 4);
    m_buffered.erase(0, end + 4);
    auto const length = content_length(request.head);
    while (m_buffered.size() < length) {
        long n = read_some(data, sizeof data);
        if (n <= 0)
            return std::nullopt;
        m_buffered.append(data, static_cast<std::size_t>(n));
    }
    // Bytes past the body stay in m_buffered for the next read_request or read_exact.
    request.body = m_buffered.substr(0, length);
    m_buffered.erase(0, length);
    if (m_tls) {
        if (char const* name = SSL_get_servername(m_tls, TLSEXT_NAMETYPE_host_name))
            request.server_name = name;
    }
    // Recording comes before the script gets the request, so once a client sees an answer written
    // after this call, requests() already lists it. A request cut short is not recorded.
    m_record(request);
    return request;
}

std::optional<std::string> Peer::read_exact(std::size_t count)
{
    char data[4096];
    // Bytes left over from read_request count first. If the client closes too early, what did
    // arrive stays buffered.
    while (m_buffered.size() < count) {
        long n = read_some(data, sizeof data);
        if (n <= 0)
            return std::nullopt;
        m_buffered.append(data, static_cast<std::size_t>(n));
    }
    auto bytes = m_buffered.substr(0, count);
    m_buffered.erase(0, count);
    return bytes;
}

bool Peer::write(std::string_view bytes)
{
    while (!bytes.empty()) {
        // A single call may take only part of the bytes, so the loop drops what was accepted and
        // sends the rest. SSL_write has no counterpart to MSG_NOSIGNAL and relies on the SIGPIPE
        // setting made in the constructor.
        long n = m_tls ? SSL_write(m_tls, bytes.data(), static_cast<int>(bytes.size()))
                       : ::send(m_socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void Peer::wait_for_close()
{
    char data[4096];
    // An error also ends the loop, as does the shutdown made when the server is destroyed.
    while (read_some(data, sizeof data) > 0) { }
}

ScriptedServer::ScriptedServer(Script script, std::optional<pki::KeyAndCertificate> tls, Serving serving)
    : m_script(std::move(script))
    , m_serving(serving)
{
    // A client that hangs up mid-write must not kill the test process.
    std::signal(SIGPIPE, SIG_IGN);
    if (tls)
        m_tls = make_server_context(*tls);
    m_listener = listen_on_loopback(m_port);
    if (::pipe2(m_wake, O_CLOEXEC) != 0)
        throw std::runtime_error("test server: cannot listen");
    // The thread starts last because serve() uses the listener, the pipe and the TLS context at
    // once.
    m_thread = std::thread([this] { serve(); });
}

ScriptedServer::~ScriptedServer()
{
    [[maybe_unused]] auto written = ::write(m_wake[1], "x", 1);
    // Unblocks a script still reading from a client that never hung up.
    {
        // The sockets are shut down but not closed here: serve_one still owns them and closes each
        // one itself.
        std::lock_guard lock(m_mutex);
        for (int client : m_current)
            ::shutdown(client, SHUT_RDWR);
    }
    // serve() polls the listener and the pipe until it returns, so they are closed only after the
    // join.
    m_thread.join();
    ::close(m_listener);
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    if (m_tls)
        SSL_CTX_free(m_tls);
}

std::vector<ReceivedRequest> ScriptedServer::requests() const
{
    std::lock_guard lock(m_mutex);
    return m_requests;
}

void ScriptedServer::serve()
{
    for (;;) {
        pollfd waiting[2] { { m_listener, POLLIN, 0 }, { m_wake[0], POLLIN, 0 } };
        // The wake pipe is checked before accepting, so clients still queued at shutdown are not
        // served.
        if (::poll(waiting, 2, -1) < 0 || (waiting[1].revents & POLLIN))
            break;
        int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            continue;
        // Counted before the handshake, so a client that refuses the certificate still adds a
        // connection, though no request.
        ++m_connections;
        {
            std::lock_guard lock(m_mutex);
            m_current.push_back(client);
        }
        // One after another, the script runs on the accepting thread, and the next client waits in
        // the listen queue until it returns.
        if (m_serving == Serving::AllAtOnce)
            m_peers.emplace_back([this, client] { serve_one(client); });
        else
            serve_one(client);
    }
    // Clients accepted after the destructor shut down those it saw.
    {
        std::lock_guard lock(m_mutex);
        for (int client : m_current)
            ::shutdown(client, SHUT_RDWR);
    }
    // Joining the client threads here means that the destructor's join of m_thread covers them
    // too.
    for (auto& peer : m_peers)
        peer.join();
}

void ScriptedServer::serve_one(int client)
{
    SSL* tls = nullptr;
    bool ready = true;
    if (m_tls) {
        tls = SSL_new(m_tls);
        SSL_set_fd(tls, client);
        ready = SSL_accept(tls) == 1;
    }
    // A failed handshake skips the script, so nothing is recorded for that client.
    if (ready) {
        Peer peer(client, tls, [this](ReceivedRequest request) {
            std::lock_guard lock(m_mutex);
            m_requests.push_back(std::move(request));
        });
        m_script(peer);
        if (tls)
            SSL_shutdown(tls);
    }
    SSL_free(tls);
    std::lock_guard lock(m_mutex);
    // Removal and close share one lock. Otherwise the system could reuse the descriptor number
    // while m_current still listed it, and the destructor would shut down the wrong socket.
    std::erase(m_current, client);
    ::close(client);
}

// With "200 OK", no headers and the body "hi", this gives "HTTP/1.1 200 OK\r\nContent-Length:
// 2\r\n\r\nhi". The length is added after the caller's headers, so passing one as well would send
// it twice.
std::string reply(std::string_view status_line, std::vector<std::pair<std::string, std::string>> const& headers,
    std::string_view body)
{
    std::string text = fmt::format("HTTP/1.1 {}\r\n", status_line);
    for (auto const& [name, value] : headers)
        text += fmt::format("{}: {}\r\n", name, value);
    text += fmt::format("Content-Length: {}\r\n\r\n", body.size());
    text += body;
    return text;
}

std::string chunk(std::string_view data)
{
    // The size is in hexadecimal: the 11 bytes of "data: one\n\n" are announced as "b". Empty data
    // gives "0\r\n\r\n", which ends the body.
    return fmt::format("{:x}\r\n{}\r\n", data.size(), data);
}

} // namespace quenderly::net::testing
