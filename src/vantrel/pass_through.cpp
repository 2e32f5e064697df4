// The pass-through: the chat page's "/api/" requests go to the same path of the Vantrel that the
// main window shows, with the dashboard's cookies and the Vantrel's origin; the answers come back
// stripped of anything that could act on the chat page.
#include <algorithm>
#include <array>
#include <chrono>

#include <nlohmann/json.hpp>

#include "here/here.h"
#include "runtime/runtime.h"
#include "vantrel/text.h"
#include "vantrel/vantrel.h"

namespace quenderly::vantrel {

namespace {

// The page's request headers that go on to the Vantrel, in this order.
constexpr std::array<std::string_view, 8> copied_request_headers { "accept", "accept-language", "cache-control",
    "content-type", "if-modified-since", "if-none-match", "range", "last-event-id" };

// The Vantrel's answer headers that reach the page, in this order.
constexpr std::array<std::string_view, 9> forwarded_answer_headers { "accept-ranges", "cache-control",
    "content-disposition", "content-range", "content-type", "etag", "last-modified", "location", "retry-after" };

// No value with CR, LF or NUL goes to the page: it could end its header line early.
bool is_header_value(std::string_view text)
{
    return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The path and query of a chat-scheme URL as the page asked for them.
std::string path_of(std::string_view url)
{
    auto const scheme_end = url.find("://");
    auto rest = scheme_end == std::string_view::npos ? url : url.substr(scheme_end + 3);
    rest = rest.substr(0, rest.find('#'));
    auto const path_start = rest.find_first_of("/?");
    if (path_start == std::string_view::npos)
        return "/";
    rest.remove_prefix(path_start);
    return rest.starts_with('?') ? "/" + std::string(rest) : std::string(rest);
}

framework::Headers to_page_headers(net::Headers const& headers)
{
    framework::Headers converted;
    for (auto const& [name, value] : headers)
        converted.add(name, value);
    return converted;
}

void hand_over_failure(Reader const& reader, int status, std::string_view code)
{
    runtime::global().spawn([reader, answer = failed(status, code)] {
        if (reader.on_head)
            reader.on_head(Head { answer, true });
        if (reader.on_end)
            reader.on_end({});
    });
}

// One request on its way back: holds the head until the cookie store has taken the Vantrel's
// cookies, and the pieces that come meanwhile, so the reader sees them in order, once stored.
class Exchange : public std::enable_shared_from_this<Exchange> {
public:
    Exchange(framework::App app, url::URL target, Reader reader, net::Cancellation cancellation)
        : m_app(std::move(app))
        , m_target(std::move(target))
        , m_reader(std::move(reader))
        , m_cancellation(std::move(cancellation))
    {
    }

    net::StreamHandler handler()
    {
        return net::StreamHandler {
            .on_head = [self = shared_from_this()](net::Response const& head) { return self->head_arrived(head); },
            .on_piece = [self = shared_from_this()](std::string_view piece) { return self->piece_arrived(piece); },
            .on_end = [self = shared_from_this()](Result<void> outcome) { self->ended(std::move(outcome)); },
        };
    }

private:
    net::Flow head_arrived(net::Response const& head)
    {
        {
            std::lock_guard lock(m_mutex);
            m_head_seen = true;
        }
        Head answer { framework::SchemeResponse { head.status, {}, to_page_headers(head.headers), {} }, false };
        // Without cookies to store there is nothing to wait for, and no need for the main thread.
        if (sent_cookies(m_target, head.headers).empty()) {
            release(answer);
            return net::Flow::Continue;
        }
        auto release_once_stored = [self = shared_from_this(), answer = std::move(answer)] {
            runtime::global().spawn([self, answer] { self->release(answer); });
        };
        auto posted = m_app.post([app = m_app, target = m_target, headers = head.headers, release_once_stored]() mutable {
            keep_cookies(app, target, headers, std::move(release_once_stored));
        });
        // The loop has ended: there is no store to wait for.
        if (!posted)
            release_once_stored();
        return net::Flow::Continue;
    }

    net::Flow piece_arrived(std::string_view piece)
    {
        std::lock_guard lock(m_mutex);
        if (m_stopped)
            return net::Flow::Stop;
        if (!m_released) {
            m_held.emplace_back(piece);
            return net::Flow::Continue;
        }
        return pass(piece);
    }

    void ended(Result<void> outcome)
    {
        std::lock_guard lock(m_mutex);
        if (!m_head_seen) {
            m_finished = true;
            if (m_reader.on_head)
                m_reader.on_head(Head { failed(502, "vantrel_unreachable"), true });
            if (m_reader.on_end)
                m_reader.on_end({});
            return;
        }
        if (!m_released) {
            m_held_end = std::move(outcome);
            return;
        }
        finish(std::move(outcome));
    }

    void release(Head const& head)
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        if (m_reader.on_head && m_reader.on_head(head) == net::Flow::Stop)
            stop();
        for (auto const& piece : m_held) {
            if (m_stopped)
                break;
            pass(piece);
        }
        m_held.clear();
        if (m_held_end)
            finish(std::move(*m_held_end));
    }

    // With m_mutex held.
    net::Flow pass(std::string_view piece)
    {
        if (m_reader.on_piece && m_reader.on_piece(piece) == net::Flow::Stop) {
            stop();
            return net::Flow::Stop;
        }
        return net::Flow::Continue;
    }

    void stop()
    {
        m_stopped = true;
        m_cancellation.cancel();
    }

    void finish(Result<void> outcome)
    {
        if (m_finished)
            return;
        m_finished = true;
        if (m_reader.on_end)
            m_reader.on_end(m_stopped ? Result<void> {} : std::move(outcome));
    }

    framework::App m_app;
    url::URL m_target;
    Reader m_reader;
    net::Cancellation m_cancellation;

    // Orders the calls of the reader: the network's callbacks and the release after the store
    // come from different threads.
    std::mutex m_mutex;
    bool m_head_seen { false };
    bool m_released { false };
    bool m_stopped { false };
    bool m_finished { false };
    std::vector<std::string> m_held;
    std::optional<Result<void>> m_held_end;
};

} // namespace

// The chat's Vantrel, the target and the cookies, read here on the main thread, then the request
// on its way.
void send(framework::App const& app, Request request, Reader reader, net::Cancellation cancellation,
    std::optional<std::chrono::milliseconds> time_limit)
{
    auto root = here::vantrel(app);
    if (!root)
        return hand_over_failure(reader, 503, "vantrel_not_shown");
    auto aimed = target(*root, request.path);
    if (!aimed)
        return hand_over_failure(reader, 404, "not_found");
    session(app, *aimed,
        [app, request = std::move(request), reader = std::move(reader), cancellation = std::move(cancellation), time_limit,
            aimed = *aimed](Result<std::string> cookie) mutable {
            if (!cookie)
                return hand_over_failure(reader, 502, "session_unavailable");
            net::Request outgoing;
            outgoing.method = request.method;
            outgoing.url = aimed.serialize(url::ExcludeFragment::Yes);
            outgoing.headers.emplace_back("cookie", std::move(*cookie));
            outgoing.headers.emplace_back("origin", aimed.origin().serialize());
            for (auto name : copied_request_headers) {
                for (auto const& [field, value] : request.headers.fields()) {
                    if (equals_ignoring_case(field, name))
                        outgoing.headers.emplace_back(std::string(name), value);
                }
            }
            if (request.method != "GET" && request.method != "HEAD")
                outgoing.body = std::move(request.body);
            outgoing.request_timeout = time_limit.value_or(std::chrono::milliseconds(0));
            auto exchange = std::make_shared<Exchange>(app, std::move(aimed), std::move(reader), cancellation);
            app.state<Vantrel>().client().stream(std::move(outgoing), exchange->handler(), std::move(cancellation));
        });
}

void forward(framework::App const& app, framework::SchemeRequest request, std::function<void(framework::SchemeResponse)> done)
{
    struct Reading {
        std::mutex mutex;
        Head head;
        std::string body;
        bool too_large { false };
    };
    auto limits = app.state<Vantrel>().limits();
    auto reading = std::make_shared<Reading>();
    Reader reader {
        .on_head = [reading](Head const& head) {
            std::lock_guard lock(reading->mutex);
            reading->head = head;
            return net::Flow::Continue;
        },
        .on_piece = [reading, limit = limits.answer_bytes](std::string_view piece) {
            std::lock_guard lock(reading->mutex);
            if (piece.size() > limit - reading->body.size()) {
                reading->too_large = true;
                return net::Flow::Stop;
            }
            // Room for the whole body at once rather than growing it piece by piece; only once a
            // piece came, so that an answer without a body (HEAD, 304) takes no room.
            if (reading->body.empty()) {
                auto const text = reading->head.answer.headers.get("content-length");
                if (auto length = text ? net::content_length(*text) : std::nullopt)
                    reading->body.reserve(std::min(*length, limit));
            }
            reading->body.append(piece);
            return net::Flow::Continue;
        },
        .on_end = [reading, done = std::move(done)](Result<void> outcome) {
            std::lock_guard lock(reading->mutex);
            auto& head = reading->head;
            if (head.failed)
                return done(std::move(head.answer));
            if (!outcome || reading->too_large)
                return done(failed(502, "vantrel_unreachable"));
            framework::SchemeResponse answer { head.answer.status, {}, {}, std::move(reading->body) };
            for (auto name : forwarded_answer_headers) {
                for (auto const& [field, value] : head.answer.headers.fields()) {
                    if (!equals_ignoring_case(field, name) || !is_header_value(value))
                        continue;
                    if (name != "content-type") {
                        answer.headers.add(std::string(name), value);
                        continue;
                    }
                    if (!is_visible_ascii(value))
                        continue;
                    if (auto type = data_type(value); is_header_value(type))
                        answer.headers.add(std::string(name), std::move(type));
                }
            }
            answer.headers.add("x-content-type-options", "nosniff");
            answer.headers.add("content-security-policy", "sandbox; default-src 'none'");
            done(std::move(answer));
        },
    };
    send(app, Request { std::move(request.method), path_of(request.url), std::move(request.headers), std::move(request.body) },
        std::move(reader), {}, limits.answer_time);
}

void session(framework::App const& app, url::URL const& target, std::function<void(Result<std::string>)> done)
{
    auto main = app.webview("main");
    if (!main)
        return done(fail(ErrorCode::NotFound, "no main webview"));
    main->cookies_for(target.serialize(url::ExcludeFragment::Yes), [done = std::move(done)](Result<std::vector<framework::Cookie>> cookies) {
        if (!cookies)
            return done(tl::unexpected(cookies.error()));
        std::string header;
        for (auto const& cookie : *cookies) {
            if (!header.empty())
                header += "; ";
            header += cookie.name + "=" + cookie.value;
        }
        done(std::move(header));
    });
}

void keep_cookies(framework::App const& app, url::URL const& target, net::Headers const& headers, std::function<void()> done)
{
    auto main = app.webview("main");
    auto cookies = main ? sent_cookies(target, headers) : std::vector<framework::Cookie> {};
    if (cookies.empty())
        return done();
    auto waiting = std::make_shared<std::size_t>(cookies.size());
    auto shared_done = std::make_shared<std::function<void()>>(std::move(done));
    for (auto& cookie : cookies) {
        // Both callbacks run on the main thread, so the count needs no lock.
        main->set_cookie(std::move(cookie), [waiting, shared_done](Result<void>) {
            if (--*waiting == 0)
                (*shared_done)();
        });
    }
}

} // namespace quenderly::vantrel
