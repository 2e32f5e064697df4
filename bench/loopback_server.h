// An HTTPS server on 127.0.0.1 for the pass-through benchmark: several threads, each taking one
// connection at a time and keeping it until the client hangs up, answering every request from
// memory with the body its path names. A client holds a thread per connection it keeps.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "pki/pki.h"

struct ssl_ctx_st;

namespace quenderly::bench {

class LoopbackServer {
public:
    // bodies: path → body, answered as application/json; other paths get 404.
    LoopbackServer(pki::KeyAndCertificate const& identity, std::map<std::string, std::string> bodies, unsigned threads);
    ~LoopbackServer();

    std::uint16_t port() const { return m_port; }

private:
    void serve();
    void answer(int socket);

    std::map<std::string, std::string> m_answers;  // path → whole answer bytes
    ssl_ctx_st* m_tls { nullptr };
    int m_listener { -1 };
    std::uint16_t m_port { 0 };
    std::vector<std::thread> m_threads;
};

} // namespace quenderly::bench
