// The chat page's commands that reach this Mac's agents through the computer link. Each checks
// its caller, then hands the work to the blocking pool (the service, the link store and the
// user's answers take their time), which answers the page.
#include <exception>
#include <functional>
#include <utility>

#include "computer/computer.h"
#include "here/here.h"
#include "runtime/runtime.h"

namespace quenderly::here {
namespace {

using Json = nlohmann::json;

// Runs work exactly once on a pool thread and settles the resolver there. A failed Result goes
// through answer like a value; an exception derived from std::exception becomes a rejection with
// its message.
void on_blocking_pool(framework::Resolver resolver, std::function<Result<Json>()> work)
{
    runtime::global().spawn_blocking([resolver = std::move(resolver), work = std::move(work)] {
        try {
            resolver.answer(work());
        } catch (std::exception const& error) {
            resolver.reject(error.what());
        }
    });
}

} // namespace

void state(framework::App const& app, framework::Webview const& caller, framework::Resolver resolver)
{
    // The caller check sits inside the task because is_here asks for the webview's URL, which
    // waits for the main thread when asked from another one. The handles are captured by value,
    // since the task can outlive this call's references.
    on_blocking_pool(std::move(resolver), [app, caller]() -> Result<Json> {
        if (!is_here(caller))
            return fail(ErrorCode::Refused, "Only Quenderly for Mac's own page sees this Mac's agents.");
        return computer::here_state(app);
    });
}

void choose(framework::App const& app, framework::Webview const& caller, Json change, framework::Resolver resolver)
{
    on_blocking_pool(std::move(resolver), [app, caller, change = std::move(change)]() -> Result<Json> {
        if (!is_here(caller))
            return fail(ErrorCode::Refused, "Only Quenderly for Mac's own page chooses who may start work on this Mac.");
        // The state is read after the change has been stored, so a successful choice answers with
        // the same kind of value as state(). A failed one passes its error on and reads nothing.
        if (auto chosen = computer::choose(app, change); !chosen)
            return tl::unexpected(chosen.error());
        return computer::here_state(app);
    });
}

void computer_call(framework::App const& app, framework::Webview const& caller, AgentRequest request,
    framework::Resolver resolver)
{
    if (!is_here(caller))
        return resolver.reject("Only Quenderly for Mac's own page reaches this Mac's agents.");
    // All five keys are present whatever was sent: a request without body or query carries null
    // for each.
    Json object {
        { "body", request.body ? std::move(*request.body) : Json(nullptr) },
        { "engine", std::move(request.engine) },
        { "method", std::move(request.method) },
        { "path", std::move(request.path) },
        { "query", request.query ? Json(std::move(*request.query)) : Json(nullptr) },
    };
    // The lambda is mutable because it moves object out, so it is good for one run.
    on_blocking_pool(std::move(resolver),
        [app, caller, object = std::move(object)]() mutable { return computer::call(app, caller, std::move(object)); });
}

} // namespace quenderly::here
