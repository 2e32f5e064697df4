// Native alerts: a warning with a title, a message and buttons, shown over a window or on its own.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quenderly::framework {

class App;
class Window;

namespace alerts {

struct Alert {
    std::string title;
    std::string message;  // plain text
    // In order. Return chooses the first; Escape chooses the last when there are two or more.
    std::vector<std::string> buttons;
};

// The index of the button the user chose, or none when the alert ended without one (closed,
// destroyed with its parent, or the event loop ended).
using Answer = std::function<void(std::optional<std::size_t> button)>;

// Shows alert, modal, attached to parent when it is given and still exists, and returns at once:
// the main thread goes on while it is open. It takes no key or click for its first second on
// screen, and no button has the focus when it appears. answered runs once, later, on the main thread; it is
// kept with the alert and released right after it has run. Main thread only.
void show(App const& app, Alert alert, std::optional<Window> const& parent, Answer answered);

} // namespace alerts

} // namespace quenderly::framework
