// Internal: the update state of the process, its threads and the seams tests replace (what a
// check and an install do, the clock, the sleep between automatic checks).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "common/result.h"
#include "framework/app.h"
#include "framework/window.h"
#include "net/http_client.h"
#include "update/phase.h"

namespace quenderly::update {

using Clock = std::chrono::system_clock;

// One check and one install of an update, as the updater facility carries them out.
class Facility {
public:
    virtual ~Facility() = default;
    // Replaces before as the check found (see Phase::recheck); true when a new update is ready.
    virtual Result<bool> recheck(Phase& before, std::function<void()> const& on_downloading) = 0;
    virtual Result<void> install(Ready const& ready) = 0;
};

struct Environment {
    std::function<Clock::time_point()> now = [] { return Clock::now(); };
    // Sleeps for the time given unless stop is requested first; false when it was.
    std::function<bool(std::stop_token const& stop, std::chrono::seconds)> sleep;
    // Made once Updates knows its feed and bundle.
    std::function<std::unique_ptr<Facility>(framework::App const&, Feed const&, std::filesystem::path const& bundle,
        net::Cancellation const& stop)>
        facility;
    // The running executable; /proc/self/exe when none.
    std::optional<std::filesystem::path> executable;
};

// The updater facility's own: the network, the download server and the seal tool.
Environment default_environment();

struct State {
    Phase phase = Phase::idle();
    std::optional<Clock::time_point> last_check;
};

// Present only while updates are on; alive until the application ends.
class Updates {
    // First, so the facility can be handed it while the rest is made.
    net::Cancellation m_cancel;

public:
    Updates(framework::App const& app, Feed feed, std::filesystem::path bundle, Environment environment);

    Feed const feed;
    std::filesystem::path const bundle;
    Environment const environment;
    std::unique_ptr<Facility> const facility;

    std::mutex mutex;
    State state;  // under mutex

    // Starts a thread owned by this state. One that cannot be started ends the program.
    void spawn(std::function<void(std::stop_token)> body);
    // Asks every thread to stop, cancels requests in flight and joins the threads.
    void stop();

private:
    std::mutex m_threads_mutex;
    struct Owned {
        std::jthread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Owned> m_threads;
};

// start() with the environment given.
void start(framework::App const& app, Environment environment);

// The whole update check; manual for one from the menu item.
void check(framework::App const& app, bool manual);
void offer_restart(framework::App const& app, Updates& updates);
void tell(framework::App const& app);
// The window "main" when it exists and says it is visible.
std::optional<framework::Window> main_window(framework::App const& app);
void set_phase(framework::App const& app, Updates& updates, Phase phase);
void refresh_menu(framework::App const& app, Updates& updates);
void set_menu(framework::App const& app, std::string const& text, bool enabled);
std::optional<std::filesystem::path> page_file(framework::App const& app);
void remember_page(framework::App const& app);

} // namespace quenderly::update
