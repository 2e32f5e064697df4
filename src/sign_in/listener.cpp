#include <algorithm>
#include <cerrno>
#include <system_error>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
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
// While nothing is waiting, how often the flag and the deadline are looked at.
constexpr auto idle_pass = 100ms;
constexpr std::size_t min_code_length = 16;
constexpr std::size_t max_code_length = 128;

std::string system_error_text(int error)
{
    return std::generic_category().message(error);
}

class Connection {
public:
    explicit Connection(int fd)
        : m_fd(fd)
    {
    }
    Connection(Connection const&) = delete;
    Connection& operator=(Connection const&) = delete;
    ~Connection() { ::close(m_fd); }
    int get() const { return m_fd; }

private:
    int m_fd;
};

int poll_timeout(Clock::duration remaining)
{
    auto milliseconds = std::chrono::ceil<std::chrono::milliseconds>(remaining).count();
    return static_cast<int>(std::clamp<decltype(milliseconds)>(milliseconds, 0, 60'000));
}

// Returns when a connection is waiting or the time is up, whichever comes first.
void wait_for_connection(int listener, Clock::duration remaining)
{
    pollfd entry { listener, POLLIN, 0 };
    ::poll(&entry, 1, poll_timeout(remaining));
}

// The request head as the peer sent it: up to the blank line, the first head_limit bytes, or
// whatever came before the peer ended its stream. std::nullopt when the connection failed or
// used up its budget first; such a peer gets no answer.
std::optional<std::string> read_head(int fd, Clock::time_point budget_end)
{
    std::string head;
    char buffer[head_limit];
    while (head.size() < head_limit) {
        auto remaining = budget_end - Clock::now();
        if (remaining <= Clock::duration::zero())
            return std::nullopt;
        pollfd entry { fd, POLLIN, 0 };
        int ready = ::poll(&entry, 1, poll_timeout(remaining));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return std::nullopt;
        auto got = ::recv(fd, buffer, head_limit - head.size(), 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return std::nullopt;
        }
        if (got == 0)
            break;
        // The blank line may straddle two reads.
        auto search_from = head.size() < 3 ? 0 : head.size() - 3;
        head.append(buffer, static_cast<std::size_t>(got));
        if (head.find("\r\n\r\n", search_from) != std::string::npos)
            break;
    }
    return head;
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

// The peer may be gone already; there is nobody to tell, so errors are dropped.
void send_answer(int fd, Answer answer)
{
    auto bytes = respond(answer);
    std::string_view rest = bytes;
    while (!rest.empty()) {
        auto sent = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return;
        rest.remove_prefix(static_cast<std::size_t>(sent));
    }
}

std::optional<std::string> serve(int fd, std::string_view state, Clock::duration budget)
{
    Connection connection(fd);
    // The answer is small enough for any socket buffer, but a peer that never reads must not
    // hold the listener either.
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(budget);
    timeval send_timeout {
        static_cast<time_t>(seconds.count()),
        static_cast<suseconds_t>(std::chrono::duration_cast<std::chrono::microseconds>(budget - seconds).count()),
    };
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout) != 0)
        return std::nullopt;

    auto head = read_head(fd, Clock::now() + budget);
    if (!head)
        return std::nullopt;
    auto judgement = judge(*head, state);
    send_answer(fd, judgement.answer);
    return std::move(judgement.code);
}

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
    if (::bind(fd, reinterpret_cast<sockaddr const*>(&address), sizeof address) != 0 || ::listen(fd, SOMAXCONN) != 0)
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
    if (cancelled.load())
        return std::nullopt;
    for (;;) {
        auto remaining = deadline - Clock::now();
        if (remaining <= Clock::duration::zero())
            return std::nullopt;

        // Accepted sockets do not inherit the listener's non-blocking mode.
        int fd = ::accept4(listener.descriptor(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            if (auto code = serve(fd, state, limits.connection_budget))
                return code;
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            // Nothing waiting: idle until a connection arrives, but no longer than one pass.
            wait_for_connection(listener.descriptor(), std::min<Clock::duration>(idle_pass, remaining));
        } else {
            // Out of descriptors or an aborted connection: the listener stays readable, so
            // back off instead of spinning.
            std::this_thread::sleep_for(std::min<Clock::duration>(idle_pass, remaining));
        }

        if (cancelled.load())
            return std::nullopt;
    }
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
