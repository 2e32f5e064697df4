/*
 * Implements the handles a program holds on windows and webviews, and the builder that creates
 * windows. A handle has only weak references and labels, so it can outlive what it names and then
 * reports NotFound or nullopt. Most calls go through one of two helpers: ask waits for a value
 * from the main thread, while change runs there at once or is posted. Both lock the implementation
 * only in the code that runs on the main thread. Builder calls collect a specification, which
 * build hands to the core.
 */
#include "framework/window.h"

#include <fmt/format.h>

#include "framework/app.h"
#include "framework/detail/core.h"

namespace quenderly::framework {

namespace {

using detail::Core;
using detail::WebviewImpl;
using detail::WindowImpl;

tl::unexpected<Error> gone(std::string const& label)
{
    return fail(ErrorCode::NotFound, fmt::format("{} is gone", label));
}

// A question: answered on the main thread, waiting for it when asked from elsewhere.
template<typename Impl, typename F>
auto ask(std::weak_ptr<Core> const& core_ref, std::weak_ptr<Impl> const& impl_ref, std::string const& label, F f)
    -> std::invoke_result_t<F&, Impl&>
{
    auto core = core_ref.lock();
    if (!core)
        return gone(label);
    // The implementation is locked inside run, not before it, because it may be destroyed while
    // the question waits for its turn. Capturing by reference works because the caller waits for
    // run to end.
    auto run = [&]() -> std::invoke_result_t<F&, Impl&> {
        auto impl = impl_ref.lock();
        if (!impl)
            return gone(label);
        return f(*impl);
    };
    // The outer result says whether run was executed at all; the inner one is the answer, or the
    // NotFound from gone. The caller gets both kinds of failure as one result.
    auto result = post_and_wait(core->app(), run);
    if (!result)
        return tl::unexpected(result.error());
    return std::move(*result);
}

// A change: made at once on the main thread, posted there from elsewhere.
template<typename Impl, typename F>
Result<void> change(std::weak_ptr<Core> const& core_ref, std::weak_ptr<Impl> const& impl_ref, std::string const& label, F f)
{
    auto core = core_ref.lock();
    // The expired() test only gives an early answer. The object can still go before a posted
    // change runs, so both paths below lock it again.
    if (!core || impl_ref.expired())
        return gone(label);
    if (core->is_main_thread()) {
        auto impl = impl_ref.lock();
        if (!impl)
            return gone(label);
        return f(*impl);
    }
    // Captures copies, since the caller may have returned by the time this runs. For the same
    // reason f's result has nowhere to go: off the main thread, success means only that the change
    // was posted, and one whose target has gone by then is skipped.
    return core->post([impl_ref, f]() mutable {
        if (auto impl = impl_ref.lock())
            (void)f(*impl);
    });
}

// Gives lambdas that call functions without a result the Result<void> that change expects.
Result<void> ok()
{
    return {};
}

} // namespace

Webview::Webview(std::weak_ptr<Core> core, std::weak_ptr<WebviewImpl> impl, std::string label, std::string window_label)
    : m_core(std::move(core))
    , m_impl(std::move(impl))
    , m_label(std::move(label))
    , m_window_label(std::move(window_label))
{
}

std::optional<Window> Webview::window() const
{
    auto core = m_core.lock();
    if (!core)
        return std::nullopt;
    // Looked up by label in the core, so this gives whichever window holds that label now.
    auto window = core->find_window(m_window_label);
    if (!window)
        return std::nullopt;
    return window->handle();
}

Result<std::string> Webview::url() const
{
    return ask(m_core, m_impl, m_label, [](WebviewImpl& impl) -> Result<std::string> { return impl.url(); });
}

Result<void> Webview::navigate(std::string const& url) const
{
    // The url is captured by value because the change may run after the caller's string is gone;
    // the other changes here copy their arguments for the same reason.
    return change(m_core, m_impl, m_label, [url](WebviewImpl& impl) { return impl.navigate(url); });
}

Result<void> Webview::reload() const
{
    return change(m_core, m_impl, m_label, [](WebviewImpl& impl) { return impl.reload(); });
}

Result<void> Webview::eval(std::string const& script) const
{
    return change(m_core, m_impl, m_label, [script](WebviewImpl& impl) { return impl.eval(script, {}); });
}

Result<void> Webview::set_zoom(double factor) const
{
    return change(m_core, m_impl, m_label, [factor](WebviewImpl& impl) { return impl.set_zoom(factor); });
}

Result<double> Webview::zoom() const
{
    return ask(m_core, m_impl, m_label, [](WebviewImpl& impl) -> Result<double> { return impl.zoom(); });
}

Result<void> Webview::set_background_color(Rgba color) const
{
    return change(m_core, m_impl, m_label, [color](WebviewImpl& impl) { return impl.set_background_color(color); });
}

void Webview::cookies_for(std::string const& url, std::function<void(Result<std::vector<Cookie>>)> done) const
{
    auto core = m_core.lock();
    if (!core)
        return;
    // This needs the core's backend and not this webview's implementation, so m_impl is not looked
    // at. The lambda holds the core until it has run, and can run only once because it moves done
    // away.
    auto start = [core, url, done = std::move(done)]() mutable { core->backend().cookies_for(url, std::move(done)); };
    if (core->is_main_thread())
        start();
    else
        (void)core->post(std::move(start));
}

void Webview::set_cookie(Cookie cookie, std::function<void(Result<void>)> done) const
{
    auto core = m_core.lock();
    if (!core)
        return;
    auto start = [core, cookie = std::move(cookie), done = std::move(done)]() mutable {
        core->backend().set_cookie(cookie, std::move(done));
    };
    if (core->is_main_thread())
        start();
    else
        (void)core->post(std::move(start));
}

Result<void> Webview::set_order(Order order) const
{
    return change(m_core, m_impl, m_label, [order](WebviewImpl& impl) { return impl.set_order(order); });
}

Result<void> Webview::set_opacity(double opacity) const
{
    return change(m_core, m_impl, m_label, [opacity](WebviewImpl& impl) { return impl.set_opacity(opacity); });
}

Result<double> Webview::opacity() const
{
    return ask(m_core, m_impl, m_label, [](WebviewImpl& impl) -> Result<double> { return impl.opacity(); });
}

Result<void> Webview::fade(Fade fade, std::function<void()> done) const
{
    return change(m_core, m_impl, m_label, [fade, done](WebviewImpl& impl) { return impl.fade(fade, done); });
}

Result<bool> Webview::has_focus() const
{
    return ask(m_core, m_impl, m_label, [](WebviewImpl& impl) -> Result<bool> { return impl.has_focus(); });
}

Result<void> Webview::focus() const
{
    return change(m_core, m_impl, m_label, [](WebviewImpl& impl) { return impl.focus(); });
}

Result<void> Webview::close() const
{
    // The refusals below reach the caller only on the main thread; from another thread change
    // returns the result of posting.
    return change(m_core, m_impl, m_label, [](WebviewImpl& impl) -> Result<void> {
        auto& core = impl.core();
        auto window = core.find_window(impl.window_label());
        if (!window)
            return gone(impl.window_label());
        // The own webview belongs to its window and shares its label, so only child webviews can
        // be taken out here.
        if (window->own_webview().get() == &impl)
            return fail(ErrorCode::Invalid, "a window's own webview closes with its window");
        // Holds the webview through both removals, as remove_child still needs impl after the core
        // has let go of it.
        auto keep = impl.shared_from_this();
        core.remove_webview(impl);
        window->remove_child(impl);
        return {};
    });
}

Window::Window(std::weak_ptr<Core> core, std::weak_ptr<WindowImpl> impl, std::string label)
    : m_core(std::move(core))
    , m_impl(std::move(impl))
    , m_label(std::move(label))
{
}

std::optional<Webview> Window::webview() const
{
    auto impl = m_impl.lock();
    auto core = m_core.lock();
    if (!impl || !core)
        return std::nullopt;
    // A window and its own webview have the same label, which is why the window's label finds the
    // webview.
    auto webview = core->find_webview(m_label);
    if (!webview)
        return std::nullopt;
    return webview->handle();
}

Result<std::string> Window::title() const
{
    return ask(m_core, m_impl, m_label, [](WindowImpl& impl) -> Result<std::string> { return impl.title(); });
}

Result<void> Window::set_title(std::string const& title) const
{
    return change(m_core, m_impl, m_label, [title](WindowImpl& impl) {
        impl.set_title(title);
        return ok();
    });
}

Result<void> Window::set_min_size(LogicalSize size) const
{
    return change(m_core, m_impl, m_label, [size](WindowImpl& impl) {
        impl.set_min_size(size);
        return ok();
    });
}

Result<PhysicalSize> Window::inner_size() const
{
    return ask(m_core, m_impl, m_label, [](WindowImpl& impl) -> Result<PhysicalSize> { return impl.inner_size(); });
}

Result<double> Window::scale_factor() const
{
    return ask(m_core, m_impl, m_label, [](WindowImpl& impl) -> Result<double> { return impl.scale_factor(); });
}

Result<std::optional<Monitor>> Window::current_monitor() const
{
    return ask(m_core, m_impl, m_label,
        [](WindowImpl& impl) -> Result<std::optional<Monitor>> { return impl.current_monitor(); });
}

// Defines a change without arguments. The call is pasted into a lambda that runs on the main
// thread, where impl is the live window.
#define QUENDERLY_WINDOW_CHANGE(name, call)                                                    \
    Result<void> Window::name() const                                                          \
    {                                                                                          \
        return change(m_core, m_impl, m_label, [](WindowImpl& impl) { call; return ok(); });   \
    }

// toggle_maximize reads the state when the change runs, not when it was requested. close does not
// destroy the window here but passes its label to the core's close_requested.
QUENDERLY_WINDOW_CHANGE(show, impl.show())
QUENDERLY_WINDOW_CHANGE(hide, impl.hide())
QUENDERLY_WINDOW_CHANGE(minimize, impl.minimize())
QUENDERLY_WINDOW_CHANGE(unminimize, impl.unminimize())
QUENDERLY_WINDOW_CHANGE(set_focus, impl.set_focus())
QUENDERLY_WINDOW_CHANGE(clear_focus, impl.clear_focus())
QUENDERLY_WINDOW_CHANGE(toggle_maximize, impl.set_maximized(!impl.is_maximized()))
QUENDERLY_WINDOW_CHANGE(close, impl.core().close_requested(impl.label()))
QUENDERLY_WINDOW_CHANGE(request_attention, impl.request_attention())

#undef QUENDERLY_WINDOW_CHANGE

Result<void> Window::set_fullscreen(bool fullscreen) const
{
    return change(m_core, m_impl, m_label, [fullscreen](WindowImpl& impl) {
        impl.set_fullscreen(fullscreen);
        return ok();
    });
}

Result<void> Window::start_dragging() const
{
    return change(m_core, m_impl, m_label, [](WindowImpl& impl) { return impl.start_dragging(); });
}

// Defines a yes-or-no question whose public name is also the name of the WindowImpl method it
// calls.
#define QUENDERLY_WINDOW_QUESTION(name)                                                                    \
    Result<bool> Window::name() const                                                                      \
    {                                                                                                      \
        return ask(m_core, m_impl, m_label, [](WindowImpl& impl) -> Result<bool> { return impl.name(); }); \
    }

QUENDERLY_WINDOW_QUESTION(is_visible)
QUENDERLY_WINDOW_QUESTION(is_minimized)
QUENDERLY_WINDOW_QUESTION(is_focused)
QUENDERLY_WINDOW_QUESTION(is_maximized)
QUENDERLY_WINDOW_QUESTION(is_fullscreen)

#undef QUENDERLY_WINDOW_QUESTION

Result<void> Window::place_window_buttons(WindowButtonPlacement placement) const
{
    return change(m_core, m_impl, m_label, [placement](WindowImpl& impl) { return impl.place_window_buttons(placement); });
}

Result<LogicalSize> Window::window_button_size() const
{
    return ask(m_core, m_impl, m_label, [](WindowImpl& impl) -> Result<LogicalSize> { return impl.window_button_size(); });
}

// Uses ask although it changes the window, because the caller needs the new handle or the error.
// That wait also lets the lambda refer to the builder's specification instead of copying it.
Result<Webview> Window::add_child(WebviewBuilder const& builder, LogicalPosition position, LogicalSize size) const
{
    auto const& spec = builder.webview_spec();
    return ask(m_core, m_impl, m_label, [&spec, position, size](WindowImpl& impl) -> Result<Webview> {
        auto& core = impl.core();
        // Windows and webviews share one set of labels: with a window "main", a child called
        // "main" is refused before anything is created.
        if (core.find_window(spec.label) || core.find_webview(spec.label))
            return fail(ErrorCode::Invalid, fmt::format("a webview labelled {} exists already", spec.label));
        auto child = impl.add_child(spec, position, size);
        if (!child)
            return tl::unexpected(child.error());
        // The child is registered before its first navigation, so the core already knows it when
        // the page starts to load. The result of that navigation is ignored, and the handle is
        // returned either way.
        core.add_webview(*child);
        (void)(*child)->navigate(spec.first_page);
        return (*child)->handle();
    });
}

// The label goes to both the webview options and the window. The base class is initialised first
// and must get a copy; only the body may move the string.
WindowBuilder::WindowBuilder(std::string label, Page page)
    : WebviewOptions(label, std::move(page))
{
    m_window.label = std::move(label);
}

WindowBuilder& WindowBuilder::title(std::string title)
{
    m_window.title = std::move(title);
    return *this;
}

WindowBuilder& WindowBuilder::inner_size(LogicalSize size)
{
    m_window.inner_size = size;
    return *this;
}

WindowBuilder& WindowBuilder::min_inner_size(LogicalSize size)
{
    m_window.min_inner_size = size;
    return *this;
}

WindowBuilder& WindowBuilder::title_bar(TitleBar style)
{
    m_window.title_bar = style;
    return *this;
}

WindowBuilder& WindowBuilder::visible(bool visible)
{
    m_window.visible = visible;
    return *this;
}

WindowBuilder& WindowBuilder::features(NewWindowFeatures features)
{
    // Stored with the webview's options, unlike the setters above, which write to the window's.
    m_webview.features = std::move(features);
    return *this;
}

Result<Window> WindowBuilder::build(App const& app) const
{
    // Joins the two halves in a copy, so the builder stays unchanged and can build again.
    WindowSpec spec = m_window;
    spec.webview = m_webview;
    auto built = post_and_wait(app, [&] { return app.core().create_window(spec); });
    if (!built)
        return tl::unexpected(built.error());
    // The inner result passes through as it is, so a failure of create_window reaches the caller
    // here, while the check above covers only the posting and waiting.
    return std::move(*built);
}

} // namespace quenderly::framework
