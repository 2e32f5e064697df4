// One request into the Vantrel server's handler, in process, with a database of its own. The
// input is the request as sent: "METHOD TARGET", header lines "Name: value", an empty line and
// the body; line ends may be CRLF or LF. "@SESSION@" anywhere stands for a signed-in session's
// cookie value, so that the signed-in pages are reached. Inputs that the server's HTTP parser
// would refuse (a method or header name that is not a token, control characters in a value) are
// skipped: they never reach the handler. Password checks are answered without hashing, as
// mismatches. The handler must answer every request, never with a server error.
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>

#include "server/app.h"
#include "server/crypto.h"
#include "server/data_folder.h"
#include "server/session.h"

namespace {

using namespace quenderly;
using namespace quenderly::server;

[[noreturn]] void fault(std::string const& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

struct Vantrel {
    std::unique_ptr<App> app;
    std::string session; // the cookie value of alice's session
    // Work the chat plans for later, run after each request as if its time had come.
    std::deque<std::function<void()>> planned;
};

std::string_view take_line(std::string_view& text)
{
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view {} : text.substr(end + 1);
    if (line.ends_with('\r'))
        line.remove_suffix(1);
    return line;
}

bool is_token(std::string_view text)
{
    return !text.empty() && std::ranges::all_of(text, [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

bool is_field_value(std::string_view text)
{
    return std::ranges::none_of(text, [](char c) { return (static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f; });
}

std::optional<Request> parse(std::string_view text)
{
    Request request;
    auto start = take_line(text);
    auto space = start.find(' ');
    request.method = std::string(start.substr(0, space));
    request.target = space == std::string_view::npos ? "/" : std::string(start.substr(space + 1));
    if (!is_token(request.method) || !is_field_value(request.target))
        return std::nullopt;
    for (auto line = take_line(text); !line.empty(); line = take_line(text)) {
        auto colon = line.find(':');
        auto value = colon == std::string_view::npos ? std::string_view {} : line.substr(colon + 1);
        while (value.starts_with(' '))
            value.remove_prefix(1);
        if (!is_token(line.substr(0, colon)) || !is_field_value(value))
            return std::nullopt;
        request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    request.body = std::string(text);
    request.client = "127.0.0.1";
    return request;
}

void replace_all(std::string& text, std::string_view placeholder, std::string_view value)
{
    for (auto at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + value.size()))
        text.replace(at, placeholder.size(), value);
}

Response answer(App& app, Request const& request, CheckResult checked)
{
    auto handled = app.handle(request);
    if (auto* check = std::get_if<PasswordCheck>(&handled))
        return app.complete(*check, checked);
    // An event stream's events are the planned work's; its head is the answer.
    if (auto* stream = std::get_if<EventStream>(&handled))
        return stream->head;
    return std::get<Response>(std::move(handled));
}

Vantrel& vantrel()
{
    static Vantrel* instance = [] {
        if (!crypto::init())
            fault("no crypto");
        // In memory-backed storage: every request may write, and the disk must not slow the fuzzer.
        auto folder = std::filesystem::path("/dev/shm") / ("quenderly-fuzz-vantrel-" + std::to_string(::getpid()));
        std::filesystem::remove_all(folder);
        if (auto added = add_user(folder, "alice", "alice's password"); !added)
            fault("add-user: " + added.error().detail);
        auto store = open_store(folder);
        if (!store)
            fault("database: " + store.error().detail);
        Settings settings;
        settings.data_dir = folder;
        // Requests come fast and from one client: no cap may end the fuzzing early.
        settings.limits.device_requests = settings.limits.device_requests_per_client = SIZE_MAX;
        auto chat_store = ChatStore::open(*store);
        if (!chat_store)
            fault("chat tables: " + chat_store.error().detail);
        auto* made = new Vantrel {};
        made->app = std::make_unique<App>(settings, std::move(*store), std::move(*chat_store), "a fuzzing secret of 32 bytes....",
            [made](std::chrono::milliseconds, std::function<void()> task) { made->planned.push_back(std::move(task)); });
        auto signed_in = answer(*made->app,
            *parse("POST /login\nContent-Type: application/x-www-form-urlencoded\n\nname=alice&password=alice%27s+password"),
            CheckResult::Match);
        for (auto const& [name, value] : signed_in.headers) {
            if (name == "Set-Cookie")
                made->session = value.substr(value.find('=') + 1, value.find(';') - value.find('=') - 1);
        }
        if (made->session.empty())
            fault("no session to fuzz with");
        return made;
    }();
    return *instance;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    auto& server = vantrel();
    std::string text(reinterpret_cast<char const*>(data), size);
    replace_all(text, "@SESSION@", server.session);
    auto request = parse(text);
    if (!request)
        return 0;
    auto response = answer(*server.app, *request, CheckResult::Mismatch);
    while (!server.planned.empty()) {
        auto task = std::move(server.planned.front());
        server.planned.pop_front();
        task();
    }
    if (response.status < 200 || response.status >= 500)
        fault("answered " + std::to_string(response.status) + ": " + response.body);
    return 0;
}
