#include "here/stack.h"

#include <chrono>
#include <optional>

#include "here/here.h"

namespace quenderly::here::detail {

namespace {

constexpr std::chrono::milliseconds fade_time { 260 };
constexpr framework::Easing fade_curve { 0.32, 0.72, 0.0, 1.0 };

framework::Fade fade_to(framework::App const& app, double opacity)
{
    return { opacity, app.prefers_reduced_motion() ? std::chrono::milliseconds(0) : fade_time, fade_curve };
}

// Focus goes into the view unless it is there already; it leaves the view only when it was
// inside, for the main webview, or for no widget when there is none.
void hand_focus(framework::Webview const& view, Request request)
{
    auto inside = view.has_focus();
    bool is_inside = inside && *inside;
    if (request == Request::Front) {
        if (!is_inside)
            (void)view.focus();
        return;
    }
    if (!is_inside)
        return;
    auto window = view.window();
    auto main = window ? window->webview() : std::nullopt;
    if (main)
        (void)main->focus();
    else if (window)
        (void)window->clear_focus();
}

} // namespace

void Stack::place(framework::App const& app, framework::Webview const& view, Request request)
{
    if (!view.opacity() || !view.window())
        return;
    std::lock_guard hold(m_mutex);
    switch (m_place.kind) {
    case Kind::Behind:
        if (request == Request::Front) {
            (void)view.set_order(framework::Order::Front);
            (void)view.fade(fade_to(app, 1.0));
            m_place = { Kind::Front, 0 };
        } else {
            (void)view.set_opacity(0.0);
            (void)view.set_order(framework::Order::Behind);
        }
        break;
    case Kind::Front:
        if (request == Request::Back)
            leave(app, view);
        break;
    case Kind::Leaving:
        // Still on top while it fades out: fading back in needs no new order.
        if (request == Request::Front) {
            (void)view.fade(fade_to(app, 1.0));
            m_place = { Kind::Front, 0 };
        }
        break;
    }
    hand_focus(view, request);
}

void Stack::leave(framework::App const& app, framework::Webview const& view)
{
    std::uint64_t token = m_next_token++;
    m_place = { Kind::Leaving, token };
    // The completion holds the chat's state, not the application, which owns it.
    (void)view.fade(fade_to(app, 0.0), [this, view, token] { left(view, token); });
}

void Stack::left(framework::Webview const& view, std::uint64_t token)
{
    std::lock_guard hold(m_mutex);
    // A later fade or a reset came in between: that one decides.
    if (m_place.kind != Kind::Leaving || m_place.token != token)
        return;
    (void)view.set_order(framework::Order::Behind);
    m_place = { Kind::Behind, 0 };
}

void Stack::reset()
{
    std::lock_guard hold(m_mutex);
    m_place = { Kind::Behind, 0 };
}

Stack::Place Stack::current() const
{
    std::lock_guard hold(m_mutex);
    return m_place;
}

} // namespace quenderly::here::detail
