/*
 * Takes one visit to a Vantrel from agent detection to a running service. connect gathers a Visit,
 * looks the url up in the link store and, when there is no link yet, has link_this_mac request
 * codes, poll for the answer and store the link; start_service then hands the launch and host
 * over. The state behind current(app) is shared with other threads and read or written under its
 * guard. A visit is over once the generation there differs from its own, so sleeps, cookie waits
 * and curl calls end on that change, and steps after a wait check it again.
 */
#include <algorithm>
#include <chrono>
#include <limits>
#include <utility>

#include "common/diag.h"
#include "computer/computer.h"
#include "computer/link_store.h"
#include "consent/consent.h"
#include "framework/app.h"
#include "framework/window.h"

namespace quenderly::computer {
namespace {

using json = nlohmann::json;
using Seconds = std::chrono::seconds;
using Instant = service::Clock::Instant;

constexpr char const* main_label = "main";
// A Vantrel's interval is kept within these: 0 would spawn curl in a tight loop, and a huge one
// (or slow_down without end) would sleep past any visit.
constexpr Seconds shortest_interval { 1 };
constexpr Seconds longest_interval { 3600 };
constexpr Seconds default_interval { 5 };
// Used when the answer has no usable expires_in.
constexpr Seconds default_expiry { 600 };
constexpr Seconds slow_down_step { 5 };

// What the visit learned before linking; shared by the exchange and the service's start.
struct Visit {
    framework::App app;
    // The generation this visit was started for; it is compared with the shared one and stays
    // fixed.
    std::uint64_t generation;
    url::URL url;
    agents::Found found;
    std::shared_ptr<device_key::DeviceKey const> key;
    About about;
    std::filesystem::path config_dir;
    // Whether a main window cookie names this device's key. connect fills it in after
    // construction, since reading the cookies may wait.
    bool carries { false };
    // Whether url was already in the shared asked set when the visit looked; it keeps the visit
    // from requesting the same sign-in again.
    bool asked { false };
    std::shared_ptr<process::Fd> moved;  // readable once the generation moves

    std::string url_text() const { return url.serialize(); }
    std::filesystem::path store() const { return config_dir / store_name; }
    // The guard is gone when this returns, so the result is only a reason to stop early. Code that
    // writes shared state has to compare under the guard it writes with, as remark does.
    bool still_current() const { return current(app)->generation == generation; }
};

// None for a missing, fractional or negative number, so the caller's default applies; 0 is passed
// on as 0.
std::optional<Seconds> whole_seconds(json const& answer, char const* name)
{
    auto found = answer.find(name);
    if (found == answer.end() || !found->is_number_integer())
        return std::nullopt;
    // Unsigned values are read as such, because one above the int64 range would turn negative in
    // the signed branch. Capping at the int32 maximum leaves room for later additions.
    if (found->is_number_unsigned()) {
        auto value = found->get<std::uint64_t>();
        return Seconds(static_cast<Seconds::rep>(std::min<std::uint64_t>(value, std::numeric_limits<std::int32_t>::max())));
    }
    auto value = found->get<std::int64_t>();
    if (value < 0)
        return std::nullopt;
    return Seconds(std::min<std::int64_t>(value, std::numeric_limits<std::int32_t>::max()));
}

Seconds bounded(Seconds interval)
{
    // An interval of 0 becomes 1 second and 7200 becomes 3600.
    return std::clamp(interval, shortest_interval, longest_interval);
}

// now + span, or the farthest instant when that cannot be represented.
Instant saturated(Instant now, Seconds span)
{
    // Subtracting from the maximum first means the sum is only formed when it fits; now + span
    // could overflow before any comparison.
    auto room = std::chrono::duration_cast<Seconds>(Instant::max() - now);
    return span >= room ? Instant::max() : now + span;
}

std::optional<std::string> text_member(json const& object, char const* name)
{
    if (!object.is_object())
        return std::nullopt;
    auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    return found->get<std::string>();
}

// Puts the code on the page (or takes it off) while the generation holds.
bool remark(Visit const& visit, std::optional<std::string> const& code)
{
    {
        // The comparison and the write share one guard, so a visit that has ended can't overwrite
        // the pending code of its successor. The block ends before the webview is used, so the
        // script call doesn't hold the lock.
        auto guard = current(visit.app);
        if (guard->generation != visit.generation)
            return false;
        guard->pending_code = code;
    }
    // Without a main window the code still stays in pending_code, and the visit goes on.
    if (auto webview = visit.app.webview(main_label))
        mark(*webview, visit.url, code);
    return true;
}

// Sleeps on the visit's clock; false as soon as the generation moves.
bool sleep(Visit const& visit, Seconds span)
{
    auto const& clock = *visit.app.state<Computer>().options().clock;
    auto until = saturated(clock.now(), span);
    auto guard = current(visit.app);
    // The loop is needed because moved is also notified when cookies arrive, and a wait may wake
    // for no reason. Testing the generation before the time makes an ended visit return false even
    // if its span has run out too.
    while (guard->generation == visit.generation) {
        if (clock.now() >= until)
            return true;
        clock.wait_until(guard->moved, guard.lock(), until);
    }
    return false;
}

// The cookies a request to url carries in the main window, or none once the generation moves:
// after the event loop ends the answer may never come.
std::vector<framework::Cookie> main_cookies(framework::App const& app, std::uint64_t generation, url::URL const& url)
{
    auto webview = app.webview(main_label);
    if (!webview)
        return {};
    struct Answer {
        std::optional<std::vector<framework::Cookie>> cookies;
    };
    // Shared with the callback, which may run after this function has given up waiting and
    // returned; a local captured by reference would be gone by then.
    auto answer = std::make_shared<Answer>();
    webview->cookies_for(url.serialize(), [app, answer](Result<std::vector<framework::Cookie>> cookies) {
        // The callback takes the guard itself, so the guard must not be held around cookies_for.
        // Setting the answer under it also means the wait below can't miss the notification.
        auto guard = current(app);
        // A failure is stored as an empty list; leaving the optional unset would keep the waiter
        // asleep until the generation moved.
        answer->cookies = cookies ? std::move(*cookies) : std::vector<framework::Cookie> {};
        guard->moved.notify_all();
    });
    auto guard = current(app);
    guard->moved.wait(guard.lock(), [&] { return answer->cookies || guard->generation != generation; });
    return answer->cookies.value_or(std::vector<framework::Cookie> {});
}

std::optional<url::URL> endpoint(url::URL const& url, std::string_view path)
{
    auto joined = url::parse(path, &url);
    if (!joined)
        return std::nullopt;
    return std::move(*joined);
}

// The link answer made into a link: what the Vantrel granted, agents of the table only.
Link link_of(json const& answer, std::string computer_id)
{
    // The starting point is "local" with terminal sessions on, and update then takes away what the
    // answer refuses. With all_listed set, a later list_connected leaves this link's agents alone.
    Link link { .computer_id = std::move(computer_id), .access = "local", .terminal_sessions = true, .connected = {}, .all_listed = true };
    link.update(answer);
    // update only turns agents off, so those the answer reports as connected are added here.
    if (auto harnesses = answer.find("harnesses"); harnesses != answer.end() && harnesses->is_array()) {
        for (auto const& entry : *harnesses) {
            auto id = text_member(entry, "harness");
            auto connected = entry.is_object() ? entry.find("connected") : entry.end();
            if (id && agents::find(*id) && connected != entry.end() && connected->is_boolean() && connected->get<bool>())
                link.connected[*id] = true;
        }
    }
    // Needed for "anywhere", which update ignores because it is wider than "local". An unknown
    // text matches nothing here and keeps the "off" that update made of it.
    if (auto access = text_member(answer, "access"); access && (*access == "anywhere" || *access == "local" || *access == "off"))
        link.access = *access;
    return link;
}

// Linked comes with an answer, Expired lets the caller request new codes, and Ended means stop
// without a link.
enum class Poll { Linked, Expired, Ended };

// Polls with the device code until the Vantrel answers with the link, "expired_token" or
// another error, or the visit ends. link receives the answer.
Poll poll(Visit const& visit, json const& asked, std::string const& user_code, json& link_answer)
{
    auto const& clock = *visit.app.state<Computer>().options().clock;
    auto interval = bounded(whole_seconds(asked, "interval").value_or(default_interval));
    // The deadline limits retries after failed calls only; as long as the Vantrel answers, its
    // verdicts decide when to stop.
    auto deadline = saturated(clock.now(), whole_seconds(asked, "expires_in").value_or(default_expiry));
    // operator[] on a const object requires the key to exist; link_this_mac has checked that
    // device_code is there and is text.
    json body { { "device_code", asked["device_code"] } };
    for (;;) {
        if (!sleep(visit, interval))
            return Poll::Ended;
        // Repeated each round, because a page loaded since the last one no longer has the
        // attribute.
        if (!remark(visit, user_code))
            return Poll::Ended;
        auto token = endpoint(visit.url, "api/v1/auth/device/token");
        if (!token)
            return Poll::Ended;
        auto answer = post(*token, body, visit.moved->get());
        // Comes before the answer is looked at: when the generation moves, curl is killed, and
        // that failure must not count as a network error to retry.
        if (!visit.still_current())
            return Poll::Ended;
        std::string error;
        if (!answer) {
            if (clock.now() < deadline)
                continue;
            error = answer.error().detail;
        } else if (auto verdict = text_member(*answer, "error")) {
            if (*verdict == "slow_down") {
                // The longer interval lasts for the following rounds: 5 seconds becomes 10, then
                // 15, up to the limit.
                interval = bounded(interval + slow_down_step);
                continue;
            }
            if (*verdict == "authorization_pending")
                continue;
            if (*verdict == "expired_token")
                return Poll::Expired;
            error = *verdict;
        } else {
            // Anything without an error text counts as the link answer; the caller then insists on
            // a computer_id.
            link_answer = std::move(*answer);
            return Poll::Linked;
        }
        diag::print("{} didn't link this Mac: {}", visit.url_text(), error);
        remark(visit, std::nullopt);
        return Poll::Ended;
    }
}

// Links this Mac to the Vantrel; true once a link is stored.
bool link_this_mac(Visit const& visit)
{
    // Built once, so a new round after expired codes sends the same description.
    auto request_body = computer_request(visit.key->public_key(), visit.about, visit.found);
    for (;;) {
        auto request = endpoint(visit.url, "api/v1/auth/device");
        if (!request)
            return false;
        auto asked = post(*request, request_body, visit.moved->get());
        if (!visit.still_current())
            return false;
        auto device_code = asked ? text_member(*asked, "device_code") : std::nullopt;
        auto user_code = asked ? text_member(*asked, "user_code") : std::nullopt;
        // One test for a failed call, an error answer and an incomplete one; poll needs the device
        // code and the page needs the user code.
        if (!device_code || !user_code) {
            diag::print("couldn't ask {} to link this Mac: {}", visit.url_text(), asked ? shown_answer(*asked) : asked.error().detail);
            remark(visit, std::nullopt);
            return false;
        }
        // Without the key in the session no code is shown, and a sign-in is requested instead.
        // This comes after the request, so a Vantrel that gives no codes doesn't cause a sign-in.
        if (!visit.carries) {
            if (visit.asked)
                diag::print("{} links this Mac once the app signs in there again", visit.url_text());
            else
                sign_in_again(visit.app, visit.generation, visit.url, Forget::Yes);
            return false;
        }
        if (!remark(visit, user_code))
            return false;
        json answer;
        auto polled = poll(visit, *asked, *user_code, answer);
        // The old codes are spent, so the loop starts over with a new request.
        if (polled == Poll::Expired)
            continue;
        if (polled == Poll::Ended)
            return false;
        auto computer_id = text_member(answer, "computer_id");
        if (!computer_id) {
            remark(visit, std::nullopt);
            return false;
        }
        auto link = link_of(answer, std::move(*computer_id));
        // Takes the code off before any consent question, and stops here if the visit ended, so
        // nothing is stored for it.
        if (!remark(visit, std::nullopt))
            return false;
        // A refusal doesn't undo the link; it is stored with "local" instead.
        if (consent::widens("local", link.access)
            && !consent::allows(visit.app, visit.url, "local", json { { "access", link.access } }, consent::AskedBy::Vantrel))
            link.access = "local";
        modify_json(visit.store(), [&](Links& links) {
            links.insert_or_assign(visit.url_text(), link);
            return true;
        });
        return true;
    }
}

HostCallbacks callbacks_of(Visit const& visit)
{
    // The callbacks hold copies because they can run after the visit, a local of connect, is gone.
    auto app = visit.app;
    auto url = visit.url;
    auto generation = visit.generation;
    return HostCallbacks {
        .relink = [app, url, generation] {
            // The guard that covered the comparison is moved into the new visit, so the generation
            // can't change in between. The call is qualified because the parameter visit hides the
            // function.
            auto guard = current(app);
            if (guard->generation == generation)
                computer::visit(app, std::move(guard), url);
        },
        .server_consent = [app, url](std::string const& access, json const& widening) {
            return consent::allows(app, url, access, widening, consent::AskedBy::Vantrel);
        },
        .remote_run = [app, url](consent::Run const& run) {
            consent::started(app, url, run, consent::StartedFrom::AnotherDevice, consent::MainWindow::NotFocused);
        },
    };
}

void start_service(Visit const& visit)
{
    auto bundle = Bundle::in_app(visit.app.paths().resources);
    if (visit.app.paths().resources.empty() || !bundle) {
        diag::line("this build has no computer service, or only part of it; the agents can't be reached");
        return;
    }
    // Has to come before the host is made, which moves the bundle away.
    auto launch = Bundle::launch(*bundle, visit.found);
    auto host = ServiceHost::make(ServiceHost::Parts {
        .config_dir = visit.config_dir,
        .url = visit.url,
        .about = visit.about,
        .found = visit.found,
        .bundle = std::move(*bundle),
        .signing_key = visit.key,
        .callbacks = callbacks_of(visit),
    });
    current(visit.app)->start(visit.generation, std::move(launch), std::move(host));
}

} // namespace

void connect(framework::App const& app, std::uint64_t generation, url::URL const& url)
{
    auto& computer = app.state<Computer>();
    std::shared_ptr<process::Fd> moved;
    {
        auto guard = current(app);
        if (guard->generation != generation)
            return;
        // Taken under the same guard as the comparison, so the descriptor belongs to this
        // generation.
        moved = guard->moved_signal(generation);
    }
    auto found = agents::detect(agents::login_shell(), computer.options().detection, moved->get());
    auto key = computer.key();
    if (!key)
        return;
    auto config_dir = app.paths().config;
    if (config_dir.empty())
        return;
    Visit visit { .app = app, .generation = generation, .url = url, .found = std::move(found), .key = std::move(key),
        .about = About::of_this_mac(app), .config_dir = std::move(config_dir), .carries = false, .asked = false, .moved = std::move(moved) };

    bool linked = read_json(visit.store()).contains(visit.url_text());
    if (linked) {
        // Looks the link up again inside the change, since the store may have changed after the
        // read above.
        modify_json(visit.store(), [&](Links& links) {
            auto link = links.find(visit.url_text());
            return link != links.end() && link->second.list_connected(visit.found);
        });
    }
    auto host = url.serialized_host();
    visit.carries = carries_key(main_cookies(app, generation, url), host, visit.key->public_key());
    visit.asked = current(app)->asked.contains(visit.url_text());

    if (!linked) {
        if (link_this_mac(visit))
            start_service(visit);
        return;
    }
    // The service first: asking for the sign-in loads the start screen, which would end a
    // visit whose service has not started yet.
    start_service(visit);
    if (!visit.carries && !visit.asked)
        sign_in_again(app, generation, url, Forget::No);
}

} // namespace quenderly::computer
