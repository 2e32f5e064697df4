// Run events: what the event loop tells the program besides page and menu callbacks. The
// handler runs on the main thread.
#pragma once

#include <functional>
#include <string>
#include <variant>

#include "framework/window.h"

namespace quenderly::framework {

class App;

// The application is ending: delivered once, before the event loop stops. The handler may
// block briefly; nothing posted after it runs.
struct ExitEvent { };

struct WindowResized {
    std::string label;
    PhysicalSize size;
};

// The user (or Window::close) asked to close a window; it closes unless the handler prevents it.
class CloseRequested {
public:
    explicit CloseRequested(std::string label)
        : m_label(std::move(label))
    {
    }
    std::string const& label() const { return m_label; }
    void prevent_close() { m_prevented = true; }
    bool prevented() const { return m_prevented; }

private:
    std::string m_label;
    bool m_prevented { false };
};

// The application was activated again, for instance by launching it a second time.
struct Reopen {
    bool has_visible_windows { false };
};

using RunEvent = std::variant<ExitEvent, WindowResized, CloseRequested, Reopen>;

using RunEventHandler = std::function<void(App const& app, RunEvent& event)>;

} // namespace quenderly::framework
