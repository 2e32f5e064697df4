// Start-up: the assembly of the application, the generated context's own thread, the set-up
// hook that opens the main window, and the handler of run events.
#pragma once

#include <functional>
#include <memory>

#include "common/result.h"
#include "framework/app.h"
#include "framework/builder.h"
#include "framework/context/context.h"
#include "framework/events.h"
#include "framework/window.h"

namespace quenderly::lib {

// Assembles the application with the context that build makes, builds it on backend (the
// desktop's, in the program) and runs it. Returns the process's exit status: 101 when it could
// not start. When the run ended in a restart, starts the program it names in this process
// instead and returns only if that fails. Main thread; call once.
int run(framework::BackendPtr backend, std::function<framework::context::Context()> const& build);

// The application as assembled, not yet built: plugins, early states, the page-command
// handler and the set-up hook, in that order.
framework::Builder assemble();

// Runs build on a thread of its own with an 8 MiB stack and waits for it; the context is too
// deep a structure for a small stack. The error says why the thread could not start or that
// build ended abnormally.
Result<framework::context::Context> build_context(std::function<framework::context::Context()> const& build);

// The set-up hook: registers the states, chooses the first page and opens "main" on it.
Result<void> set_up(framework::App const& app);

// The page "main" opens on: the page remembered before an update, else the last Vantrel shown,
// else the start screen. Reads (and so removes) the remembered page.
framework::Page first_page(framework::App const& app);

// The run-event handler. Main thread.
void on_run_event(framework::App const& app, framework::RunEvent& event);

} // namespace quenderly::lib
