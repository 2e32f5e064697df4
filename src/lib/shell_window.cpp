#include "lib/shell_window.h"

#include <cstdlib>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <glib.h>

#include <app_config/app_config.h>

#include "common/diag.h"
#include "computer/computer.h"
#include "framework/plugins.h"
#include "here/here.h"
#include "lib/sign_in_flow.h"
#include "lib/start_screen.h"
#include "lib/titlebar.h"
#include "lib/zoom.h"
#include "policy/policy.h"
#include "url/url.h"

namespace quenderly::lib {

std::atomic<std::uint64_t> NEXT_WINDOW { 1 };

namespace {

constexpr framework::LogicalSize window_size { 1280, 820 };

// Marks the page as shown in the desktop application.
constexpr char const* mark_script = R"js((() => {
  if (window.top !== window) return;
  document.documentElement?.setAttribute("data-desktop-app", "");
  document.documentElement?.setAttribute("data-desktop-titlebar", "");
})();)js";

// Turns a plain click on a same-origin "/login" link into a full navigation, so the navigation
// hook decides it even where the page would route it in place.
constexpr char const* login_click_script = R"js((() => {
  if (window.top !== window) return;
  document.addEventListener("click", (event) => {
    if (event.button !== 0 || event.metaKey || event.ctrlKey || event.shiftKey || event.altKey) return;
    const link = event.target instanceof Element ? event.target.closest("a[href]") : null;
    if (!link || (link.target && link.target !== "_self") || link.hasAttribute("download")) return;
    const url = new URL(link.href, location.href);
    if (url.origin !== location.origin || !/^\/login(\/|$)/.test(url.pathname)) return;
    event.preventDefault();
    event.stopImmediatePropagation();
    location.assign(url.href);
  }, true);
})();)js";

std::string next_window_label()
{
    return fmt::format("window-{}", NEXT_WINDOW.fetch_add(1, std::memory_order_relaxed));
}

// Runs work on a short thread of its own that nobody joins. Not being able to start a thread
// leaves the program unable to go on.
void spawn_detached(std::function<void()> work)
{
    try {
        std::thread(std::move(work)).detach();
    } catch (std::system_error const& error) {
        diag::print("failed to spawn thread: {}", error.what());
        std::_Exit(101);
    }
}

bool is_dashboard_page(url::URL const& url)
{
    return std::holds_alternative<policy::Stay>(policy::destination(url)) && policy::is_dashboard(url);
}

// Whether the top frame's page is on the Vantrel of that origin root: only the dashboard itself may
// send the main window to its sign-in, not a frame of another site inside it.
bool shows_vantrel(std::string const& top_url, url::URL const& origin_root)
{
    auto top = url::parse(top_url);
    auto root = top ? policy::origin_root(*top) : top;
    return root && root->serialize() == origin_root.serialize();
}

framework::NavigationDecision on_navigation(framework::App const& app, bool in_main, framework::NavigationRequest const& request)
{
    auto parsed = url::parse(request.url);
    // The webview hands over only URLs it could parse; one we cannot read is not loaded.
    if (!parsed)
        return framework::NavigationDecision::Cancel;
    auto destination = policy::destination(*parsed);
    if (std::holds_alternative<policy::Stay>(destination))
        return framework::NavigationDecision::Allow;
    // Only the page's own navigation may send the window to its Vantrel's sign-in; which frame
    // asks is known once the page answers. A frame's goes on below, as in any other window.
    if (auto const* login = std::get_if<policy::Login>(&destination); login && in_main && request.frame != framework::Frame::Child) {
        if (!shows_vantrel(request.top_url, login->origin_root))
            return framework::NavigationDecision::Cancel;
        if (request.frame == framework::Frame::Unknown)
            return framework::NavigationDecision::AskWhenFrameKnown;
        spawn_detached([app, origin_root = login->origin_root] { sign_in_needed(app, origin_root); });
        return framework::NavigationDecision::Cancel;
    }
    // Pages do not get to launch the browser or another program by themselves.
    if (request.started_by == framework::StartedBy::User)
        open_in_browser(app, request.url);
    return framework::NavigationDecision::Cancel;
}

std::optional<framework::Window> on_new_window(framework::App const& app, framework::NewWindowRequest const& request)
{
    // Nor windows: a page opening them on its own gets none.
    if (request.started_by != framework::StartedBy::User)
        return std::nullopt;
    auto parsed = url::parse(request.url);
    // As in the navigation hook: a URL we cannot read goes nowhere.
    if (!parsed)
        return std::nullopt;
    if (!std::holds_alternative<policy::Stay>(policy::destination(*parsed))) {
        open_in_browser(app, request.url);
        return std::nullopt;
    }
    if (policy::is_dashboard(*parsed)) {
        spawn_detached([app, href = request.url] { open_app_window(app, href); });
        return std::nullopt;
    }
    auto window = shell_window(next_window_label(), framework::Page::url("about:blank"))
                      .features(request.features)
                      .build(app);
    if (!window) {
        diag::print("could not open a window for {}: {}", request.url, window.error().detail);
        return std::nullopt;
    }
    finish_shell_window(*window);
    return *window;
}

void on_page_load(framework::App const& app, framework::Webview const& webview, std::string const& href,
    framework::PageLoad event)
{
    double zoom = zoom_level(app);
    (void)webview.set_zoom(zoom);
    if (auto window = webview.window()) {
        (void)window->set_min_size(min_window_size(zoom));
        place_window_buttons(*window);
        mark_titlebar(app, *window);
    }
    if (webview.label() != main_label)
        return;
    if (event == framework::PageLoad::Started) {
        here::page_loading(app, href);
        computer::page_loading(app, href);
        return;
    }
    auto parsed = url::parse(href);
    if (!parsed || !is_dashboard_page(*parsed))
        return;
    app.state<AskedFor>().set(std::nullopt);
    remember_origin(app, *parsed);
    computer::dashboard_loaded(app, webview, href);
    if (auto root = here::shown_vantrel(app)) {
        here::claim(app, *root);
        here::make(app);
    }
}

void on_title(framework::App const&, framework::Webview const& webview, std::string const& title)
{
    if (auto window = webview.window())
        set_window_title(*window, title);
}

framework::PermissionDecision on_permission(framework::App const&, framework::Webview const& webview, framework::PermissionKind kind)
{
    if (kind != framework::PermissionKind::Microphone)
        return framework::PermissionDecision::Default;
    auto href = webview.url();
    if (!href)
        return framework::PermissionDecision::Default;
    auto parsed = url::parse(*href);
    if (!parsed || !policy::is_dashboard(*parsed))
        return framework::PermissionDecision::Default;
    return framework::PermissionDecision::Allow;
}

// The file name that ends path, with bytes that are not UTF-8 replaced.
std::optional<std::string> file_name_of(std::string const& path)
{
    auto name = std::filesystem::path(path).filename().string();
    if (name.empty() || name == "." || name == "..")
        return std::nullopt;
    char* valid = g_utf8_make_valid(name.data(), static_cast<gssize>(name.size()));
    std::string text(valid);
    g_free(valid);
    return text;
}

bool on_download(framework::App const& app, framework::Webview const&, framework::DownloadEvent& event)
{
    if (event.kind != framework::DownloadEvent::Kind::Requested)
        return true;
    auto name = file_name_of(event.destination);
    auto folder = downloads_dir(app);
    if (name && folder)
        event.destination = unused_path(*folder, *name).string();
    return true;
}

} // namespace

framework::WindowBuilder shell_window(std::string label, framework::Page first_page)
{
    bool in_main = label == main_label;
    framework::WindowBuilder builder(std::move(label), std::move(first_page));
    builder.title(std::string(app_config::product_name))
        .inner_size(window_size)
        .min_inner_size(min_window_size(1.0))
        .title_bar(framework::TitleBar::Overlay)
        .visible(true)
        .init_script(mark_script)
        .init_script(login_click_script)
        .on_navigation([in_main](framework::App const& app, framework::Webview const&, framework::NavigationRequest const& request) {
            return on_navigation(app, in_main, request);
        })
        .on_new_window([](framework::App const& app, framework::Webview const&, framework::NewWindowRequest const& request) {
            return on_new_window(app, request);
        })
        .on_page_load(on_page_load)
        .on_title(on_title)
        .on_permission(on_permission)
        .on_download(on_download);
    return builder;
}

void finish_shell_window(framework::Window const& window)
{
    keep_window_buttons_placed(window);
    if (auto webview = window.webview())
        (void)webview->set_background_color(framework::Rgba {});
}

void open_app_window(framework::App const& app, std::string const& url)
{
    // One task on the main thread, so the window never shows without its buttons in place.
    auto opened = framework::post_and_wait(app, [&]() -> Result<void> {
        auto window = shell_window(next_window_label(), framework::Page::url(url)).build(app);
        if (!window)
            return tl::unexpected(window.error());
        finish_shell_window(*window);
        return {};
    });
    Result<void> result = opened ? *opened : Result<void>(tl::unexpected(opened.error()));
    if (!result)
        diag::print("could not open a window: {}", result.error().detail);
}

void open_in_browser(framework::App const& app, std::string const& url)
{
    if (auto opened = framework::opener::open_url(app, url); !opened)
        diag::print("could not open {} in the browser: {}", url, opened.error().detail);
}

std::optional<framework::Webview> show_main(framework::App const& app)
{
    auto window = app.window(main_label);
    if (!window)
        return std::nullopt;
    (void)window->unminimize();
    (void)window->show();
    (void)window->set_focus();
    return app.webview(main_label);
}

std::optional<std::filesystem::path> downloads_dir(framework::App const& app)
{
    std::optional<std::filesystem::path> folder = app.paths().downloads;
    if (!folder) {
        char const* home = g_get_home_dir();
        if (!home || !*home)
            return std::nullopt;
        folder = std::filesystem::path(home) / "Downloads";
    }
    std::error_code error;
    std::filesystem::create_directories(*folder, error);
    if (error)
        return std::nullopt;
    return folder;
}

std::filesystem::path unused_path(std::filesystem::path const& folder, std::string const& name)
{
    auto dot = name.find('.', 1);
    std::string stem = name.substr(0, dot);
    std::string extension = dot == std::string::npos ? std::string() : name.substr(dot);
    // An entry of any kind takes the name, a dangling link too: writing through it would
    // create a file wherever it points.
    auto is_free = [](std::filesystem::path const& path) {
        std::error_code error;
        auto status = std::filesystem::symlink_status(path, error);
        return error || status.type() == std::filesystem::file_type::not_found;
    };
    auto candidate = folder / name;
    for (std::uint64_t i = 1; !is_free(candidate); ++i)
        candidate = folder / fmt::format("{} ({}){}", stem, i, extension);
    return candidate;
}

} // namespace quenderly::lib
