#include "consent/consent.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "common/verify.h"
#include "runtime/one_shot.h"

namespace quenderly::consent {

namespace {

constexpr char main_window[] = "main";
constexpr std::chrono::minutes first_quiet { 1 };
constexpr int longest_doubling = 16;  // past this the quiet time grows no more

std::string host_of(url::URL const& vantrel)
{
    auto host = vantrel.serialized_host();
    return host.empty() ? "Your Vantrel" : host;
}

} // namespace

bool Consent::tells(std::string const& vantrel, Run const& run, MainWindow main_window)
{
    std::lock_guard lock(m_told_mutex);
    bool first = m_told.emplace(vantrel, run.engine, run.session_id).second;
    return first || main_window == MainWindow::NotFocused;
}

bool Refusals::may_ask(std::string const& vantrel, Instant now) const
{
    std::lock_guard lock(m_mutex);
    auto found = m_quiet.find(vantrel);
    return found == m_quiet.end() || now >= found->second.until;
}

void Refusals::refused(std::string const& vantrel, Instant now)
{
    std::lock_guard lock(m_mutex);
    auto& quiet = m_quiet[vantrel];
    quiet.until = now + first_quiet * (1 << std::min(quiet.refusals, longest_doubling));
    ++quiet.refusals;
}

void Refusals::chosen(std::string const& vantrel)
{
    std::lock_guard lock(m_mutex);
    m_quiet.erase(vantrel);
}

std::optional<std::size_t> dialog(framework::App const& app, std::optional<framework::Window> const& parent,
    framework::alerts::Alert alert)
{
    // The alert is shown by a task on the main thread; waiting for it there would never end.
    QUENDERLY_VERIFY(!app.is_main_thread());
    auto [sender, receiver] = runtime::OneShot<std::size_t>::make();
    // The sender goes with the task, then with the alert: a task dropped unrun or an alert that
    // ends without a button closes it, which answers none.
    auto answer = std::make_shared<runtime::OneShot<std::size_t>::Sender>(std::move(sender));
    auto posted = app.post([app, parent, alert = std::move(alert), answer = std::move(answer)]() mutable {
        framework::alerts::show(app, std::move(alert), parent, [answer = std::move(answer)](std::optional<std::size_t> button) {
            if (button)
                std::move(*answer).send(*button);
        });
    });
    if (!posted)
        return std::nullopt;
    auto chosen = std::move(receiver).receive();
    if (!chosen)
        return std::nullopt;
    return *chosen;
}

bool allows(framework::App const& app, url::URL const& vantrel, std::string_view current_access, nlohmann::json const& change,
    AskedBy asked_by)
{
    auto& refusals = app.state<Consent>().refusals();
    auto const key = vantrel.serialize();
    std::optional<std::string> asking_host;
    if (asked_by == AskedBy::Vantrel) {
        // A Vantrel that asks again and again waits for the user's slip; it is not heard for a while.
        if (!refusals.may_ask(key, std::chrono::steady_clock::now()))
            return false;
        asking_host = host_of(vantrel);
    }
    auto question = widening(asking_host, current_access, change);
    auto main = app.window(main_window);
    if (main) {
        // A question over a hidden or minimised window goes unseen and holds its caller for good.
        if (main->is_minimized().value_or(false))
            (void)main->unminimize();
        if (!main->is_visible().value_or(true))
            (void)main->show();
        (void)main->request_attention();
    }
    bool allowed = dialog(app, main, std::move(question)) == std::optional<std::size_t>(0);
    if (!allowed && asked_by == AskedBy::Vantrel)
        refusals.refused(key, std::chrono::steady_clock::now());
    return allowed;
}

void started(framework::App const& app, url::URL const& vantrel, Run const& run, StartedFrom from, MainWindow main_window)
{
    if (from == StartedFrom::ThisMac && !app.state<Consent>().tells(vantrel.serialize(), run, main_window))
        return;
    auto shown = notice(run, from, host_of(vantrel), home_folder());
    // Showing waits for the main thread, and callers may be threads the main thread waits for.
    (void)app.post([app, shown = std::move(shown)] { (void)framework::notifications::show(app, shown); });
}

} // namespace quenderly::consent
