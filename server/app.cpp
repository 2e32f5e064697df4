/*
 * Answers one request at a time: handle() takes the target apart, reads the clock once, lets
 * route() choose a handler by path and method, and adds the common headers to what comes back. A
 * sign-in that needs a password check leaves as a PasswordCheck; its run() may happen on another
 * thread, and complete() then makes the response from the result. A session lives in two places, a
 * signed cookie and a row in m_store, and signed_in() accepts it when both agree. Chat requests
 * pass chat_caller() first and reach m_chat with the user's id.
 */
#include "server/app.h"

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "common/diag.h"
#include "server/crypto.h"
#include "server/pages.h"
#include "url/url.h"

namespace quenderly::server {

namespace {

// Thirty days, 2,592,000 seconds. The LL keeps the arithmetic in 64 bits, which the callers need
// too: times 1000 it is 2,592,000,000, more than a 32-bit int holds.
constexpr std::int64_t session_lifetime_seconds = 30LL * 24 * 3600;

bool equal_ignoring_case(std::string_view a, std::string_view b)
{
    // Texts of different length are unequal. The casts matter because std::tolower is undefined
    // for a negative char, which a byte above 0x7f can be.
    return std::ranges::equal(a, b, [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

} // namespace

// Gives the first header of that name, in any case, and ignores repeats. The view points into this
// request and ends with it.
std::optional<std::string_view> Request::header(std::string_view name) const
{
    for (auto const& [key, value] : headers) {
        if (equal_ignoring_case(key, name))
            return value;
    }
    return std::nullopt;
}

Response json_answer(std::uint16_t status, std::string body)
{
    return Response { status, { { "Content-Type", "application/json" } }, std::move(body) };
}

Response json_error(std::uint16_t status, std::string_view code, std::string_view message)
{
    // dump() escapes quotes and control characters, so text taken from the request, such as the
    // method in method_not_allowed(), cannot break out of its JSON string.
    return json_answer(status, nlohmann::json { { "error", code }, { "message", message } }.dump());
}

Response redirect(std::uint16_t status, std::string location)
{
    return Response { status, { { "Location", std::move(location) } }, {} };
}

Response method_not_allowed(std::string_view method, std::string_view allowed)
{
    // HTTP requires a 405 to list the methods the address does take, hence the Allow header below.
    auto refused = json_error(405, "method_not_allowed", "This address doesn't take " + std::string(method) + " requests.");
    refused.headers.emplace_back("Allow", std::string(allowed));
    return refused;
}

// Returns a view into `text`, so the caller's string must outlive it. A text of blanks alone
// becomes empty, which callers use as their test for "nothing given".
std::string_view trimmed(std::string_view text)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

std::optional<std::string_view> single(std::vector<std::pair<std::string, std::string>> const& pairs, std::string_view name)
{
    std::optional<std::string_view> found;
    for (auto const& [key, value] : pairs) {
        if (key != name)
            continue;
        // A second pair of the same name makes the value ambiguous, so neither is used: "a=1&a=2"
        // gives none for "a".
        if (found)
            return std::nullopt;
        found = value;
    }
    return found;
}

CheckResult PasswordCheck::run() const
{
    // The work is done even without a user, so that the time an answer takes doesn't tell which
    // names exist.
    if (!stored_hash) {
        crypto::waste_a_password_check(password);
        return CheckResult::Mismatch;
    }
    return crypto::password_matches(*stored_hash, password) ? CheckResult::Match : CheckResult::Mismatch;
}

// Members are initialised in the order the class declares them, not the order written here:
// m_settings and m_store must be declared before m_chat and m_computer_store, which read them. The
// clock handed to the chat captures `this`, so an App must stay at one address for as long as the
// chat may ask the time.
App::App(Settings settings, Store store, ChatStore chat_store, std::string secret, Schedule schedule)
    : m_settings(std::move(settings))
    , m_store(std::move(store))
    , m_secret(std::move(secret))
    , m_chat(std::move(chat_store), m_settings.chat, m_settings.limits.stream_queue_bytes, std::move(schedule), [this] { return now_ms(); })
    // An account is guessed at from anywhere; a client may be a whole office behind one address.
    , m_account_tries({ .free_tries = 5, .first_wait_ms = 1000, .longest_wait_ms = 15LL * 60 * 1000 })
    , m_client_tries({ .free_tries = 20, .first_wait_ms = 1000, .longest_wait_ms = 15LL * 60 * 1000 })
    , m_computer_store(m_store.database())
{
}

Answer App::handle(Request const& request)
{
    auto target = std::string_view(request.target);
    auto question = target.find('?');
    // The path is a view into request.target, and the Call refers to the request, so neither may
    // be kept after the answer. For "/login?next=1" the path is "/login"; without a '?' it is the
    // whole target.
    Call call { request, target.substr(0, question), {}, 0 };
    if (question != std::string_view::npos)
        call.query = url::parse_form(target.substr(question + 1));
    // Read once, so that expiry checks and stored times within one request agree.
    call.now_ms = now_ms();

    Answer answer;
    // Handlers may throw, as the chat does when the database fails. The exception's text goes to
    // the log and the client gets a plain 500.
    try {
        answer = route(call);
    } catch (std::exception const& exception) {
        answer = server_error(Error { ErrorCode::Internal, exception.what() });
    }
    // A PasswordCheck has no response yet, so its headers are added in complete(). An Upgrade
    // passes through as it is.
    if (auto* response = std::get_if<Response>(&answer))
        finish_headers(*response);
    if (auto* stream = std::get_if<EventStream>(&answer))
        finish_headers(stream->head);
    return answer;
}

// The second half of a request that handle() answered with a PasswordCheck. It repeats handle()'s
// treatment of exceptions and headers, because the response is first made here.
Response App::complete(PasswordCheck const& check, CheckResult result)
{
    Response response;
    try {
        response = check.finish(result);
    } catch (std::exception const& exception) {
        response = server_error(Error { ErrorCode::Internal, exception.what() });
    }
    finish_headers(response);
    return response;
}

void App::finish_headers(Response& response)
{
    response.headers.emplace_back("X-Content-Type-Options", "nosniff");
    // A handler's own Cache-Control wins, as with asset()'s "no-cache"; everything else gets
    // "no-store", since most answers depend on who is signed in.
    bool has_cache_policy = std::ranges::any_of(response.headers, [](auto const& h) { return equal_ignoring_case(h.first, "Cache-Control"); });
    if (!has_cache_policy)
        response.headers.emplace_back("Cache-Control", "no-store");
}

// The first match wins, so exact paths and narrow patterns must stand before the prefixes that
// would also take them.
Answer App::route(Call& call)
{
    auto const& method = call.request.method;
    bool get = method == "GET" || method == "HEAD";
    bool post = method == "POST";
    auto only = [&](std::string_view allowed) { return method_not_allowed(method, allowed); };
    auto const path = call.path;

    if (path == "/")
        return get ? dashboard(call) : only("GET, HEAD");
    if (path.starts_with("/assets/"))
        return get ? asset(call) : only("GET, HEAD");
    if (path == "/login") {
        if (post)
            return login(call);
        return get ? login_page(call) : only("GET, HEAD, POST");
    }
    if (path.starts_with("/login/"))
        return get ? login_page(call) : only("GET, HEAD");
    if (path == "/logout")
        return post ? logout(call) : only("POST");
    if (path == "/desktop/sign-in")
        return get ? desktop_sign_in_page(call) : post ? desktop_sign_in(call) : only("GET, HEAD, POST");
    if (path == "/api/auth/desktop-exchange") {
        // Checked before the method: while desktop sign-in is off, a GET gets the same 401 as a
        // POST.
        if (m_settings.desktop_sign_in == DesktopSignIn::Off)
            return Response { 401, { { "Content-Type", "text/plain; charset=utf-8" } }, "Unauthorized" };
        return post ? desktop_exchange(call) : only("POST");
    }
    if (path == "/api/v1/auth/device")
        return post ? device_authorization(call) : only("POST");
    if (path == "/api/v1/auth/device/token")
        return post ? device_token(call) : only("POST");
    if (path == "/api/v1/auth/device/decision")
        return post ? device_decision(call) : only("POST");
    if (path == "/api/v1/computers")
        return get ? computers(call) : only("GET, HEAD");
    // Must come before the prefix test below, which would otherwise take "connect" as the rest of
    // a computer's address. HEAD is left out because a WebSocket handshake is a GET.
    if (path == "/api/v1/computers/connect")
        return method == "GET" ? computer_connect(call) : only("GET");
    if (path.starts_with("/api/v1/computers/"))
        return computer_action(call, path.substr(std::string_view("/api/v1/computers/").size()));
    if (path == "/api/chat/page") {
        // The same answer as for an unknown address.
        if (m_settings.app_chat == AppChat::Off)
            return json_error(404, "not_found", "There is nothing at this address.");
        return get ? chat_page(call) : only("GET, HEAD");
    }
    // Must precede Chat::serves(), which accepts these paths too and would send the handshake to
    // the ordinary chat handler.
    if (auto agent = Chat::screen_socket_agent(path))
        return screen_socket(call, *agent);
    if (Chat::serves(path))
        return chat(call);
    return json_error(404, "not_found", "There is nothing at this address.");
}

// Tries every session cookie in turn, because a browser may send several of the same name, and
// returns the first that passes all checks. One that is stale or forged doesn't hide a good one
// after it.
std::optional<App::SignedIn> App::signed_in(Call const& call)
{
    auto cookies = call.request.header("Cookie");
    if (!cookies)
        return std::nullopt;
    for (auto value : cookie_values(*cookies, session_cookie_name)) {
        auto claims = decode_session(value, m_secret);
        // The cookie counts in seconds and the call in milliseconds, hence the factor. A session
        // whose end is exactly now has ended.
        if (!claims || claims->expires_at * 1000 <= call.now_ms)
            continue;
        // The row is what sign-out removes; a cookie kept after signing out finds none.
        auto row = m_store.session(claims->id);
        // Two layers: the outer result says whether the read worked, the inner optional whether
        // there is a row. A failed read is logged and the cookie passed over, so the caller sees
        // "not signed in" rather than a server error.
        if (!row) {
            diag::raw_line("vantrel-server: reading a session failed: " + row.error().detail);
            continue;
        }
        if (!*row || (*row)->user_id != claims->user_id || (*row)->expires_at <= call.now_ms)
            continue;
        auto user = m_store.user_by_id(claims->user_id);
        if (user && *user)
            return SignedIn { std::move(**user), std::move(*claims) };
    }
    return std::nullopt;
}

Result<std::string> App::start_session(User const& user, std::optional<std::string> device_key, std::int64_t now_ms)
{
    SessionRow row { crypto::random_token(24), user.id, now_ms + session_lifetime_seconds * 1000 };
    // The row is stored before the cookie is made, so no cookie goes out for a session that
    // signed_in() would not find.
    if (auto stored = m_store.add_session(row, device_key, now_ms); !stored)
        return tl::unexpected(stored.error());
    // The division drops the fraction: a row ending at 5,999 ms gives a cookie ending at second 5,
    // so the cookie never outlasts its row.
    SessionClaims claims { row.id, user.id, row.expires_at / 1000, std::move(device_key) };
    return set_session_cookie(encode_session(claims, m_secret), session_lifetime_seconds);
}

Result<std::optional<std::string>> App::renew_session(SessionClaims claims, std::int64_t now_ms)
{
    // True while more than half the lifetime is left. With 20 days left, 40 > 30 and nothing is
    // done; with 10 left, 20 is not above 30 and the session is renewed.
    if ((claims.expires_at * 1000 - now_ms) * 2 > session_lifetime_seconds * 1000)
        return std::optional<std::string> {};
    auto const expires_at_ms = now_ms + session_lifetime_seconds * 1000;
    if (auto renewed = m_store.renew_session(claims.id, expires_at_ms); !renewed)
        return tl::unexpected(renewed.error());
    claims.expires_at = expires_at_ms / 1000;
    return set_session_cookie(encode_session(claims, m_secret), session_lifetime_seconds);
}

// None means the request may go on. A missing Origin passes here, so callers that need one must
// test for it themselves, as chat_caller() and screen_socket() do.
std::optional<Response> App::refuse_other_origin(Call const& call) const
{
    auto origin = call.request.header("Origin");
    if (!origin)
        return std::nullopt;
    auto host = call.request.header("Host");
    if (host && *origin == "https://" + std::string(*host))
        return std::nullopt;
    return json_error(403, "cross_origin", "This request must come from the Vantrel's own pages.");
}

std::variant<App::SignedIn, Response> App::chat_caller(Call const& call)
{
    // Browsers leave Origin off a same-origin GET (an EventSource's among them). Such a read
    // changes nothing, and another site's page cannot read its answer; anything that changes
    // something must show the Vantrel's Origin.
    auto const& method = call.request.method;
    bool reading = method == "GET" || method == "HEAD";
    if (!reading && !call.request.header("Origin"))
        return json_error(403, "cross_origin", "This request must come from the Vantrel's own pages.");
    // A read may lack an Origin, but one that it does carry must match.
    if (auto refused = refuse_other_origin(call))
        return *refused;
    auto who = signed_in(call);
    if (!who)
        return json_error(401, "unauthorized", "Sign in first.");
    return std::move(*who);
}

std::int64_t App::now_ms() const
{
    // A clock from the settings takes the system clock's place; all times in this class come
    // through here.
    auto now = m_settings.clock ? m_settings.clock() : std::chrono::system_clock::now();
    return std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
}

Response App::server_error(Error const& error) const
{
    diag::raw_line("vantrel-server: internal error: " + error.detail);
    return json_error(500, "server_error", "The Vantrel failed to answer. Its log says why.");
}

Response App::dashboard(Call& call)
{
    auto who = signed_in(call);
    if (!who)
        return redirect(302, "/login");
    auto frame = this->frame();
    // Under default-src 'self' browsers refuse inline scripts and styles, so whatever the page
    // needs has to come from /assets/. frame-ancestors keeps other sites from embedding the page.
    return Response { 200,
        { { "Content-Type", "text/html; charset=utf-8" },
            { "Content-Security-Policy",
                "default-src 'self'; connect-src 'self' ipc:; img-src 'self' data:; form-action 'self'; "
                "frame-ancestors 'none'; base-uri 'none'" },
            { "Referrer-Policy", "same-origin" } },
        pages::dashboard(frame, who->user.name, who->claims.device_key ? pages::DesktopSession::Yes : pages::DesktopSession::No) };
}

Response App::asset(Call& call)
{
    auto found = pages::asset(call.path.substr(std::string_view("/assets/").size()));
    if (!found)
        return json_error(404, "not_found", "There is nothing at this address.");
    // "no-cache" lets a browser keep the file but makes it ask again before each use, so a new
    // server's assets show up at once.
    return Response { 200, { { "Content-Type", std::string(found->type) }, { "Cache-Control", "no-cache" } },
        std::string(found->content) };
}

} // namespace quenderly::server

namespace quenderly::server {

// What the desktop app's own chat page starts from; its "chat.shell" tells the app that the chat
// opens there rather than on the dashboard.
Response App::chat_page(Call& call)
{
    auto caller = chat_caller(call);
    if (auto* refused = std::get_if<Response>(&caller))
        return std::move(*refused);
    auto* who = std::get_if<SignedIn>(&caller);
    // Renewal is worked out before the body, since a failure turns the whole answer into a server
    // error. An empty result means the session is still young and no cookie is sent.
    auto renewal = renew_session(who->claims, call.now_ms);
    if (!renewal)
        return server_error(renewal.error());
    // In nlohmann's notation a list of pairs that start with a string becomes an object, so the
    // first entry reads {"chat":{"shell":{"theme":"luma"}}}. Dropping one pair of braces changes
    // the shape.
    auto answer = json_answer(200,
        nlohmann::json {
            { "chat", { { "shell", { { "theme", "luma" } } } } },
            { "user", { { "name", who->user.name } } },
            { "agents", m_chat.agents() },
            { "workspace", { { "label", m_settings.label }, { "host", m_settings.public_host() } } },
        }.dump());
    if (*renewal)
        answer.headers.emplace_back("Set-Cookie", std::move(**renewal));
    return answer;
}

} // namespace quenderly::server

namespace quenderly::server {

Answer App::chat(Call& call)
{
    auto caller = chat_caller(call);
    if (auto* refused = std::get_if<Response>(&caller))
        return std::move(*refused);
    auto const& who = std::get<SignedIn>(caller);
    // The chat does no sign-in check of its own: who.user.id is what limits it to this user's
    // threads and computers.
    auto answer = m_chat.handle(ChatRequest { call.request.method, call.path, call.query, call.request.body, who.user.id, call.now_ms });
    if (auto* stream = std::get_if<EventStream>(&answer))
        return std::move(*stream);
    return std::move(std::get<Response>(answer));
}

} // namespace quenderly::server

namespace quenderly::server {

// The agent's screen as a WebSocket. The socket carries no cookies: its ticket, issued to a
// signed-in user a moment before, says who watches.
Answer App::screen_socket(Call& call, std::string_view agent_id)
{
    // Browsers send Origin with every WebSocket handshake, and a socket is not bound by the
    // same-origin rule: without the Vantrel's Origin it could be any site's page.
    if (!call.request.header("Origin"))
        return json_error(403, "cross_origin", "This request must come from the Vantrel's own pages.");
    // Refuses a wrong Origin; a missing one would pass here, which is why it is tested first.
    if (auto refused = refuse_other_origin(call))
        return *refused;
    // Checked before the ticket, which a request that cannot become a socket must not use up.
    if (!call.request.websocket)
        return json_error(426, "upgrade_required", "This address takes WebSockets only.");
    // A browser's script cannot set headers on a WebSocket, only offer protocols, so the ticket
    // travels in that list. Without the header the empty text offers nothing, and a known agent's
    // screen answers 400.
    auto answer = m_chat.watch_screen(call.request.header("Sec-WebSocket-Protocol").value_or(""), agent_id, call.now_ms);
    if (auto* upgrade = std::get_if<Upgrade>(&answer))
        return std::move(*upgrade);
    return std::move(std::get<Response>(answer));
}

} // namespace quenderly::server
