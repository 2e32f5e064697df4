// A headless application in a temporary folder, for the framework's own tests.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <glib.h>
#include <gtest/gtest.h>

#include "framework/builder.h"
#include "support/temporary_folder.h"
#include "framework/context/context.h"
#include "framework/detail/core.h"
#include "framework/headless/headless.h"
#include "framework/window.h"

namespace quenderly::framework::testing {

using quenderly::testing::TemporaryFolder;

// The program's own pages, as the tests' windows load them.
inline constexpr char start_screen[] = "quenderly://localhost/index.html";
inline constexpr char chat_page[] = "quenderly-chat://localhost/agents/chat";

inline Paths paths_in(std::filesystem::path const& root)
{
    return Paths {
        .config = root / "config",
        .data = root / "data",
        .cache = root / "cache",
        .resources = root / "resources",
        .downloads = root / "downloads",
    };
}

// Builds a headless application; `configure` adds to the builder first, `adjust` changes the
// application's context.
class HeadlessApp {
public:
    explicit HeadlessApp(std::function<void(Builder&)> const& configure = {}, std::filesystem::path const* root = nullptr,
        std::function<void(context::Context&)> const& adjust = {})
    {
        Builder builder;
        builder.paths(paths_in(root ? *root : m_folder.path()));
        if (configure)
            configure(builder);
        auto context = context::build();
        if (adjust)
            adjust(context);
        auto built = builder.build(std::move(context), headless::backend());
        if (!built)
            throw std::runtime_error(built.error().detail);
        m_app.emplace(std::move(*built));
        m_driver.emplace(*m_app);
    }

    App const& app() const { return *m_app; }
    headless::Driver& driver() { return *m_driver; }
    std::filesystem::path const& folder() const { return m_folder.path(); }

    // A window with the given label, visible, on url (committed as its page).
    Window open(std::string const& label, std::string const& url)
    {
        auto window = WindowBuilder(label, Page::url(url)).build(app());
        if (!window)
            throw std::runtime_error(window.error().detail);
        m_driver->finish_load(label, url);
        return *window;
    }

private:
    TemporaryFolder m_folder;
    std::optional<App> m_app;
    std::optional<headless::Driver> m_driver;
};

inline void pump()
{
    while (g_main_context_iteration(nullptr, FALSE)) { }
}

// What became of a scheme request whose body the test hands over only when asked for it.
struct BodyProbe {
    bool asked { false };
    std::optional<std::size_t> limit;
    std::optional<SchemeResponse> response;
};

inline void request_with_probe(App const& app, std::string const& scheme, SchemeRequest request, std::string body, BodyProbe& probe)
{
    auto reader = [&probe, body = std::move(body)](std::optional<std::size_t> limit, std::function<void(Result<std::string>)> done) {
        probe.asked = true;
        probe.limit = limit;
        detail::body_in_memory(body)(limit, std::move(done));
    };
    SchemeResponder responder(app, [&probe](SchemeResponse response) { probe.response = std::move(response); });
    app.core().scheme_request(scheme, std::move(request), reader, std::move(responder));
    pump();
}

} // namespace quenderly::framework::testing
