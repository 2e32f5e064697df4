// Assembling the application: schemes, plugins, menu, early state, the page-command handler and
// the set-up hook, then building it on a backend (gtk/gtk.h or headless/headless.h).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/result.h"
#include "framework/app.h"
#include "framework/commands.h"
#include "framework/context/context.h"
#include "framework/menu.h"
#include "framework/scheme.h"

namespace quenderly::framework {

namespace detail {
class Backend;
struct BuilderSpec;
struct BackendDeleter {
    void operator()(Backend* backend) const;
};
}

// A backend, made by gtk::backend() or headless::backend().
using BackendPtr = std::unique_ptr<detail::Backend, detail::BackendDeleter>;

// Runs once on the main thread when the event loop is ready, before any window exists.
using SetupHook = std::function<Result<void>(App const& app)>;
// Which windows the geometry plugin keeps, by label.
using WindowFilter = std::function<bool(std::string_view label)>;

class Builder {
public:
    Builder();
    ~Builder();
    Builder(Builder&&) noexcept;
    Builder& operator=(Builder&&) noexcept;

    // An asynchronous handler for every request to scheme that callers admit; its pages count as
    // the program's own for the access table. The app scheme and the "ipc" scheme are the
    // framework's.
    Builder& register_scheme(std::string scheme, SchemeHandler handler, SchemeCallers callers = {});

    // Plugins, initialised in the order registered.
    // Self-update: makes the updater settings of the context available (plugins.h).
    Builder& updater();
    Builder& opener();
    Builder& notifications();
    // Keeps size, position, maximised and full-screen state of the windows filter admits, in
    // a file of the configuration folder: restored when such a window is made, saved on change.
    Builder& window_geometry(WindowFilter filter);

    Builder& menu(MenuBuilder builder);
    Builder& on_menu_event(MenuHandler handler);

    template<typename T, typename... Args>
    Builder& manage(Args&&... args)
    {
        add_state(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
        return *this;
    }

    Builder& on_page_command(CommandHandler handler);
    Builder& setup(SetupHook hook);
    // Replaces the user's folders (tests, or a relocated installation).
    Builder& paths(Paths paths);

    // Builds the application: the event loop, the menu (through the menu builder) and the
    // plugins. The first error met is returned.
    Result<App> build(context::Context context, BackendPtr backend);

private:
    void add_state(std::type_index type, std::shared_ptr<void> value);

    std::unique_ptr<detail::BuilderSpec> m_spec;
};

} // namespace quenderly::framework
