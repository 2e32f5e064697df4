// The chat view's place: in front of the dashboard at full opacity, or behind it at none, with a
// fade between the two and keyboard focus handed over. Main thread only.
#pragma once

#include <cstdint>
#include <mutex>

#include "framework/app.h"
#include "framework/window.h"

namespace quenderly::here::detail {

enum class Request { Front, Back };

class Stack {
public:
    enum class Kind { Behind, Front, Leaving };
    struct Place {
        Kind kind { Kind::Behind };
        std::uint64_t token { 0 };  // Leaving: the fade-out under way
    };

    // Moves view towards the request from where it is. A view that is gone is left alone.
    void place(framework::App const& app, framework::Webview const& view, Request request);
    // A reset: the next view starts from behind.
    void reset();
    Place current() const;

private:
    void leave(framework::App const& app, framework::Webview const& view);
    void left(framework::Webview const& view, std::uint64_t token);

    mutable std::mutex m_mutex;
    Place m_place;
    std::uint64_t m_next_token { 0 };  // under m_mutex
};

} // namespace quenderly::here::detail
