// The application handle every part of the program gets: typed state, windows and webviews by
// label, posting to the main thread, paths, package information and exit. Cheap to copy and
// safe to use on any thread; what touches windows is carried out on the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>
#include <vector>

#include "common/result.h"
#include "common/verify.h"
#include "framework/context/context.h"
#include "framework/events.h"

namespace quenderly::framework {

namespace detail {
class Core;
}

class Window;
class Webview;

struct Paths {
    std::filesystem::path config;     // $XDG_CONFIG_HOME/<identifier>: the program's small state files
    std::filesystem::path data;       // $XDG_DATA_HOME/<identifier>: the webviews' persistent session
    std::filesystem::path cache;      // $XDG_CACHE_HOME/<identifier>
    std::filesystem::path resources;  // the folder of the executable: files carried beside it
    std::optional<std::filesystem::path> downloads;  // the user's download folder, as the system reports it

    // The folders above for this user and the running executable. Nothing is created here;
    // building the application makes config, data and cache private (0700) folders.
    static Paths for_user(std::string_view identifier);
};

class App {
public:
    // Registers a state object of type T, made from args. Returns false, and keeps the first
    // object, when a T is registered already. Any thread.
    template<typename T, typename... Args>
    bool manage(Args&&... args) const
    {
        return insert_state(typeid(T), std::make_shared<T>(std::forward<Args>(args)...));
    }

    // The registered T, alive until the application ends. Asking for a T that was never
    // registered is a programming error. Any thread.
    template<typename T>
    T& state() const
    {
        void* found = find_state(typeid(T));
        QUENDERLY_VERIFY(found != nullptr);
        return *static_cast<T*>(found);
    }

    // The registered T, or nullptr: for the one state whose absence carries meaning.
    template<typename T>
    T* try_state() const
    {
        return static_cast<T*>(find_state(typeid(T)));
    }

    // Windows and webviews that exist now. The handles are safe on any thread (see window.h).
    std::optional<Window> window(std::string_view label) const;
    std::vector<Window> windows() const;
    std::optional<Webview> webview(std::string_view label) const;
    std::vector<Webview> webviews() const;

    // Runs task later on the main thread, always deferred, in the order of posting. Fails only
    // once the event loop has ended; the task is then dropped. Any thread.
    Result<void> post(std::function<void()> task) const;
    bool is_main_thread() const;

    Paths const& paths() const;
    context::PackageInfo const& package() const;
    context::Context const& context() const;

    // Whether the user asked the desktop for fewer animations. Main thread.
    bool prefers_reduced_motion() const;

    // Runs the event loop on this thread, which becomes the main thread: runs the set-up hook
    // once, then delivers run events to handler until exit(). Returns the exit code; the caller
    // ends the process with it. A set-up hook that fails stops the program with
    // "Failed to setup app: <error>" on standard error and code 101, without an Exit event.
    int run(RunEventHandler handler) const;

    // Ends the run: delivers the Exit event on the main thread, then stops the event loop, after
    // which the run returns code. Any thread.
    void exit(int code) const;
    // Ends the run as exit(0) does and asks whoever ran it to start program in its place (the
    // first request wins). Any thread.
    void restart(std::filesystem::path program) const;
    // The program a restart asked for, if any. Any thread.
    std::optional<std::filesystem::path> restart_program() const;

    // For the framework's own code.
    explicit App(std::shared_ptr<detail::Core> core);
    detail::Core& core() const { return *m_core; }

private:
    bool insert_state(std::type_index type, std::shared_ptr<void> value) const;
    void* find_state(std::type_index type) const;

    std::shared_ptr<detail::Core> m_core;
};

// Runs f on the main thread and waits for its value: at once when called there, otherwise by
// posting and blocking the calling thread until the main thread has run it. Never call it from a
// thread that the main thread is waiting for. Fails when the event loop has ended.
template<typename F>
auto post_and_wait(App const& app, F&& f) -> Result<std::invoke_result_t<F&>>
{
    using T = std::invoke_result_t<F&>;
    if (app.is_main_thread()) {
        if constexpr (std::is_void_v<T>) {
            f();
            return {};
        } else {
            return f();
        }
    }
    std::promise<T> promise;
    auto future = promise.get_future();
    // Only the task holds the promise: a task dropped unrun (the loop ended) breaks it and
    // wakes this thread.
    auto posted = app.post([promise = std::make_shared<std::promise<T>>(std::move(promise)), &f] {
        if constexpr (std::is_void_v<T>) {
            f();
            promise->set_value();
        } else {
            promise->set_value(f());
        }
    });
    if (!posted)
        return tl::unexpected(posted.error());
    try {
        if constexpr (std::is_void_v<T>) {
            future.get();
            return {};
        } else {
            return future.get();
        }
    } catch (std::future_error const&) {
        return fail(ErrorCode::Internal, "the event loop has ended");
    }
}

} // namespace quenderly::framework
