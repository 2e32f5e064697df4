// The shell on the headless backend with the bridge's client sending every host to 127.0.0.1,
// its main window on a dashboard of the test host, and the chat's requests handed to the bridge
// the way the chat scheme hands them over.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/scheme.h"
#include "shell_fixture.h"
#include "vantrel/vantrel.h"

namespace quenderly::testing {

inline constexpr char const* vantrel_host = "web.acme.quenderly.space";
inline constexpr char const* chat_page = "quenderly-chat://localhost/agents/chat";

class BridgeTest : public ShellTest {
protected:
    // The test's bridge goes in before set-up, which keeps it.
    void start_bridge(vantrel::Limits limits = {})
    {
        build();
        app().manage<vantrel::Vantrel>(
            [](std::string_view) -> Result<std::vector<std::string>> { return std::vector<std::string> { "127.0.0.1" }; },
            limits);
        start();
    }

    static std::string root(std::uint16_t port) { return fmt::format("https://{}:{}/", vantrel_host, port); }

    // The main window has finished loading the Vantrel's dashboard.
    void show_dashboard(std::uint16_t port)
    {
        driver().finish_load("main", root(port));
        driver().pump();
    }

    // The local chat has loaded its page, which may now open streams and sockets.
    void show_chat()
    {
        driver().start_load("local-chat", chat_page);
        driver().finish_load("local-chat", chat_page);
        driver().pump();
    }

    static nlohmann::json channel(std::string const& id) { return { { "$channel", id } }; }

    tl::expected<nlohmann::json, std::string> socket(std::string const& path, std::vector<std::string> const& protocols,
        std::string const& channel_id)
    {
        return driver().invoke("local-chat", "vantrel_socket",
            { { "path", path }, { "protocols", protocols }, { "channel", channel(channel_id) } });
    }

    // Every message of the channel until it closes.
    std::vector<nlohmann::json> drain(std::string const& channel_id)
    {
        std::vector<nlohmann::json> all;
        for (;;) {
            auto batch = driver().receive_channel("local-chat", channel_id);
            all.insert(all.end(), batch.messages.begin(), batch.messages.end());
            if (batch.closed)
                return all;
        }
    }

    // Messages until one satisfies done (which is included); the channel must not close first.
    std::vector<nlohmann::json> read_until(std::string const& channel_id, std::function<bool(nlohmann::json const&)> const& done)
    {
        std::vector<nlohmann::json> all;
        for (;;) {
            auto batch = driver().receive_channel("local-chat", channel_id);
            for (auto const& message : batch.messages) {
                all.push_back(message);
                if (done(message))
                    return all;
            }
            if (batch.closed) {
                ADD_FAILURE() << "the channel closed first";
                return all;
            }
        }
    }

    static framework::SchemeRequest page_request(std::string method, std::string const& path,
        framework::Headers headers = {}, std::string body = {})
    {
        return framework::SchemeRequest { std::move(method), "quenderly-chat://localhost" + path, std::move(headers),
            std::move(body), "local-chat" };
    }

    // Starts the pass-through; the answer comes on a runtime worker.
    std::shared_future<framework::SchemeResponse> start_forward(framework::SchemeRequest const& request)
    {
        auto promise = std::make_shared<std::promise<framework::SchemeResponse>>();
        std::shared_future<framework::SchemeResponse> answer = promise->get_future().share();
        vantrel::forward(app(), request, [promise](framework::SchemeResponse response) { promise->set_value(std::move(response)); });
        return answer;
    }

    // The page's answer; the main loop runs meanwhile, as the store and the bridge need it.
    framework::SchemeResponse forward(framework::SchemeRequest const& request)
    {
        auto answer = start_forward(request);
        EXPECT_TRUE(pump_until([&] { return answer.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }))
            << request.method << " " << request.url << " got no answer";
        if (answer.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            return framework::SchemeResponse { 0, {}, {}, {} };
        return answer.get();
    }

    // A session cookie of the Vantrel's host alone.
    static framework::Cookie host_cookie(std::string name, std::string value, std::string path)
    {
        framework::Cookie cookie;
        cookie.name = std::move(name);
        cookie.value = std::move(value);
        cookie.domain = vantrel_host;
        cookie.path = std::move(path);
        return cookie;
    }

    // Stores a cookie in the main webview's store, as the dashboard's own answers do.
    void store_cookie(framework::Cookie cookie)
    {
        bool stored = false;
        app().webview("main")->set_cookie(std::move(cookie), [&](Result<void>) { stored = true; });
        ASSERT_TRUE(pump_until([&] { return stored; }));
    }
};

} // namespace quenderly::testing
