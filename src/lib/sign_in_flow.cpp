/*
 * Takes one Vantrel at a time through the browser sign-in, with the AskedFor selection as the
 * shared record of which one. A dashboard's request for sign-in consumes the selection that
 * open_address left, stores the next one and sends the main webview to the start screen. The
 * page's later probe and begin calls must both pass a guard that compares the address with that
 * selection and with the page's own URL, so the selection has to be in place first. Results travel
 * back through `done`; a probe's response is first gathered by stream callbacks and judged when
 * the stream ends.
 */
#include "lib/sign_in_flow.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/diag.h"
#include "framework/app.h"
#include "framework/plugins.h"
#include "framework/window.h"
#include "net/http_client.h"
#include "policy/policy.h"
#include "runtime/runtime.h"
#include "sign_in/state.h"

namespace quenderly::lib {
namespace {

constexpr std::string_view exchange_path = "/api/auth/desktop-exchange";
constexpr std::string_view not_open = "The sign-in screen is no longer open for this Vantrel.";

// Compares serialised roots, the same text show_sign_in puts in the query; parse_form undoes the
// form encoding before the comparison. A page opened with an "open" pair instead of "sign-in" does
// not match.
bool is_sign_in_step_for(std::string const& page, url::URL const& origin_root)
{
    auto url = url::parse(page);
    if (!url || !policy::is_bundled(*url))
        return false;
    auto pairs = url::parse_form(url->query().value_or(""));
    auto const root = origin_root.serialize();
    return std::any_of(pairs.begin(), pairs.end(),
        [&](auto const& pair) { return pair.first == "sign-in" && pair.second == root; });
}

// What the probe's stream delivered: the status and the first pieces of the body, enough to
// tell whether it stays within probe_body_limit.
struct ProbeReading {
    std::uint16_t status { 0 };
    std::vector<std::string> pieces;
    std::size_t size { 0 };
};

sign_in::Availability judge(ProbeReading const& reading, Result<void> const& outcome)
{
    // The status stays 0 until a response head arrives, so 0 means the request ended without one,
    // whatever the outcome says.
    if (reading.status == 0)
        return sign_in::Availability::Unverified;
    std::size_t next = 0;
    // Replays the stored pieces in arrival order, then gives the stream's error or, after a clean
    // end, nullopt. The lambda holds references to next and reading, so it is usable only during
    // this call.
    return sign_in::probe_response(reading.status, [&]() -> Result<std::optional<std::string>> {
        if (next < reading.pieces.size())
            return reading.pieces[next++];
        if (!outcome)
            return tl::unexpected(outcome.error());
        return std::nullopt;
    });
}

// The opener may wait for the desktop to start the browser, so it gets a thread of the blocking
// pool rather than the main thread. The page's query holds the attempt's state, which stays out
// of the diagnostics.
void open_sign_in_page(framework::App const& app, url::URL page, std::function<void(Result<Begun>)> done)
{
    // The task owns its copy of the application, the page and done, since it runs after the caller
    // has returned. The optional lets the copy be released before done runs.
    runtime::global().spawn_blocking([app = std::optional(app), page = std::move(page), done = std::move(done)]() mutable {
        auto opened = framework::opener::open_url(*app, page.serialize());
        app.reset();
        if (opened)
            return done(Begun {});
        // Comes after open_url, which needs the whole address, and before the print, which must
        // not show the query.
        page.set_query(std::nullopt);
        diag::print("could not open {} in the browser: {}", page.serialize(), opened.error().detail);
        done(Begun { fmt::format("Can't open the browser: {}", opened.error().detail) });
    });
}

} // namespace

Result<url::URL> selected_sign_in(framework::App const& app, framework::Webview const& caller, std::string_view address)
{
    auto origin_root = policy::parse_address(address);
    if (!origin_root)
        return origin_root;
    // Works on a copy taken under the lock. An Opening selection is refused as well as none: only
    // show_sign_in in SignIn mode stores the kind that passes.
    auto selection = app.state<AskedFor>().selection();
    if (!selection || selection->kind != Selection::Kind::SigningIn
        || selection->origin_root.serialize() != origin_root->serialize())
        return fail(ErrorCode::Refused, std::string(not_open));
    // The selection alone is not enough: a caller that has navigated elsewhere, or whose URL
    // cannot be read, is refused while the selection still stands.
    auto page = caller.url();
    if (!page || !is_sign_in_step_for(*page, *origin_root))
        return fail(ErrorCode::Refused, std::string(not_open));
    return origin_root;
}

void show_sign_in(framework::App const& app, url::URL const& origin_root, Mode mode)
{
    auto& asked_for = app.state<AskedFor>();
    // The selection is stored before the navigation, because the loaded page may probe at once and
    // the guard reads it. Chooser mode clears it, so sign-in calls are refused until a new one is
    // set.
    if (mode == Mode::SignIn)
        asked_for.set(Selection { Selection::Kind::SigningIn, origin_root });
    else
        asked_for.set(std::nullopt);

    std::pair<std::string, std::string> const pair[] = {
        { mode == Mode::SignIn ? "sign-in" : "open", origin_root.serialize() },
    };
    // Without a main webview there is no start screen to show; nothing else is asked for.
    if (auto main = app.webview("main"))
        (void)main->navigate(policy::start_screen_url(url::serialize_form(pair)).serialize());
}

void sign_in_needed(framework::App const& app, url::URL const& origin_root)
{
    // Taking the selection makes an Opening count once. If the same Vantrel asks again, the
    // selection is by then SigningIn, not Opening, and the user gets the chooser instead of
    // another automatic sign-in step.
    auto selection = app.state<AskedFor>().take();
    bool just_opened = selection && selection->kind == Selection::Kind::Opening
        && selection->origin_root.serialize() == origin_root.serialize();
    show_sign_in(app, origin_root, just_opened ? Mode::SignIn : Mode::Chooser);
}

void cancel_sign_in(framework::App const& app)
{
    // Cleared before the cancel, so that a guard check from here on refuses. In the other order a
    // begin_sign_in could pass between the two steps and leave its attempt running.
    app.state<AskedFor>().set(std::nullopt);
    app.state<sign_in::SignIn>().cancel();
}

void probe_sign_in(framework::App const& app, framework::Webview const& caller, std::string_view address,
    std::function<void(Result<sign_in::Availability>)> done, ProbeOptions const& options)
{
    auto origin_root = selected_sign_in(app, caller, address);
    if (!origin_root)
        return done(tl::unexpected(origin_root.error()));
    auto action = url::parse(exchange_path, &*origin_root);
    if (!action)
        return done(sign_in::Availability::Unverified);

    net::HttpClient client(net::ClientOptions {
        .resolver = options.resolver,
        .connect_timeout = options.timeout,
        .request_timeout = options.timeout,
    });
    // Shared by the three handlers, so the reading lives as long as any of them and does not
    // depend on this function's frame.
    auto reading = std::make_shared<ProbeReading>();
    net::Request request {
        .method = "POST",
        .url = action->serialize(),
        .headers = { { "Origin", origin_root->origin().serialize() } },
    };
    client.stream(std::move(request),
        net::StreamHandler {
            .on_head = [reading](net::Response const& head) {
                reading->status = head.status;
                // Only a 401 or 403 has its body read. For another status, such as 200 or 404, the
                // head is enough and the judgement gets the status without pieces.
                return head.status == 401 || head.status == 403 ? net::Flow::Continue : net::Flow::Stop;
            },
            // Keeps the pieces until they pass the limit; the judgement then refuses the body.
            .on_piece = [reading](std::string_view piece) {
                // The piece is stored before the size check, so the one that crosses the limit is
                // kept and the judgement sees too long a body. A body of exactly probe_body_limit
                // bytes continues.
                reading->pieces.emplace_back(piece);
                reading->size += piece.size();
                return reading->size > sign_in::probe_body_limit ? net::Flow::Stop : net::Flow::Continue;
            },
            .on_end = [reading, done = std::move(done)](Result<void> outcome) { done(judge(*reading, outcome)); },
        });
}

void begin_sign_in(framework::App const& app, framework::Webview const& caller, std::string_view address,
    std::function<void(Result<Begun>)> done)
{
    auto origin_root = selected_sign_in(app, caller, address);
    if (!origin_root)
        return done(tl::unexpected(origin_root.error()));
    // The attempt must exist before the browser opens, since begin supplies the page to open. When
    // it fails, no browser is started.
    auto page = app.state<sign_in::SignIn>().begin(app, *origin_root);
    if (!page)
        return done(tl::unexpected(page.error()));
    open_sign_in_page(app, std::move(*page), std::move(done));
}

} // namespace quenderly::lib
