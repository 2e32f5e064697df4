// Page commands as they arrive on the "ipc" scheme, and the built-in content at the app origin.

#include <memory>

#include <fmt/format.h>

#include "framework/context/access.h"
#include "framework/context/content.h"
#include "framework/detail/core.h"
#include "framework/detail/json.h"
#include "framework/detail/uri.h"

namespace quenderly::framework::detail {

namespace {

// Turns a page's request on the ipc scheme into a command call and sends the answer back, and
// serves the built-in content. handle_ipc() answers preflights and checks the caller before the
// body is read; run_command() checks again afterwards, builds the arguments and offers the command
// first to handle_own_command(), then to the program's handler. A command's result or refusal
// leaves through deliver(), directly or by way of the Resolver, so it carries the caller's CORS
// headers. serve_app_origin() is a separate path that runs no command.
SchemeResponse answer(int status, char const* content_type, std::string body, Headers const& cors)
{
    // The CORS headers go on errors as well: without them a browser would hide the status and the
    // sentence from a calling page of another origin.
    SchemeResponse response { .status = status, .reason = {}, .headers = cors, .body = std::move(body) };
    response.headers.set("Content-Type", content_type);
    return response;
}

// Answers travel as 200 with the JSON value, or as an error status (400 unless said) with the
// sentence as plain text.
void deliver(SchemeResponder const& responder, Headers const& cors, tl::expected<std::string, std::string> result,
    int error_status = 400)
{
    if (result)
        responder.respond(answer(200, "application/json", std::move(*result), cors));
    else
        responder.respond(answer(error_status, "text/plain; charset=utf-8", std::move(result.error()), cors));
}

std::string command_name(std::string const& url)
{
    auto parts = split_uri(url);
    if (!parts)
        return {};
    std::string_view path = parts->path;
    if (path.starts_with('/'))
        path.remove_prefix(1);
    // The end is passed explicitly because a string_view need not be NUL-terminated. GLib returns
    // null for a malformed escape or an encoded NUL, and that too becomes an empty name.
    std::unique_ptr<char, decltype(&g_free)> decoded(g_uri_unescape_segment(path.data(), path.data() + path.size(), nullptr), &g_free);
    return decoded ? decoded.get() : std::string();
}

// Who calls: the built-in pages and the program's own schemes are local, every other page remote.
context::Caller caller_of(Core const& core, WebviewImpl const& webview, std::string const& url)
{
    auto parts = split_uri(url);
    // The app scheme counts only with the host localhost, a program scheme with any host. A URL
    // that does not parse stays remote.
    bool local = parts
        && ((parts->scheme == core.context().app_scheme && parts->host == "localhost") || core.is_program_scheme(parts->scheme));
    return context::Caller {
        .origin = local ? context::Origin::Local : context::Origin::Remote,
        .url = url,
        .window_label = webview.window_label(),
        .webview_label = webview.label(),
    };
}

// Matches the prefix, so parameters after the type do not matter. Without a Content-Type the body
// is taken as JSON.
bool is_raw(Headers const& headers)
{
    auto type = headers.get("Content-Type");
    return type && type->starts_with("application/octet-stream");
}

} // namespace

void Core::handle_ipc(SchemeRequest request, BodyReader const& body, SchemeResponder responder)
{
    std::string origin(request.headers.get("Origin").value_or(""));
    Headers cors;
    // Echoing the origin only lets the page read the answer; whether the command may run is
    // decided by the checks below.
    if (!origin.empty())
        cors.add("Access-Control-Allow-Origin", origin);

    // A browser's preflight carries no command to run, so it is answered before those checks; the
    // POST that follows goes through all of them.
    if (request.method == "OPTIONS") {
        auto response = answer(204, "text/plain", {}, cors);
        response.headers.add("Access-Control-Allow-Methods", "POST");
        response.headers.add("Access-Control-Allow-Headers",
            std::string(request.headers.get("Access-Control-Request-Headers").value_or("*")));
        // In seconds: the browser may reuse this answer for ten minutes.
        response.headers.add("Access-Control-Max-Age", "600");
        responder.respond(std::move(response));
        return;
    }

    // Everything that can be checked without the body is checked before a byte of it is read: a
    // page that may not call the command must not make this process hold its body.
    std::string name = command_name(request.url);
    // Captures locals by reference, so it must not be used in the body callback, which may run
    // after this function has returned.
    auto reject = [&](std::string sentence) { deliver(responder, cors, tl::unexpected(std::move(sentence))); };
    auto webview = find_webview(request.webview_label);
    if (request.method != "POST" || name.empty() || !webview) {
        reject(context::refusal(name));
        return;
    }

    // The webview knows only its top page; a call from a frame of another origin (which the
    // webview names in Origin) could act with the top page's rights, so it is refused.
    std::string url = webview->url();
    if (origin.empty() || origin == "null" || origin != origin_of(url)) {
        reject(context::refusal(name));
        return;
    }
    // The rights follow the URL the webview reports, not one the request claims.
    if (!context::allows(name, caller_of(*this, *webview, url))) {
        reject(context::refusal(name));
        return;
    }

    // The callback owns all it needs, and self keeps the core alive until the body has arrived. It
    // is mutable so that the request can be moved on.
    body(command_body_limit,
        [self = shared_from_this(), name, origin, request = std::move(request), cors, responder](Result<std::string> bytes) mutable {
            if (!bytes) {
                // Refused is taken to mean that the limit was passed and gives 413; other read
                // errors keep 400 and their own detail. The shift turns bytes into MiB: 8388608
                // would print as 8.
                bool too_large = bytes.error().code == ErrorCode::Refused;
                deliver(responder, cors,
                    tl::unexpected(fmt::format("invalid args for command `{}`: {}", name,
                        too_large ? fmt::format("the body is larger than {} MiB", command_body_limit >> 20) : bytes.error().detail)),
                    too_large ? 413 : 400);
                return;
            }
            request.body = std::move(*bytes);
            self->run_command(name, origin, std::move(request), cors, responder);
        });
}

void Core::run_command(std::string const& name, std::string const& origin, SchemeRequest request, Headers const& cors,
    SchemeResponder const& responder)
{
    auto reject = [&](std::string sentence) { deliver(responder, cors, tl::unexpected(std::move(sentence))); };
    // The body took its time: the call stands only while the webview still shows that origin.
    auto webview = find_webview(request.webview_label);
    std::string url = webview ? webview->url() : std::string();
    if (!webview || origin != origin_of(url)) {
        reject(context::refusal(name));
        return;
    }

    // The same origin can still mean another page: it may have gone from /a to /b during the read,
    // and access is asked for the whole URL.
    if (!context::allows(name, caller_of(*this, *webview, url))) {
        reject(context::refusal(name));
        return;
    }

    Arguments args;
    // Tested before emptiness, so an empty raw body stays raw bytes and does not become an empty
    // object.
    if (is_raw(request.headers)) {
        args = RawBody { std::move(request.body) };
    } else if (request.body.empty()) {
        args = nlohmann::json::object();
    } else {
        // The false turns exceptions off: bad JSON comes back as a discarded value and is answered
        // as an error.
        auto parsed = nlohmann::json::parse(request.body, nullptr, false);
        if (parsed.is_discarded()) {
            reject(fmt::format("invalid args for command `{}`: the body is not JSON", name));
            return;
        }
        args = std::move(parsed);
    }

    // Holds copies of the responder and the headers, since a handler may answer long after this
    // function has returned.
    Resolver resolver(
        [responder, cors](tl::expected<std::string, std::string> result) { deliver(responder, cors, std::move(result)); },
        fmt::format("Command {} ended without an answer", name));
    PageCommand command {
        .name = name,
        .webview = webview->handle(),
        .url = url,
        .args = std::move(args),
        .headers = std::move(request.headers),
        .resolver = resolver,
    };
    if (handle_own_command(name, command))
        return;
    // The handler returns false for a name it does not know. The command may have been moved from
    // by then, so the rejection goes through the local resolver.
    if (!m_spec.command_handler || !m_spec.command_handler(app(), std::move(command)))
        resolver.reject(fmt::format("Command {} not found", name));
}

// True means the command has been answered, be it with an error; false leaves it unanswered for
// the program's handler.
bool Core::handle_own_command(std::string const& name, PageCommand& command)
{
    auto const& resolver = command.resolver;
    // Without the plugin these names fall through to the program's handler.
    if (name.starts_with("notification.") && has_plugin(PluginKind::Notifications)) {
        bool available = m_backend->notifications_available();
        if (name == "notification.is_permission_granted") {
            resolver.resolve(available);
            return true;
        }
        if (name == "notification.request_permission") {
            // Asks nobody: the answer comes from the same flag as is_permission_granted.
            resolver.resolve(available ? "granted" : "denied");
            return true;
        }
        if (name == "notification.notify") {
            auto title = arg<std::string>(command, "title");
            if (!title) {
                resolver.reject(title.error().detail);
                return true;
            }
            // Two levels: an error for an argument that cannot be used, an empty optional for one
            // left out, which is shown as an empty text.
            auto body = optional_arg<std::string>(command, "body");
            if (!body) {
                resolver.reject(body.error().detail);
                return true;
            }
            auto shown = m_backend->notify({ *title, body->value_or("") });
            resolver.answer(shown ? Result<nlohmann::json>(nullptr) : tl::unexpected(shown.error()));
            return true;
        }
        return false;
    }
    if (name != "window.internal_toggle_maximize" && name != "window.start_dragging")
        return false;
    // The window is the one that holds the calling webview; the page cannot name another.
    auto window = find_window(command.webview.window_label());
    if (!window) {
        resolver.reject(fmt::format("the window {} is gone", command.webview.window_label()));
        return true;
    }
    if (name == "window.internal_toggle_maximize") {
        window->set_maximized(!window->is_maximized());
        resolver.resolve(nullptr);
        return true;
    }
    auto dragging = window->start_dragging();
    resolver.answer(dragging ? Result<nlohmann::json>(nullptr) : tl::unexpected(dragging.error()));
    return true;
}

void Core::serve_app_origin(SchemeRequest const& request, SchemeResponder const& responder)
{
    auto parts = split_uri(request.url);
    // Pages at the app origin call commands through the ipc scheme; their policy must let them.
    context::PolicySources extra {
        .script_src = {},
        .connect_src = { std::string(ipc_scheme) + ":", std::string(ipc_scheme) + "://localhost" },
    };
    // An unparsable URL and a path without content end alike, as a 404 with an empty body.
    auto served = parts ? context::serve_app_origin(parts->path, extra) : std::nullopt;
    if (!served) {
        responder.respond(SchemeResponse { .status = 404, .reason = {}, .headers = {}, .body = {} });
        return;
    }
    SchemeResponse response { .status = 200, .reason = {}, .headers = {}, .body = std::move(served->body) };
    response.headers.add("Content-Type", served->content_type);
    if (served->csp)
        response.headers.add("Content-Security-Policy", *served->csp);
    responder.respond(std::move(response));
}

} // namespace quenderly::framework::detail
