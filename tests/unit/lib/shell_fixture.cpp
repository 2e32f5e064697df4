/*
 * Gives each test a shell application on the headless backend: build() assembles it over the
 * test's own folder, start() runs its set-up, and TearDown() ends it.
 */
#include "shell_fixture.h"

#include <cstdlib>
#include <string>

#include <glib.h>

#include "computer/computer.h"
#include "framework/context/context.h"
#include "lib/run.h"
#include "lib/shell_window.h"

namespace quenderly::testing {

framework::Paths paths_under(std::filesystem::path const& root)
{
    framework::Paths paths;
    paths.config = root / "config";
    paths.data = root / "data";
    paths.cache = root / "cache";
    paths.resources = root / "resources";
    paths.downloads = root / "Downloads";
    return paths;
}

void ShellTest::SetUp()
{
    // Window labels count from 1 in every test, as in a fresh run.
    lib::NEXT_WINDOW.store(1);
}

void ShellTest::TearDown()
{
    if (!m_app)
        return;
    // The order matters: the exit is requested, pumped through the event loop, and only then is
    // the computer link ended.
    m_app->exit(0);
    m_driver->pump();
    computer::end(*m_app);
}

void ShellTest::build(std::optional<framework::Paths> paths)
{
    auto built = lib::assemble().paths(paths.value_or(paths_under(root()))).build(framework::context::build(),
        framework::headless::backend());
    ASSERT_TRUE(built.has_value()) << built.error().detail;
    m_app.emplace(std::move(*built));
    // The driver is made from the app in m_app, since *built has been moved from.
    m_driver.emplace(*m_app);
}

void ShellTest::start()
{
    // An app the test has already built and prepared is kept.
    if (!m_app)
        build();
    ASSERT_TRUE(m_app.has_value());
    auto started = m_driver->start(lib::on_run_event);
    ASSERT_TRUE(started.has_value()) << started.error().detail;
}

} // namespace quenderly::testing
