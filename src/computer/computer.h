// The computer link follows the Vantrel the main window shows: one visit at a time, each on a
// thread of its own that waits for the previous Vantrel's service to stop, then detects the
// agents, links this Mac if needed and starts the service. Work of a visit carries the
// generation it began under and gives up once that has moved on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/agents.h"
#include "common/result.h"
#include "computer/service_host.h"
#include "device_key/device_key.h"
#include "process/process.h"
#include "runtime/once_cell.h"
#include "service/service.h"
#include "url/url.h"

namespace quenderly::framework {
class App;
class Webview;
}

namespace quenderly::computer {

// A service on its way out. Whoever holds a share may stop it; the first takes it out, later
// ones wait for that stop to end.
class Shutdown {
public:
    explicit Shutdown(service::Supervisor supervisor);
    // Stops the held service, if still there; returns once it has stopped. Never on the main
    // thread, except at exit.
    void wait();

private:
    std::mutex m_mutex;
    std::optional<service::Supervisor> m_supervisor;
};

// The one visit in force. Reached only under the lock of `computer::current`.
struct Current {
    std::optional<url::URL> url;              // origin root of the visited Vantrel
    std::optional<std::string> pending_code;  // the user code on its page while linking
    std::uint64_t generation { 0 };
    std::optional<service::Supervisor> supervisor;
    std::shared_ptr<Shutdown> shutdown;  // an earlier visit's service being stopped
    std::shared_ptr<ServiceHost> host;
    std::set<std::string> asked;  // Vantrels asked for a browser sign-in; never emptied

    // A new generation for url (or none): the code and host go, a running service moves to a
    // new Shutdown, which is not stopped here. Gives the generation and a share of `shutdown`.
    std::pair<std::uint64_t, std::shared_ptr<Shutdown>> go(std::optional<url::URL> new_url);

    // Starts the service for this generation (nothing when it moved on) and gives host its caller.
    void start(std::uint64_t for_generation, service::Launch launch, std::shared_ptr<ServiceHost> service_host);

    // Notified whenever the generation moves, or an answer a visit waits for under this lock
    // arrives; waited on with the lock of `computer::current`.
    std::condition_variable moved;
    // A descriptor that becomes readable once the given generation moves on; -1 when it has
    // already or none could be made. Its share keeps it open.
    std::shared_ptr<process::Fd> moved_signal(std::uint64_t for_generation);

    std::shared_ptr<service::Clock const> clock;  // what supervisors and the flow's sleeps use

private:
    std::shared_ptr<process::Fd> m_moved_signal;
};

// The lock of Current, held while the guard lives.
class CurrentGuard {
public:
    CurrentGuard(std::unique_lock<std::mutex> lock, Current& current)
        : m_lock(std::move(lock))
        , m_current(&current)
    {
    }
    Current* operator->() const { return m_current; }
    Current& operator*() const { return *m_current; }
    std::unique_lock<std::mutex>& lock() { return m_lock; }
    void release() { m_lock.unlock(); }

private:
    std::unique_lock<std::mutex> m_lock;
    Current* m_current;
};

// What the shell's sign-in offers the computer link; both run on the main thread.
struct SignInHooks {
    // No browser sign-in attempt is in progress.
    std::function<bool(framework::App const&)> idle;
    // Shows the start screen's sign-in step for that Vantrel.
    std::function<void(framework::App const&, url::URL const&)> show;
};

struct Options {
    std::function<Result<std::shared_ptr<device_key::DeviceKey const>>()> load_key = [] {
        return device_key::DeviceKey::load_or_create();
    };
    std::shared_ptr<service::Clock const> clock = service::steady_clock();
    agents::Limits detection {};
};

// The computer link's application state; registered once at set-up, alive until exit.
class Computer {
public:
    explicit Computer(SignInHooks sign_in, Options options = {});
    // Threads `end` did not join go on detached: only the program's end must wait for them.
    ~Computer();
    Computer(Computer const&) = delete;
    Computer& operator=(Computer const&) = delete;

    // The device key, loaded by the first caller (others wait for that load); null when it
    // cannot be loaded, which is reported once and never retried. Any thread.
    std::shared_ptr<device_key::DeviceKey const> key();

    SignInHooks const& sign_in() const { return m_sign_in; }
    Options const& options() const { return m_options; }

private:
    friend CurrentGuard current(framework::App const& app);
    friend void visit(framework::App const& app, CurrentGuard guard, url::URL const& url);
    friend void end(framework::App const& app);

    struct VisitThread {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };

    SignInHooks m_sign_in;
    Options m_options;
    runtime::OnceCell<std::shared_ptr<device_key::DeviceKey const>> m_key_cell;
    std::mutex m_current_mutex;
    Current m_current;
    std::mutex m_threads_mutex;
    std::vector<VisitThread> m_threads;  // finished ones are joined by the next visit
    bool m_ended { false };              // `end` began: no visit starts any more
};

// Locks Current. Any thread; held only for short reads and writes.
CurrentGuard current(framework::App const& app);

// Begins a visit of url: a new generation, then a visit thread that stops the previous
// service and runs the link flow while the generation holds. Releases the guard.
void visit(framework::App const& app, CurrentGuard guard, url::URL const& url);

// A page starts loading in the main window: before the service started, a page of another
// origin ends the visit. Main thread.
void page_loading(framework::App const& app, std::string const& href);

// A dashboard finished loading in the main window: another Vantrel begins a visit; the same one
// only gets its pending user code back. Main thread.
void dashboard_loaded(framework::App const& app, framework::Webview const& webview, std::string const& href);

// Ends the visit in force and returns once its service (or the one a visit thread is still
// stopping) has stopped. At exit.
void quit(framework::App const& app);

// What `quit` does, then waits for every visit thread, which gives up its detection and requests
// at once; no visit starts after it. Once the event loop has ended, so that nothing a visit
// thread waits for on the main thread is still to come; before the process's statics go.
// Nothing without a registered `Computer`.
void end(framework::App const& app);

// Tells the running service that the computer woke or its network changed; never waits. Main
// thread or any other.
void reconnect(framework::App const& app);

// The link flow of one visit, on its thread.
void connect(framework::App const& app, std::uint64_t generation, url::URL const& url);

// The local chat page's requests, on the visit in force: without a running service (or its
// host, or a stored link for its Vantrel) this Mac counts as not linked. Each blocks its thread
// (the service, the store, a question to the user): only on the runtime's blocking pool.

// How long the computer service may take to answer a request of the chat page.
inline constexpr std::chrono::seconds page_call_limit { 60 };

// Carries a request of the chat page ({body, engine, method, path, query}) to the computer
// service and answers with the service's whole "called" object. A run start the shell refuses
// itself (a folder that is no absolute or "~" path, or no directory) is answered here, without
// the service; one the service accepts (an integer status from 200 to 299) is announced, the
// first time for its chat session and later only while webview's window has no focus. Errors:
// the not-linked sentence or the call's.
Result<nlohmann::json> call(framework::App const& app, framework::Webview const& webview, nlohmann::json request);

// This Mac's link and agents as the chat page shows them: {access, agents, computer,
// terminal_sessions, vantrel}, the agents without their paths, vantrel the Vantrel's host.
Result<nlohmann::json> here_state(framework::App const& app);

// Applies the user's choice on the chat page (page form) to the stored link, after asking when
// it widens the agents' access; a change marks the host's next configuration line as chosen and
// sends it while the visit in force is of the host's Vantrel. Errors: the not-linked sentence,
// the link's refusals, or "Kept as it was on this Mac." when the user did not allow a widening.
Result<void> choose(framework::App const& app, nlohmann::json const& change);

enum class Forget { No, Yes };

// Asks the main thread to show the browser sign-in for url, once per Vantrel and only while the
// main window shows it and no sign-in is in progress; with Forget::Yes the visit's url is
// dropped so that the next dashboard load visits again. Any thread.
void sign_in_again(framework::App const& app, std::uint64_t generation, url::URL const& url, Forget forget);

} // namespace quenderly::computer
