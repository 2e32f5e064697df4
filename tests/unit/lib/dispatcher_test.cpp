/*
 * Checks how a page's commands are matched by name, how their JSON arguments are decoded, and
 * which value or error text comes back. Some tests hand a command straight to lib::dispatch with a
 * resolver that stores the answer, which shows what has been answered by the time the call
 * returns. The others go through the driver's invoke on the main webview and get the answer from
 * it. The selection, the navigations and the opened URLs then show whether a command did more than
 * answer.
 */
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/commands.h"
#include "lib/dispatcher.h"
#include "lib/sign_in_flow.h"
#include "start_support.h"

namespace quenderly::testing {
namespace {

using Json = nlohmann::json;

class Dispatcher : public StartTest {
protected:
    // A command handed to the dispatcher directly, whose answer lands in `answer`.
    framework::PageCommand command(std::string name, Json args = Json::object())
    {
        return framework::PageCommand {
            .name = std::move(name),
            .webview = main_webview(),
            .url = start_page,
            .args = std::move(args),
            .headers = {},
            .resolver = m_resolver,
        };
    }

    // An empty optional means nothing has answered yet; otherwise it holds the JSON value or the
    // error text.
    std::optional<tl::expected<Json, std::string>> const& answer() const { return *m_answer; }

private:
    // Shared with the resolver, whose copies travel with the commands and may outlive the fixture.
    // It must stay declared before m_resolver, whose initializer copies it.
    std::shared_ptr<std::optional<tl::expected<Json, std::string>>> m_answer
        = std::make_shared<std::optional<tl::expected<Json, std::string>>>();
    // The text of a success is parsed, so an answer of null is stored as a JSON null and stays
    // distinct from no answer at all.
    framework::Resolver m_resolver { [answer = m_answer](tl::expected<std::string, std::string> text) {
                                        if (text)
                                            *answer = Json::parse(*text);
                                        else
                                            *answer = tl::unexpected(std::move(text.error()));
                                    },
        "dropped" };
};

TEST_F(Dispatcher, ArgumentsAreDecodedInOrderBeforeAnyCheck)
{
    struct Case {
        char const* command;
        Json args;
        std::string error;
    };
    // The order shows where two things are wrong at once: with address 5 and back "yes" the error
    // names address, and only a well-formed address lets the error about back through. A value of
    // the right type then still has to pass the command's own checks, as "nope" does not.
    Case const cases[] = {
        { "open_address", Json::object(),
            "invalid args `address` for command `open_address`: command open_address missing required key address" },
        { "open_address", { { "address", 5 } },
            "invalid args `address` for command `open_address`: invalid type: integer `5`, expected a string" },
        { "open_address", { { "address", "web.acme.quenderly.space" }, { "back", "yes" } },
            "invalid args `back` for command `open_address`: invalid type: string \"yes\", expected a boolean" },
        { "open_address", { { "address", 5 }, { "back", "yes" } },
            "invalid args `address` for command `open_address`: invalid type: integer `5`, expected a string" },
        // Absent and null "back" both mean a probe, which starts by reading the address.
        { "open_address", { { "address", "nope" }, { "back", nullptr } },
            "Enter the whole address, like your-company.quenderly.space." },
        { "open_address", { { "address", "nope" } }, "Enter the whole address, like your-company.quenderly.space." },
        { "probe_sign_in", Json::object(),
            "invalid args `address` for command `probe_sign_in`: command probe_sign_in missing required key address" },
        // Nothing is selected for sign-in, so the check would refuse too: the decoder speaks first.
        { "probe_sign_in", { { "address", true } },
            "invalid args `address` for command `probe_sign_in`: invalid type: boolean `true`, expected a string" },
        { "begin_sign_in", { { "address", Json::array() } },
            "invalid args `address` for command `begin_sign_in`: invalid type: sequence, expected a string" },
        { "begin_sign_in", { { "address", "web.acme.quenderly.space" } }, not_open },
    };
    // Counted first, because navigations from before the loop may already be on record.
    auto const navigations_before = navigations().size();
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args.dump());
        auto answer = driver().invoke("main", c.command, c.args);
        ASSERT_FALSE(answer.has_value()) << answer->dump();
        EXPECT_EQ(answer.error(), c.error);
    }
    // A refused command must leave no trace: no row may have moved the page or opened a URL.
    EXPECT_EQ(navigations().size(), navigations_before);
    EXPECT_TRUE(driver().opened_urls().empty());
}

TEST_F(Dispatcher, NamesAreMatchedExactlyAndUnknownOnesAreLeftUnanswered)
{
    // The names differ from start_state by a missing letter, a trailing space, case or a hyphen,
    // so matching must neither trim, fold case nor accept a prefix. For these dispatch returns
    // false and leaves the resolver unused.
    for (auto const* name : { "", "start_stat", "start_state ", "Start_State", "START_STATE", "start-state", "no_such_command" }) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(lib::dispatch(app(), command(name)));
        EXPECT_FALSE(answer().has_value());
    }
}

TEST_F(Dispatcher, MainThreadCommandsAreAnsweredBeforeDispatchReturns)
{
    // Gives the command something to clear, so the last check shows that it ran and did not merely
    // answer.
    asked_for().set(lib::Selection { lib::Selection::Kind::Opening, *url::parse("https://web.acme.quenderly.space/") });
    EXPECT_TRUE(lib::dispatch(app(), command("cancel_sign_in")));
    // The loop is not pumped in between, so an answer put off to a later turn would fail here.
    ASSERT_TRUE(answer().has_value());
    ASSERT_TRUE(answer()->has_value());
    // The first star opens the optional, the second the expected; what is left is a JSON null.
    EXPECT_EQ(**answer(), nullptr);
    EXPECT_FALSE(asked_for().selection().has_value());
}

TEST_F(Dispatcher, StartScreenCommandsWithoutArguments)
{
    // No sign-in has begun, and that is answered with a null and not with an error.
    auto exchange = driver().invoke("main", "take_exchange");
    ASSERT_TRUE(exchange.has_value()) << exchange.error();
    EXPECT_EQ(*exchange, nullptr);

    auto cancelled = driver().invoke("main", "cancel_sign_in");
    ASSERT_TRUE(cancelled.has_value()) << cancelled.error();
    EXPECT_EQ(*cancelled, nullptr);

    // A key the command does not know is passed over, not refused.
    auto state = driver().invoke("main", "start_state", { { "ignored", 1 } });
    ASSERT_TRUE(state.has_value()) << state.error();
    EXPECT_EQ((*state)["phone"], false);
}

TEST_F(Dispatcher, OpenAddressRunsAsATaskAndSendsTheCallerOn)
{
    auto const navigations_before = navigations().size();
    auto answer = driver().invoke("main", "open_address", { { "address", "acme.quenderly.space" }, { "back", true } });
    ASSERT_TRUE(answer.has_value()) << answer.error();
    EXPECT_EQ(*answer, nullptr);
    // The answer does not wait for the navigation, so the loop is pumped until one more than
    // before is on record.
    ASSERT_TRUE(pump_until([&] { return navigations().size() > navigations_before; }));
    EXPECT_EQ(navigations().back(), "https://web.acme.quenderly.space/");
    auto selection = asked_for().selection();
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->kind, lib::Selection::Kind::Opening);
}

TEST_F(Dispatcher, SignInCommandsAnswerOnlyTheSignInStepOfTheirVantrel)
{
    auto const origin = *url::parse("https://web.acme.quenderly.space/");
    // The chooser for the same Vantrel, with the selection still set: the page is not the step.
    asked_for().set(lib::Selection { lib::Selection::Kind::SigningIn, origin });
    driver().finish_load("main", std::string(start_page) + "?open=https%3A%2F%2Fweb.acme.quenderly.space%2F");
    for (auto const* name : { "probe_sign_in", "begin_sign_in" }) {
        SCOPED_TRACE(name);
        auto answer = driver().invoke("main", name, { { "address", "web.acme.quenderly.space" } });
        ASSERT_FALSE(answer.has_value());
        EXPECT_EQ(answer.error(), not_open);
    }
    EXPECT_TRUE(driver().opened_urls().empty());
}

} // namespace
} // namespace quenderly::testing
