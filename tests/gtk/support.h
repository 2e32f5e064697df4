// Running the real backend in a test: one application per test process, a watchdog that ends
// a run that hangs, and a tiny HTTP server on 127.0.0.1 for remote pages.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

#include <glib.h>
#include <gtest/gtest.h>

#include "framework/builder.h"
#include "support/temporary_folder.h"
#include "framework/context/context.h"
#include "framework/gtk/gtk.h"

namespace quenderly::framework::testing {

using quenderly::testing::TemporaryFolder;

// Builds the application on the GTK backend and runs it until the test calls exit; a run that
// has not ended after the time-out fails the test and ends.
inline int run_app(Builder& builder, TemporaryFolder const& folder, RunEventHandler handler = {},
    std::chrono::seconds timeout = std::chrono::seconds(60))
{
    builder.paths(Paths {
        .config = folder.path() / "config",
        .data = folder.path() / "data",
        .cache = folder.path() / "cache",
        .resources = folder.path(),
        .downloads = folder.path() / "downloads",
    });
    auto app = builder.build(context::build(), gtk::backend({ .uniqueness = gtk::Uniqueness::Multiple }));
    if (!app) {
        ADD_FAILURE() << app.error().detail;
        return -1;
    }
    auto* watched = new App(*app);
    g_timeout_add_seconds_full(G_PRIORITY_DEFAULT, static_cast<guint>(timeout.count()), +[](gpointer data) -> gboolean {
        ADD_FAILURE() << "the run did not end in time";
        static_cast<App*>(data)->exit(99);
        return G_SOURCE_REMOVE;
    }, watched, +[](gpointer data) { delete static_cast<App*>(data); });
    return app->run(std::move(handler));
}

// Serves one fixed HTML page to every request, on 127.0.0.1 and a port of its own.
class PageServer {
public:
    explicit PageServer(std::string html);
    ~PageServer();
    std::string url() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/"; }

private:
    std::string m_html;
    int m_socket { -1 };
    int m_port { 0 };
    std::atomic<bool> m_stopping { false };
    std::thread m_thread;
};

} // namespace quenderly::framework::testing
