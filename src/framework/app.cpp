/*
 * Resolves the user's folders, forwards the application handle's calls to the shared core, and
 * evaluates page addresses and easing curves. An App holds just a shared pointer, so its copies
 * act on one core and see the same state, windows and exit request. Lookups turn the core's
 * objects into handles, so callers don't hold the objects themselves. The event loop runs in the
 * backend, and the run handler has to be in the core before that loop starts.
 */
#include "framework/app.h"

#include <cmath>
#include <system_error>

#include <glib.h>

#include <app_config/app_config.h>

#include "framework/detail/core.h"
#include "framework/window.h"

namespace quenderly::framework {

Paths Paths::for_user(std::string_view identifier)
{
    Paths paths;
    std::string name(identifier);
    paths.config = std::filesystem::path(g_get_user_config_dir()) / name;
    paths.data = std::filesystem::path(g_get_user_data_dir()) / name;
    paths.cache = std::filesystem::path(g_get_user_cache_dir()) / name;
    std::error_code error;
    // The link names the running binary whatever the working directory is. The error-code overload
    // reports a failed read without throwing, and the working directory then stands in.
    auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    paths.resources = error ? std::filesystem::current_path(error) : executable.parent_path();
    // GLib returns null when no download folder is configured; downloads then stays empty.
    if (char const* downloads = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD))
        paths.downloads = downloads;
    return paths;
}

App::App(std::shared_ptr<detail::Core> core)
    : m_core(std::move(core))
{
}

bool App::insert_state(std::type_index type, std::shared_ptr<void> value) const
{
    return m_core->insert_state(type, std::move(value));
}

void* App::find_state(std::type_index type) const
{
    return m_core->find_state(type);
}

std::optional<Window> App::window(std::string_view label) const
{
    auto found = m_core->find_window(label);
    if (!found)
        return std::nullopt;
    return found->handle();
}

std::vector<Window> App::windows() const
{
    std::vector<Window> windows;
    for (auto const& window : m_core->all_windows())
        windows.push_back(window->handle());
    return windows;
}

std::optional<Webview> App::webview(std::string_view label) const
{
    auto found = m_core->find_webview(label);
    if (!found)
        return std::nullopt;
    return found->handle();
}

std::vector<Webview> App::webviews() const
{
    std::vector<Webview> webviews;
    for (auto const& webview : m_core->all_webviews())
        webviews.push_back(webview->handle());
    return webviews;
}

Result<void> App::post(std::function<void()> task) const
{
    return m_core->post(std::move(task));
}

bool App::is_main_thread() const
{
    return m_core->is_main_thread();
}

Paths const& App::paths() const
{
    return m_core->paths();
}

context::PackageInfo const& App::package() const
{
    return m_core->context().package;
}

context::Context const& App::context() const
{
    return m_core->context();
}

bool App::prefers_reduced_motion() const
{
    return m_core->backend().prefers_reduced_motion();
}

int App::run(RunEventHandler handler) const
{
    QUENDERLY_VERIFY(is_main_thread());
    // Stored first, because the next call blocks until the loop ends.
    m_core->set_run_handler(std::move(handler));
    return m_core->backend().run();
}

void App::restart(std::filesystem::path program) const
{
    m_core->request_restart(std::move(program));
}

std::optional<std::filesystem::path> App::restart_program() const
{
    return m_core->restart_program();
}

void App::exit(int code) const
{
    m_core->exit(code);
}

Page Page::app(std::string_view path)
{
    // Strips every leading slash so that the path joins the host with exactly one: "//a/b" and
    // "a/b" give the same page.
    while (path.starts_with('/'))
        path.remove_prefix(1);
    return Page(std::string(app_config::app_scheme) + "://localhost/" + std::string(path));
}

double Easing::at(double t) const
{
    // Outside the open interval the ends are returned exactly, without a search.
    if (t <= 0)
        return 0;
    if (t >= 1)
        return 1;
    // Solve x(s) = t for the curve parameter s by bisection (x is monotonic), then give y(s).
    auto coordinate = [](double p1, double p2, double s) {
        // Cubic Bezier with its end points fixed at 0 and 1: the first term vanishes and the last
        // is just s cubed.
        double inverse = 1 - s;
        return 3 * inverse * inverse * s * p1 + 3 * inverse * s * s * p2 + s * s * s;
    };
    double low = 0;
    double high = 1;
    double s = t;
    // Each step halves the interval, so the bound of 60 ends the search even if the tolerance is
    // never met. With x1 = 0, x2 = 1, y1 = y2 = 1 and t = 0.5, the first midpoint gives x = 0.5,
    // and the result is 0.875.
    for (int step = 0; step < 60; ++step) {
        s = (low + high) / 2;
        double x = coordinate(x1, x2, s);
        if (std::fabs(x - t) < 1e-9)
            break;
        if (x < t)
            low = s;
        else
            high = s;
    }
    return coordinate(y1, y2, s);
}

} // namespace quenderly::framework
