// The local chat page's requests: calls to the computer service, the state it shows and the
// user's choices about this Mac's agents.
#include <optional>
#include <utility>
#include <variant>

#include "common/utf8.h"
#include "computer/computer.h"
#include "computer/inventory.h"
#include "computer/link_store.h"
#include "consent/consent.h"
#include "framework/window.h"

namespace quenderly::computer {
namespace {

using Json = nlohmann::json;

constexpr char const* not_linked = "This Mac isn't linked to a Vantrel yet.";
constexpr char const* kept = "Kept as it was on this Mac.";

Json member_or_null(Json const& object, char const* name)
{
    if (!object.is_object())
        return nullptr;
    auto found = object.find(name);
    return found == object.end() ? Json(nullptr) : *found;
}

// A status given as 200.0 or "200" is no success: only an integer counts.
bool succeeded(Json const& answer)
{
    auto status = member_or_null(answer, "status");
    if (!status.is_number_integer())
        return false;
    // An unsigned number past the signed range reads as negative here, and fails.
    auto value = status.get<std::int64_t>();
    return value >= 200 && value <= 299;
}

consent::MainWindow focus_of(framework::Webview const& webview)
{
    auto window = webview.window();
    bool focused = window && window->is_focused().value_or(false);
    return focused ? consent::MainWindow::Focused : consent::MainWindow::NotFocused;
}

std::shared_ptr<ServiceHost> visit_host(framework::App const& app)
{
    auto guard = current(app);
    return guard->host;
}

struct Stored {
    std::shared_ptr<ServiceHost> host;
    Link link;
};

Result<Stored> stored_link(framework::App const& app)
{
    auto host = visit_host(app);
    if (!host)
        return fail(ErrorCode::NotFound, not_linked);
    auto links = read_json(host->store());
    auto found = links.find(host->url().serialize());
    if (found == links.end())
        return fail(ErrorCode::NotFound, not_linked);
    return Stored { std::move(host), std::move(found->second) };
}

// The page form {access, terminal_sessions, harnesses: {id: bool}} as the settings form that
// `Link::wider` reads.
Json settings_form(Json const& change)
{
    auto harnesses = Json::array();
    auto chosen = member_or_null(change, "harnesses");
    if (chosen.is_object()) {
        for (auto const& [id, takes_messages] : chosen.items())
            harnesses.push_back({ { "connected", takes_messages }, { "harness", id } });
    }
    return {
        { "access", member_or_null(change, "access") },
        { "harnesses", std::move(harnesses) },
        { "terminal_sessions", member_or_null(change, "terminal_sessions") },
    };
}

} // namespace

Result<Json> call(framework::App const& app, framework::Webview const& webview, Json request)
{
    std::optional<service::Caller> caller;
    std::optional<url::URL> vantrel;
    {
        auto guard = current(app);
        if (!guard->supervisor)
            return fail(ErrorCode::NotFound, not_linked);
        caller = guard->supervisor->caller();
        vantrel = guard->url;
    }
    auto run_request = consent::run_of(request, consent::home_folder());
    if (auto const* refused = std::get_if<consent::ErrorAnswer>(&run_request))
        return refused->to_json();
    auto answer = caller->call(std::move(request), page_call_limit);
    if (!answer)
        return answer;
    auto const* run = std::get_if<consent::Run>(&run_request);
    if (run && vantrel && succeeded(*answer))
        consent::started(app, *vantrel, *run, consent::StartedFrom::ThisMac, focus_of(webview));
    return answer;
}

Result<Json> here_state(framework::App const& app)
{
    auto stored = stored_link(app);
    if (!stored)
        return tl::unexpected(stored.error());
    auto const& [host, link] = *stored;
    auto const& about = host->about();
    auto vantrel = host->url().serialized_host();
    return Json {
        { "access", link.access },
        { "agents", inventory(host->found().harnesses, link.connected, WithPaths::No) },
        { "computer",
            {
                { "app_version", utf8::lossy(about.app_version) },
                { "id", link.computer_id },
                { "name", utf8::lossy(about.name) },
                { "os", utf8::lossy(about.os) },
            } },
        { "terminal_sessions", link.terminal_sessions },
        { "vantrel", vantrel.empty() ? Json(nullptr) : Json(vantrel) },
    };
}

Result<void> choose(framework::App const& app, Json const& change)
{
    auto stored = stored_link(app);
    if (!stored)
        return tl::unexpected(stored.error());
    auto const& [host, link] = *stored;
    auto trial = link;
    if (auto valid = trial.choose(change); !valid)
        return tl::unexpected(valid.error());
    if (auto widening = link.wider(settings_form(change))) {
        if (!consent::allows(app, host->url(), link.access, *widening, consent::AskedBy::User))
            return fail(ErrorCode::Refused, kept);
    }

    // Read again: the store may have changed while the user was asked.
    auto const vantrel = host->url().serialize();
    std::optional<Error> refused;
    bool changed = modify_json(host->store(), [&](Links& links) {
        auto found = links.find(vantrel);
        if (found == links.end())
            return false;
        auto chosen = found->second.choose(change);
        if (!chosen) {
            refused = std::move(chosen.error());
            return false;
        }
        return *chosen;
    });
    if (refused)
        return tl::unexpected(std::move(*refused));
    if (!changed)
        return {};

    // The user has set the level here: the Vantrel's next widening is asked at once again.
    if (auto access = change.find("access"); access != change.end() && *access != link.access)
        app.state<consent::Consent>().refusals().chosen(vantrel);
    host->mark_chosen();
    auto line = host->config();
    auto guard = current(app);
    // The visit may have moved on while the user was asked: another Vantrel's service must not
    // get this link.
    if (guard->supervisor && guard->url && guard->url->serialize() == vantrel)
        (void)guard->supervisor->send(line);
    return {};
}

} // namespace quenderly::computer
