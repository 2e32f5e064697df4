#include <algorithm>
#include <memory>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "common/utf8.h"
#include "common/verify.h"
#include "sign_in/sign_in.h"
#include "url/url.h"

namespace quenderly::sign_in {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t head_limit = 8192;
// Connections the system may hold for us between passes. Those past the served set are closed
// as soon as they are accepted, so a long queue would only let idle ones outlast the wait.
constexpr int listen_backlog = 16;
// While nothing is waiting, how often the flag and the deadline are looked at.
constexpr auto idle_pass = 100ms;
constexpr std::size_t min_code_length = 16;
constexpr std::size_t max_code_length = 128;

std::string system_error_text(int error)
{
    return std::generic_category().message(error);
}

int poll_timeout(Clock::duration remaining)
{
    auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    return static_cast<int>(std::clamp<decltype(milliseconds)>(milliseconds, 0, 60'000));
}

bool is_well_formed_code(std::string_view code)
{
    if (code.size() < min_code_length || code.size() > max_code_length)
        return false;
    return std::all_of(code.begin(), code.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    });
}

// The state is this attempt's secret, so it is compared in constant time.
bool is_expected_state(std::string_view got, std::string_view expected)
{
    return got.size() == expected.size() && CRYPTO_memcmp(got.data(), expected.data(), got.size()) == 0;
}

struct Judgement {
    Answer answer;
    std::optional<std::string> code;
};

Judgement judge(std::string_view head, std::string_view state)
{
    auto text = utf8::lossy(head);
    std::string_view line = text;
    if (auto end = line.find('\n'); end != std::string_view::npos) {
        line = line.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
    }
    if (!(line.size() > 3 && line.starts_with("GET ")))
        return { Answer::NotFound, std::nullopt };
    auto target = line.substr(4);
    target = target.substr(0, target.find(' '));

    static auto const base = url::parse("http://127.0.0.1/");
    QUENDERLY_VERIFY(base.has_value());
    auto url = url::parse(target, &*base);
    if (!url || url->serialize_path() != "/callback")
        return { Answer::NotFound, std::nullopt };

    std::optional<std::string> code;
    std::optional<std::string> given_state;
    for (auto& [name, value] : url::parse_form(url->query().value_or(""))) {
        if (name == "code")
            code = std::move(value);
        else if (name == "state")
            given_state = std::move(value);
    }
    if (code && is_well_formed_code(*code) && given_state && is_expected_state(*given_state, state))
        return { Answer::Ok, std::move(code) };
    return { Answer::BadRequest, std::nullopt };
}

// One accepted connection: its request head as it comes in, then the answer as it goes out.
// Non-blocking, so that one slow peer never holds up the others.
class Peer {
public:
    Peer(int fd, Clock::time_point budget_end)
        : m_fd(fd)
        , m_budget_end(budget_end)
    {
    }
    Peer(Peer const&) = delete;
    Peer& operator=(Peer const&) = delete;
    ~Peer() { ::close(m_fd); }

    int descriptor() const { return m_fd; }
    bool is_answering() const { return m_answer.has_value(); }
    bool is_out_of_time(Clock::time_point now) const { return now >= m_budget_end; }
    Clock::time_point budget_end() const { return m_budget_end; }

    enum class Step { Continue, Done, Failed };

    // Reads what has arrived. Once the head is complete (the blank line, head_limit bytes, or
    // the end of the stream), judges it and starts the answer.
    Step read(std::string_view state)
    {
        char buffer[head_limit];
        auto got = ::recv(m_fd, buffer, head_limit - m_head.size(), 0);
        if (got < 0)
            return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK ? Step::Continue : Step::Failed;
        if (got > 0) {
            // The blank line may straddle two reads.
            auto search_from = m_head.size() < 3 ? 0 : m_head.size() - 3;
            m_head.append(buffer, static_cast<std::size_t>(got));
            if (m_head.find("\r\n\r\n", search_from) == std::string::npos && m_head.size() < head_limit)
                return Step::Continue;
        }
        auto judgement = judge(m_head, state);
        m_code = std::move(judgement.code);
        m_answer = respond(judgement.answer);
        return write();
    }

    // Sends what the socket takes of the answer. A peer that is gone gets nothing: there is
    // nobody to tell, so its errors count as the end of the answer.
    Step write()
    {
        std::string_view rest = std::string_view(*m_answer).substr(m_written);
        while (!rest.empty()) {
            auto sent = ::send(m_fd, rest.data(), rest.size(), MSG_NOSIGNAL);
            if (sent < 0 && errno == EINTR)
                continue;
            if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
                return Step::Continue;
            if (sent <= 0)
                return Step::Done;
            m_written += static_cast<std::size_t>(sent);
            rest.remove_prefix(static_cast<std::size_t>(sent));
        }
        return Step::Done;
    }

    std::optional<std::string> take_code() { return std::move(m_code); }

private:
    int m_fd;
    Clock::time_point m_budget_end;
    std::string m_head;
    std::optional<std::string> m_answer;
    std::size_t m_written { 0 };
    std::optional<std::string> m_code;
};

} // namespace

Listener::Listener(int fd, std::uint16_t port)
    : m_fd(fd)
    , m_port(port)
{
}

Listener::Listener(Listener&& other) noexcept
    : m_fd(std::exchange(other.m_fd, -1))
    , m_port(std::exchange(other.m_port, 0))
{
}

Listener& Listener::operator=(Listener&& other) noexcept
{
    if (this != &other) {
        if (m_fd >= 0)
            ::close(m_fd);
        m_fd = std::exchange(other.m_fd, -1);
        m_port = std::exchange(other.m_port, 0);
    }
    return *this;
}

Listener::~Listener()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

Result<Listener> Listener::open()
{
    auto cannot_wait = [](int error) {
        return fail(ErrorCode::Network, fmt::format("Can't wait for the browser: {}", system_error_text(error)));
    };
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return cannot_wait(errno);
    Listener listener(fd, 0);

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 || ::listen(fd, listen_backlog) != 0)
        return cannot_wait(errno);

    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
        return fail(ErrorCode::Network, system_error_text(errno));
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return fail(ErrorCode::Network, system_error_text(errno));
    listener.m_port = ntohs(address.sin_port);
    return listener;
}

std::optional<std::string> wait_for_code(Listener& listener, std::string_view state, std::atomic<bool> const& cancelled,
    WaitLimits limits)
{
    auto deadline = Clock::now() + limits.deadline;
    std::vector<std::unique_ptr<Peer>> peers;
    std::vector<pollfd> entries;
    while (!cancelled.load()) {
        auto now = Clock::now();
        if (now >= deadline)
            return std::nullopt;

        // Peers whose budget is used up go without an answer: browsers open idle connections
        // ahead of use, and a peer trickling bytes must not keep its place either.
        std::erase_if(peers, [&](auto const& peer) { return peer->is_out_of_time(now); });

        auto wake = std::min(deadline, now + idle_pass);
        entries.clear();
        entries.push_back({ listener.descriptor(), POLLIN, 0 });
        for (auto const& peer : peers) {
            entries.push_back({ peer->descriptor(), static_cast<short>(peer->is_answering() ? POLLOUT : POLLIN), 0 });
            wake = std::min(wake, peer->budget_end());
        }
        if (::poll(entries.data(), entries.size(), poll_timeout(wake - now)) < 0 && errno != EINTR) {
            // Out of memory for the poll set: back off rather than spin.
            std::this_thread::sleep_for(idle_pass);
            continue;
        }

        // Served before new ones are accepted, so the entries still match the peers.
        std::optional<std::string> code;
        for (std::size_t i = 0; i < peers.size(); ++i) {
            if (entries[1 + i].revents == 0)
                continue;
            auto& peer = *peers[i];
            auto step = peer.is_answering() ? peer.write() : peer.read(state);
            if (step == Peer::Step::Done && !code)
                code = peer.take_code();
            if (step != Peer::Step::Continue)
                peers[i].reset();
        }
        if (code)
            return code;
        std::erase(peers, nullptr);

        // At most a queue's worth per pass, so a flood cannot keep the served ones waiting.
        for (int taken = 0; taken < listen_backlog; ++taken) {
            int fd = ::accept4(listener.descriptor(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            // Nothing waiting, or out of descriptors: the next pass looks again.
            if (fd < 0)
                break;
            // Every place taken: closed at once rather than left waiting where it holds nothing
            // of ours but keeps a browser's callback behind it.
            if (peers.size() >= limits.connections) {
                ::close(fd);
                continue;
            }
            peers.push_back(std::make_unique<Peer>(fd, Clock::now() + limits.connection_budget));
        }
    }
    return std::nullopt;
}

std::string respond(Answer answer)
{
    struct Page {
        std::string_view status;
        std::string_view title;
        std::string_view message;
    };
    auto page = [&]() -> Page {
        switch (answer) {
        case Answer::Ok:
            return { "200 OK", "You're signed in",
                "Go back to the Quenderly app: it continues by itself. You can close this tab." };
        case Answer::BadRequest:
            return { "400 Bad Request", "This sign-in isn't for this app",
                "It didn't start in the Quenderly app on this computer, or it was replaced by a newer one. "
                "Start signing in from the app again." };
        case Answer::NotFound:
            break;
        }
        return { "404 Not Found", "Nothing here", "This address is only for signing in to Quenderly." };
    }();

    auto body = fmt::format(
        "<!doctype html><meta charset=\"utf-8\"><meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>{0}</title><body style=\"font-family:system-ui,sans-serif;max-width:32rem;margin:15vh auto;"
        "padding:0 1rem;line-height:1.5\"><h1 style=\"font-size:1.4rem\">{0}</h1><p>{1}</p></body>",
        page.title, page.message);
    return fmt::format("HTTP/1.1 {}\r\n"
                       "Content-Type: text/html; charset=utf-8\r\n"
                       "Content-Length: {}\r\n"
                       "Cache-Control: no-store\r\n"
                       "Referrer-Policy: no-referrer\r\n"
                       "Connection: close\r\n"
                       "\r\n"
                       "{}",
        page.status, body.size(), body);
}

} // namespace quenderly::sign_in
