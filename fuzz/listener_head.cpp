// The sign-in's loopback listener reading a request head: each input is sent as one connection's
// whole request. The listener must answer with one of its three pages, and give a code only
// when it is well formed and came with the right state.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include "sign_in/sign_in.h"

namespace {

using namespace quenderly;

// The state the seeds carry: the listener's "this attempt" secret, fixed so that a right one
// can be found.
constexpr std::string_view state = "fuzz-state-0123456789";

[[noreturn]] void fault(std::string const& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

bool is_well_formed_code(std::string const& code)
{
    return code.size() >= 16 && code.size() <= 128 && std::ranges::all_of(code, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// One listener for the whole run, waiting again after every code it gives.
struct Waiting {
    sign_in::Listener listener;
    std::atomic<bool> cancelled { false };
    std::jthread thread;

    explicit Waiting(sign_in::Listener opened)
        : listener(std::move(opened))
    {
        thread = std::jthread([this] {
            sign_in::WaitLimits limits;
            limits.deadline = std::chrono::hours(24);
            limits.connection_budget = std::chrono::seconds(2);
            while (!cancelled.load()) {
                auto code = sign_in::wait_for_code(listener, state, cancelled, limits);
                if (code && !is_well_formed_code(*code))
                    fault("the listener gave a malformed code: " + *code);
            }
        });
    }
    ~Waiting() { cancelled = true; }
};

Waiting& waiting()
{
    static Waiting* instance = [] {
        auto opened = sign_in::Listener::open();
        if (!opened)
            fault("no listener: " + opened.error().detail);
        return new Waiting(std::move(*opened));
    }();
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto& listening = waiting();
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(listening.listener.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval timeout { 5, 0 };
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        fault("could not connect to the listener");
    // The listener judges what it has by the end of the head, the end of the stream, or its
    // head limit, whichever comes first; a close with unread bytes may then reset the stream.
    bool whole = ::send(fd, data, size, MSG_NOSIGNAL) == static_cast<ssize_t>(size);
    ::shutdown(fd, SHUT_WR);
    std::string answer;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = ::recv(fd, buffer, sizeof buffer, 0)) > 0)
        answer.append(buffer, static_cast<std::size_t>(got));
    bool reset = got < 0;
    ::close(fd);
    if (reset || !whole)
        return 0;
    for (auto kind : { sign_in::Answer::Ok, sign_in::Answer::BadRequest, sign_in::Answer::NotFound }) {
        if (answer == sign_in::respond(kind))
            return 0;
    }
    fault("not one of the listener's pages: \"" + answer + "\"");
}
