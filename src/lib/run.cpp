/*
 * Carries the program from start to exit status. The run function assembles the builder, has the
 * context made on a separate thread, builds the application from both and enters the event loop;
 * once the loop ends it stops the updater and the computer part before it either replaces the
 * process or returns. The set-up hook registers the states that need a running application and
 * opens the main window, and the event handler keeps that window alive by hiding it instead of
 * closing it. States shared with menu and page commands live in the application, not in globals
 * here.
 */
#include "lib/run.h"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <app_config/app_config.h>

#include "common/diag.h"
#include "computer/computer.h"
#include "consent/consent.h"
#include "dock_icon/dock_icon.h"
#include "framework/plugins.h"
#include "here/here.h"
#include "lib/dispatcher.h"
#include "lib/menu.h"
#include "lib/shell_window.h"
#include "lib/sign_in_flow.h"
#include "lib/start_screen.h"
#include "lib/titlebar.h"
#include "sign_in/state.h"
#include "update/update.h"
#include "vantrel/vantrel.h"
#include "wake/wake.h"

namespace quenderly::lib {

namespace {

// 8 * 1024 * 1024 is 8388608 bytes. The error text in build_context spells the size out as 8MiB,
// so change both together.
constexpr std::size_t context_stack_size = 8 * 1024 * 1024;
// Exit status for a start that failed, and also for a restart whose program could not be executed.
constexpr int failed_start = 101;

// Shared between build_context and its thread. It sits on the caller's stack and refers to the
// caller's function, which is sound only because the caller joins the thread before returning.
struct ContextJob {
    std::function<framework::context::Context()> const& build;
    // Empty until the build succeeds; this, not the failure text, is what tells success from
    // failure.
    std::optional<framework::context::Context> context;
    std::string failure;
};

// Thread entry point. No exception may leave it, since one escaping a thread would end the
// process; each is turned into text for build_context to report.
void* run_context_job(void* data)
{
    auto& job = *static_cast<ContextJob*>(data);
    try {
        job.context = job.build();
    } catch (std::exception const& error) {
        job.failure = error.what();
    } catch (...) {
        job.failure = "an unknown exception";
    }
    return nullptr;
}

// Only a tap on the notification itself brings the main window forward; other actions are ignored.
void on_notification_action(framework::App const& app, std::string const& action)
{
    if (action == framework::notifications::tap_action)
        (void)show_main(app);
}

// Starts program in this process with no arguments and the same environment. Descriptors
// above 2 must not reach it: marked close-on-exec first.
int restart(std::filesystem::path const& program)
{
    std::error_code error;
    // If the directory cannot be opened, the error overload gives an empty range and the program
    // is still started.
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        int fd = -1;
        auto const name = entry.path().filename().string();
        // Marking instead of closing keeps the descriptors usable here, including the one this
        // loop reads the directory through, and they stay open if execv fails. Descriptors 0 to 2
        // are left for the new program's standard streams.
        if (std::from_chars(name.data(), name.data() + name.size(), fd).ec == std::errc() && fd > 2)
            (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    char* const arguments[] = { const_cast<char*>(program.c_str()), nullptr };
    ::execv(program.c_str(), arguments);
    // Reached only when execv failed, because on success it does not return.
    diag::print("could not restart {}: {}", program.string(), std::strerror(errno));
    return failed_start;
}

// Joins several lambdas into one visitor for std::visit. An event kind that no lambda accepts is a
// compile error, so a new kind cannot be forgotten silently.
template<typename... Handlers>
struct Overloaded : Handlers... {
    using Handlers::operator()...;
};

} // namespace

framework::Builder assemble()
{
    framework::Builder builder;
    builder.updater().opener().notifications().window_geometry([](std::string_view label) { return label == main_label; });
    builder.menu(menu).on_menu_event(handle_menu_event);
    // These two states are registered here rather than in set_up, whose sign-in hook reads the
    // SignIn state.
    builder.manage<sign_in::SignIn>().manage<AskedFor>();
    builder.register_scheme(std::string(app_config::chat_scheme), here::serve(here::builtin_file), here::serves);
    builder.on_page_command(dispatch).setup(set_up);
    return builder;
}

// The pthread calls return their error number instead of setting errno, so one variable carries
// the first failure through to the message. If setting the stack size fails, for example, no
// thread is created, the attributes are still destroyed and that error is reported.
Result<framework::context::Context> build_context(std::function<framework::context::Context()> const& build)
{
    ContextJob job { .build = build, .context = std::nullopt, .failure = {} };
    pthread_attr_t attributes;
    int error = pthread_attr_init(&attributes);
    if (error == 0) {
        error = pthread_attr_setstacksize(&attributes, context_stack_size);
        pthread_t thread;
        if (error == 0)
            error = pthread_create(&thread, &attributes, run_context_job, &job);
        pthread_attr_destroy(&attributes);
        // Waiting here keeps job alive for the thread and makes its results visible, so the reads
        // below need no lock.
        if (error == 0)
            pthread_join(thread, nullptr);
    }
    if (error != 0)
        return fail(ErrorCode::Internal,
            fmt::format("unable to create thread with 8MiB stack: {}", std::system_category().message(error)));
    if (!job.context)
        return fail(ErrorCode::Internal,
            fmt::format("the generated context failed while it was being created: {}", job.failure));
    return std::move(*job.context);
}

int run(framework::BackendPtr backend, std::function<framework::context::Context()> const& build)
{
    // Writing to a child that has gone away must fail with an error, not end the shell.
    std::signal(SIGPIPE, SIG_IGN);
    auto builder = assemble();
    auto context = build_context(build);
    if (!context) {
        diag::line(context.error().detail);
        return failed_start;
    }
    auto app = builder.build(std::move(*context), std::move(backend));
    if (!app) {
        diag::print("error while running the Quenderly shell: {}", app.error().detail);
        return failed_start;
    }
    auto const status = app->run(on_run_event);
    // Both shutdown steps must come before the restart: execv replaces the process without running
    // destructors, so nothing after it would clean up.
    update::stop(*app);
    computer::end(*app);
    // A requested restart discards the loop's status; if it fails, the caller gets 101 instead.
    if (auto program = app->restart_program())
        return restart(*program);
    return status;
}

framework::Page first_page(framework::App const& app)
{
    auto origin = last_origin(app);
    // A remembered page wins over the last origin, and taking it removes it, so a second call
    // would fall through to the origin or the start screen.
    if (auto page = update::take_page(app))
        return framework::Page::url(page->serialize());
    if (origin)
        return framework::Page::url(origin->serialize());
    return framework::Page::app("index.html");
}

// The states come before the window because its page-load hook uses them as soon as the first page
// starts loading. Failing to open the window or to register the notification handler ends the
// set-up with that error.
Result<void> set_up(framework::App const& app)
{
    // Matches the scale of 1.0 for which shell_window computes a new window's minimum size.
    app.manage<Zoom>(1.0);
    app.manage<computer::Computer>(computer::SignInHooks {
        .idle = [](framework::App const& app) { return app.state<sign_in::SignIn>().idle(); },
        .show = [](framework::App const& app, url::URL const& url) { show_sign_in(app, url, Mode::SignIn); },
    });
    app.manage<consent::Consent>();
    app.manage<here::Here>();
    app.manage<vantrel::Vantrel>();
    // Captures app by value, since the callback is kept after this function has returned.
    wake::watch([app] { computer::reconnect(app); });
    update::start(app);
    auto main = shell_window(main_label, first_page(app)).build(app);
    if (!main)
        return tl::unexpected(main.error());
    finish_shell_window(*main);
    dock_icon::follow_appearance(app);
    if (auto registered = framework::notifications::on_action(app, on_notification_action); !registered)
        return registered;
    return {};
}

void on_run_event(framework::App const& app, framework::RunEvent& event)
{
    std::visit(Overloaded {
                   [&](framework::ExitEvent const&) { computer::quit(app); },
                   [&](framework::WindowResized const& resized) {
                       // The event carries only a label, so the window is looked up again and
                       // skipped if it is gone. The buttons and title bar marking are redone after
                       // each resize.
                       if (auto window = app.window(resized.label)) {
                           place_window_buttons(*window);
                           mark_titlebar(app, *window);
                       }
                   },
                   [&](framework::CloseRequested& close) {
                       if (close.label() != main_label)
                           return;
                       // Other windows returned above and close normally. Hiding "main" keeps its
                       // page loaded, so show_main can bring the same window back, for instance on
                       // Reopen when no window is visible.
                       close.prevent_close();
                       if (auto window = app.window(main_label))
                           (void)window->hide();
                   },
                   [&](framework::Reopen const& reopen) {
                       if (!reopen.has_visible_windows)
                           (void)show_main(app);
                   },
               },
        event);
}

} // namespace quenderly::lib
