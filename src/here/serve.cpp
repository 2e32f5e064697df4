// The chat scheme: the chat page and its files from the built-in content, to the chat view only,
// and its "/api/" requests carried to the Vantrel by the bridge.
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "framework/commands.h"
#include "here/here.h"
#include "policy/policy.h"
#include "vantrel/vantrel.h"

namespace quenderly::here {

namespace {

constexpr std::string_view page_key = "here/index.html";
constexpr std::string_view api_prefix = "/api/";
constexpr std::string_view surface_path = "/api/chat/page";

std::string page_policy()
{
    std::array<std::string, 11> const directives {
        "default-src 'self'",
        "script-src 'self' 'wasm-unsafe-eval'",
        "worker-src 'self' blob:",
        "style-src 'self' 'unsafe-inline'",
        "img-src 'self' data: blob:",
        "font-src 'self' data:",
        "media-src 'self' blob:",
        fmt::format("connect-src 'self' {}", framework::ipc_connect_sources),
        "object-src 'none'",
        "base-uri 'none'",
        "frame-ancestors 'none'",
    };
    return fmt::format("{}", fmt::join(directives, "; "));
}

// The path of a URL as it came: after the authority, before the query or fragment.
std::string_view path_of(std::string_view href)
{
    auto authority = href.find("://");
    if (authority == std::string_view::npos)
        return {};
    auto start = href.find('/', authority + 3);
    if (start == std::string_view::npos)
        return {};
    auto rest = href.substr(start);
    return rest.substr(0, rest.find_first_of("?#"));
}

std::string key_of(std::string_view path)
{
    if (path == chat_path || path.starts_with(std::string(chat_path) + "/"))
        return std::string(page_key);
    auto first = path.find_first_not_of('/');
    return first == std::string_view::npos ? std::string() : std::string(path.substr(first));
}

framework::SchemeResponse bare(int status)
{
    return { .status = status, .reason = {}, .headers = {}, .body = {} };
}

// Starts the request here, on the main thread, where the bridge reads the root and the cookies
// anyway; the network work and the answer happen on the runtime's workers.
void pass_through(framework::App const& app, framework::SchemeRequest request, framework::SchemeResponder responder,
    std::shared_ptr<Surface> surface)
{
    auto answer_page = [responder = std::move(responder), surface = std::move(surface)](framework::SchemeResponse answer) {
        if (surface)
            surface->decide(policy::chat_surface(static_cast<std::uint16_t>(answer.status), answer.body));
        responder.respond(std::move(answer));
    };
    vantrel::forward(app, std::move(request), std::move(answer_page));
}

} // namespace

bool serves(std::string_view webview_label)
{
    return webview_label == label;
}

std::optional<framework::context::Served> builtin_file(std::string_view key)
{
    return framework::context::serve_app_origin(key, {}, framework::context::Fallback::None);
}

framework::SchemeHandler serve(Lookup lookup)
{
    return [lookup = std::move(lookup)](framework::App const& app, framework::SchemeRequest request,
               framework::SchemeResponder responder) {
        if (!serves(request.webview_label))
            return responder.respond(bare(403));
        std::string path(path_of(request.url));
        if (path.starts_with(api_prefix)) {
            std::shared_ptr<Surface> surface;
            if (path == surface_path) {
                auto [hold, chat] = app.state<Here>().lock();
                surface = chat.surface;
            }
            return pass_through(app, std::move(request), std::move(responder), std::move(surface));
        }
        auto key = key_of(path);
        auto file = lookup(key);
        if (!file) {
            if (key == page_key) {
                // No chat page: a showing waiting for this chat learns at once that it opens on the dashboard.
                auto [hold, chat] = app.state<Here>().lock();
                chat.surface->replace(policy::ChatSurface::Dashboard);
            }
            return responder.respond(bare(404));
        }
        auto answer = bare(200);
        answer.headers.add("Content-Type", file->content_type);
        if (key == page_key)
            answer.headers.add("Content-Security-Policy", page_policy());
        answer.body = std::move(file->body);
        responder.respond(std::move(answer));
    };
}

} // namespace quenderly::here
