// The computer link in a headless application: a main window whose page loads reach the link's
// hooks, a device key and a login shell (/bin/sh with a HOME of the test's), the stand-in
// service in the resource folder, and one test clock for the flow's sleeps and the supervisor
// (a test with a Vantrel server moves that server's clock along with it).
#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "computer/computer.h"
#include "computer/link_store.h"
#include "consent/consent.h"
#include "framework/headless/headless.h"
#include "integration/server/vantrel_fixture.h"
#include "platform/key_store.h"
#include "support/files.h"
#include "support/pump.h"
#include "support/service_bundle.h"
#include "support/temporary_folder.h"
#include "unit/framework/fixture.h"
#include "unit/service/fixture.h"

namespace quenderly::computer::testing {

using namespace std::chrono_literals;
using nlohmann::json;
using quenderly::testing::pump_until;
using quenderly::testing::read_file;
using quenderly::testing::write_file;

using TestClock = service::testing::TestClock;

class LinkTest : public ::testing::Test {
protected:
    LinkTest()
    {
        // As the program does: a write to a child that has gone away fails instead of ending us.
        std::signal(SIGPIPE, SIG_IGN);
        auto root = m_folder.path();
        auto loaded = device_key::DeviceKey::load_or_create(platform::KeyStore(root / "keys"));
        if (!loaded)
            throw std::runtime_error(loaded.error().detail);
        key = *loaded;
        std::filesystem::create_directories(root / "home");
        // The login shell's start-up file marks each detection in the stand-in's log.
        write_file(root / "home/.profile", "echo detection >> \"$STAND_IN_LOG\"\n");
        ::setenv("SHELL", "/bin/sh", 1);
        ::setenv("HOME", (root / "home").c_str(), 1);
        ::setenv("STAND_IN_LOG", log_path().c_str(), 1);
        for (auto const* name : { "STAND_IN_FIFO", "STAND_IN_IGNORE_END", "STAND_IN_STOP_READING", "STAND_IN_GRANDCHILD" })
            ::unsetenv(name);
        // Debian's curl 7.88 reads CURL_CA_BUNDLE, not SSL_CERT_FILE.
        server::testing::test_ca();
        ::setenv("CURL_CA_BUNDLE", std::getenv("SSL_CERT_FILE"), 1);
        quenderly::testing::make_service_bundle(root / "resources");
    }

    // As the program ends: the event loop first, then the link, whose visit threads are waited for.
    ~LinkTest() override
    {
        if (m_app) {
            app().exit(0);
            driver().pump();
            end(app());
        }
    }

    // Builds the application; call after the environment is as the test wants it.
    void start()
    {
        Options options;
        options.load_key = [key = key]() -> Result<std::shared_ptr<device_key::DeviceKey const>> { return key; };
        options.clock = clock;
        options.detection = detection;
        SignInHooks hooks {
            .idle = [](framework::App const&) { return true; },
            .show = [this](framework::App const&, url::URL const& url) { sign_ins.push_back(url.serialize()); },
        };
        auto root = m_folder.path();
        m_app.emplace(
            [&](framework::Builder& builder) {
                builder.notifications().manage<Computer>(std::move(hooks), std::move(options)).manage<consent::Consent>();
            },
            &root);
        auto window = framework::WindowBuilder("main", framework::Page::url("about:blank"))
                          .on_page_load([](framework::App const& app, framework::Webview const& webview, std::string const& href,
                                            framework::PageLoad event) {
                              if (event == framework::PageLoad::Started)
                                  page_loading(app, href);
                              else if (href.ends_with("/dashboard"))
                                  dashboard_loaded(app, webview, href);
                          })
                          .build(app());
        ASSERT_TRUE(window.has_value());
    }

    framework::App const& app() { return m_app->app(); }
    framework::headless::Driver& driver() { return m_app->driver(); }
    std::filesystem::path root() const { return m_folder.path(); }
    std::filesystem::path log_path() const { return m_folder.path() / "stand-in.log"; }
    std::filesystem::path store() const { return m_folder.path() / "config" / "computers.json"; }
    std::string log() const { return read_file(log_path()); }

    // Loads url in "main"; a URL ending in "/dashboard" counts as a Vantrel's dashboard.
    void load(std::string const& url)
    {
        driver().start_load("main", url);
        driver().finish_load("main", url);
    }

    // A session cookie of host that names this device's key, as the desktop sign-in leaves it.
    void sign_in_with_key(std::string const& host)
    {
        framework::Cookie cookie;
        cookie.name = "vantrel_session";
        cookie.value = base64::encode_url(json { { "dk", key->public_key() }, { "sub", 1 } }.dump()) + ".mac";
        cookie.domain = host;
        bool done = false;
        driver();
        app().webview("main")->set_cookie(cookie, [&](Result<void>) { done = true; });
        ASSERT_TRUE(pump_until([&] { return done; }));
    }

    // The scripts evaluated in the main webview that mention the user-code attribute.
    std::vector<std::string> marks()
    {
        std::vector<std::string> found;
        for (auto const& script : driver().webview("main").scripts) {
            if (script.find("data-desktop-computer-request") != std::string::npos)
                found.push_back(script);
        }
        return found;
    }

    // The user code of the last mark that set one, once one is there.
    std::optional<std::string> shown_code()
    {
        auto all = marks();
        if (all.empty() || all.back().find("setAttribute") == std::string::npos)
            return std::nullopt;
        auto const& script = all.back();
        auto open = script.rfind(", \"");
        return script.substr(open + 3, script.size() - open - 5);
    }

    // Runs the loop until the mark is there, or the log holds text.
    bool wait_for_code() { return pump_until([&] { return shown_code().has_value(); }, 20s); }
    bool wait_for_log(std::string const& text) { return pump_until([&] { return log().find(text) != std::string::npos; }, 20s); }
    void advance(std::chrono::milliseconds by)
    {
        clock->advance(by);
        if (m_also_move)
            m_also_move(by);
    }
    void also_move(std::function<void(std::chrono::milliseconds)> move) { m_also_move = std::move(move); }

    // Whether a thread (the flow: the supervisor's own waits are shorter) goes to sleep for span.
    bool sleeping_for(std::chrono::seconds span) { return clock->next_sleeper(1s) == clock->now() + span; }

    // A share of what tells the visit in force that it moved on: held by that visit's flow too, it
    // lapses once the generation has moved and the flow has ended.
    std::weak_ptr<process::Fd> visit_flow()
    {
        auto guard = current(app());
        return guard->moved_signal(guard->generation);
    }

    std::shared_ptr<device_key::DeviceKey const> key;
    std::shared_ptr<TestClock> clock { std::make_shared<TestClock>() };
    agents::Limits detection {};  // set before start()
    std::vector<std::string> sign_ins;

private:
    quenderly::testing::TemporaryFolder m_folder;
    std::optional<framework::testing::HeadlessApp> m_app;
    std::function<void(std::chrono::milliseconds)> m_also_move;
};

} // namespace quenderly::computer::testing
