// A shell application on the headless backend in a temporary folder of its own, started the
// way the program starts: assembled, built, set up, with the program's run-event handler.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "framework/app.h"
#include "support/pump.h"
#include "support/temporary_folder.h"
#include "framework/headless/headless.h"

namespace quenderly::testing {

// Paths under root: config/, data/, cache/, resources/ and Downloads/ (not created).
framework::Paths paths_under(std::filesystem::path const& root);

class ShellTest : public ::testing::Test {
protected:
    void SetUp() override;
    // Ends the run as the program does: the Exit event, then the computer link's end.
    void TearDown() override;

    // Builds the application in the folder (with paths, when given) without setting it up.
    void build(std::optional<framework::Paths> paths = std::nullopt);
    // Builds (unless built) and runs the set-up hook, as the event loop does.
    void start();

    framework::headless::Driver& driver() { return *m_driver; }
    framework::App const& app() const { return *m_app; }
    std::filesystem::path const& root() const { return m_folder.path(); }

private:
    TemporaryFolder m_folder;
    std::optional<framework::App> m_app;
    std::optional<framework::headless::Driver> m_driver;
};

} // namespace quenderly::testing
