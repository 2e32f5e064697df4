// A loopback server for client tests: each connection runs a script that reads the request and
// writes whatever bytes the test wants (well-formed or not), over plain TCP or TLS.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <openssl/ssl.h>

#include "pki/pki.h"

namespace quenderly::net::testing {

struct ReceivedRequest {
    std::string head;  // request line and headers, up to and including the empty line
    std::string body;  // as announced by Content-Length
    std::string server_name;  // the TLS client's Server Name Indication, if any
};

class Peer {
public:
    // Reads one request head and its Content-Length body, and records it. std::nullopt when the
    // client closed or broke the connection first.
    std::optional<ReceivedRequest> read_request();
    // Exactly count bytes after the request; std::nullopt when the client closed first.
    std::optional<std::string> read_exact(std::size_t count);
    // False once the client is gone.
    bool write(std::string_view bytes);
    // Reads and discards until the client closes the connection.
    void wait_for_close();

private:
    friend class ScriptedServer;
    Peer(int socket, SSL* tls, std::function<void(ReceivedRequest)> record);
    long read_some(char* into, std::size_t size);

    int m_socket;
    SSL* m_tls;
    std::function<void(ReceivedRequest)> m_record;
    std::string m_buffered;
};

class ScriptedServer {
public:
    using Script = std::function<void(Peer&)>;
    enum class Serving { OneAfterAnother, AllAtOnce };

    // Listens on 127.0.0.1 with a port of the system's choosing; with `tls`, speaks https with
    // that key and certificate. Connections are served one after the other, or each on a thread
    // of its own as it comes.
    explicit ScriptedServer(
        Script script, std::optional<pki::KeyAndCertificate> tls = std::nullopt, Serving serving = Serving::OneAfterAnother);
    ~ScriptedServer();

    std::uint16_t port() const { return m_port; }
    std::vector<ReceivedRequest> requests() const;
    int connections() const { return m_connections.load(); }

private:
    void serve();
    void serve_one(int client);

    Script m_script;
    Serving m_serving;
    SSL_CTX* m_tls { nullptr };
    int m_listener { -1 };
    int m_wake[2] { -1, -1 };
    std::uint16_t m_port { 0 };
    std::atomic<int> m_connections { 0 };
    mutable std::mutex m_mutex;
    std::vector<int> m_current;  // the clients being served, under m_mutex
    std::vector<ReceivedRequest> m_requests;
    std::thread m_thread;
    std::vector<std::thread> m_peers;  // with Serving::AllAtOnce; only the accepting thread touches it
};

// "HTTP/1.1 <status line>\r\n" + headers + Content-Length + body.
std::string reply(std::string_view status_line, std::vector<std::pair<std::string, std::string>> const& headers,
    std::string_view body);

// A listening socket on 127.0.0.1 with a port of the system's choosing; throws when it cannot.
int listen_on_loopback(std::uint16_t& port);

// A TLS server context with that key and certificate; throws when they are unusable.
SSL_CTX* make_server_context(pki::KeyAndCertificate const& identity);

// One chunk of a chunked body ("" gives the last chunk).
std::string chunk(std::string_view data);

} // namespace quenderly::net::testing
