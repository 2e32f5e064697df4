// Linking against the Vantrel server in process, reached by curl as https://localhost:PORT/,
// with the stand-in service started once the link is stored.
#include "link_fixture.h"
#include "support/stderr_file.h"

namespace quenderly::computer::testing {
namespace {

class LinkFlow : public LinkTest {
protected:
    LinkFlow()
    {
        also_move([this](std::chrono::milliseconds by) { vantrel.advance(by); });
    }

    std::string origin() const { return fmt::format("https://localhost:{}/", vantrel.port()); }
    std::string dashboard() const { return origin() + "dashboard"; }

    void approve(std::string const& code)
    {
        auto cookie = vantrel.sign_in("alice", server::testing::alice_password);
        auto decided = vantrel.post_json("/api/v1/auth/device/decision", { { "user_code", code }, { "decision", "approve" } }, cookie);
        ASSERT_EQ(decided.status, 200) << decided.body;
    }

    // Starts, signs in with the device key and loads the dashboard until its code shows.
    void open_signed_in()
    {
        start();
        sign_in_with_key("localhost");
        load(dashboard());
        ASSERT_TRUE(wait_for_code());
    }

    // Approves the code, lets the next poll through and waits for the service's first line.
    void approve_and_poll(std::string const& code)
    {
        approve(code);
        EXPECT_TRUE(sleeping_for(5s));
        advance(5s);
        EXPECT_TRUE(wait_for_log("read {"));
    }

    server::testing::Vantrel vantrel;
};

TEST_F(LinkFlow, FromScratch)
{
    ASSERT_NO_FATAL_FAILURE(open_signed_in());
    auto code = *shown_code();
    // The first poll comes one interval after the code appeared.
    EXPECT_TRUE(sleeping_for(5s));
    approve(code);
    advance(5s);
    ASSERT_TRUE(wait_for_log("read {"));

    auto last = marks().back();
    EXPECT_NE(last.find("removeAttribute"), std::string::npos) << last;
    auto links = read_json(store());
    ASSERT_EQ(links.size(), 1u);
    auto const& [url, link] = *links.begin();
    EXPECT_EQ(url, origin());
    std::string connected;
    for (auto const& agent : std::map<std::string, bool> { { "claude-code", false }, { "codex", false }, { "gemini-cli", false },
             { "hermes", false }, { "openclaw", false }, { "opencode", false }, { "pi", false } })
        connected += fmt::format("{}      \"{}\": false", connected.empty() ? "" : ",\n", agent.first);
    EXPECT_EQ(read_file(store()),
        fmt::format("{{\n  \"{}\": {{\n    \"computer_id\": \"{}\",\n    \"access\": \"local\",\n    \"terminal_sessions\": true,\n"
                    "    \"connected\": {{\n{}\n    }},\n    \"all_listed\": true\n  }}\n}}",
            origin(), link.computer_id, connected));

    // The stand-in's first line is the configuration with the server's computer id.
    auto text = log();
    auto first = text.substr(text.find("read ") + 5);
    auto config = json::parse(first.substr(0, first.find('\n')));
    EXPECT_EQ(config["t"], "config");
    EXPECT_EQ(config["computer_id"], link.computer_id);
    EXPECT_EQ(config["api"], origin().substr(0, origin().size() - 1));
    EXPECT_EQ(config["public_key"], key->public_key());
    EXPECT_LT(text.find("detection"), text.find("started"));
}

TEST_F(LinkFlow, ExpiredCodeBringsANewOne)
{
    ASSERT_NO_FATAL_FAILURE(open_signed_in());
    auto first = *shown_code();
    EXPECT_TRUE(sleeping_for(5s));
    advance(600s);
    ASSERT_TRUE(pump_until([&] { return shown_code() && *shown_code() != first; }, 20s));
    approve_and_poll(*shown_code());
}

TEST_F(LinkFlow, LeavingWhilePollingStoresNothing)
{
    ASSERT_NO_FATAL_FAILURE(open_signed_in());
    approve(*shown_code());
    auto marked = marks().size();
    driver().start_load("main", "https://example.com/");
    advance(5s);
    pump_until([] { return false; }, 300ms);
    EXPECT_FALSE(std::filesystem::exists(store()));
    EXPECT_EQ(marks().size(), marked) << "the page is the new visit's";
    EXPECT_EQ(log().find("started"), std::string::npos);

    // The same dashboard again starts a fresh visit, which links.
    load(dashboard());
    ASSERT_TRUE(pump_until([&] { return marks().size() > marked && shown_code(); }, 20s));
    approve_and_poll(*shown_code());
}

TEST_F(LinkFlow, ReloadingTheDashboardPutsTheCodeBackWithoutASecondFlow)
{
    ASSERT_NO_FATAL_FAILURE(open_signed_in());
    auto code = *shown_code();
    auto marked = marks().size();
    load(dashboard());
    EXPECT_EQ(marks().size(), marked + 1);
    EXPECT_EQ(shown_code(), code);
    pump_until([] { return false; }, 200ms);
    EXPECT_EQ(log().find("detection"), log().rfind("detection")) << "one detection, one flow";
}

TEST_F(LinkFlow, ASessionWithoutTheKeyAsksForTheSignInOnce)
{
    start();
    load(dashboard());
    ASSERT_TRUE(pump_until([&] { return !sign_ins.empty(); }, 20s));
    EXPECT_EQ(sign_ins, std::vector<std::string> { origin() });
    EXPECT_TRUE(marks().empty()) << "the code is shown only to a session of this device";
    // Forgotten: the next load visits again, and now only says why it does not link.
    auto why = fmt::format("quenderly-shell: {} links this Mac once the app signs in there again", origin());
    {
        quenderly::testing::StandardErrorFile said(root() / "stderr");
        load(dashboard());
        EXPECT_TRUE(pump_until([&] { return said.text().find(why) != std::string::npos; }, 60s)) << said.text();
    }
    pump_until([] { return false; }, 300ms);
    EXPECT_EQ(sign_ins.size(), 1u);
}

TEST_F(LinkFlow, LinkedWithoutTheKeyStartsTheServiceThenAsks)
{
    modify_json(store(), [&](Links& links) {
        links[origin()] = Link { .computer_id = "cmp_7", .access = "local", .terminal_sessions = true, .connected = {}, .all_listed = false };
        return true;
    });
    start();
    load(dashboard());
    ASSERT_TRUE(wait_for_log("read {"));
    ASSERT_TRUE(pump_until([&] { return !sign_ins.empty(); }, 20s));
    // The start screen loading now leaves the running service alone.
    driver().start_load("main", "quenderly://localhost/index.html");
    EXPECT_TRUE(current(app())->supervisor.has_value());
}

} // namespace
} // namespace quenderly::computer::testing
