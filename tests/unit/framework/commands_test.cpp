// Page commands: the road from a page's invoke to the program's handler and back.

#include <thread>

#include "fixture.h"
#include "framework/commands.h"
#include "framework/context/access.h"
#include "framework/detail/core.h"

namespace quenderly::framework {
namespace {

using testing::BodyProbe;
using testing::HeadlessApp;
using testing::pump;
using testing::request_with_probe;

using testing::start_screen;
// A page of the team site, where the start-screen command is refused but show_local_chat is
// allowed. Several tests also use it as the page under the local-chat webview.
constexpr char dashboard[] = "https://web.team.quenderly.com/agents";
using testing::chat_page;

// Records every command the program's handler gets and answers the ones it knows with their
// name, or hands them to `answer` when set.
struct Program {
    // Holds copies, and a copied command carries a copy of its resolver. While one is stored here,
    // the call counts as still open even if nobody has answered it.
    std::vector<PageCommand> received;
    std::vector<std::string> known { "start_state", "show_local_chat", "vantrel_socket_send", "vantrel_events" };
    std::function<void(PageCommand const&)> answer;
    bool keep { true };

    // The lambda keeps a pointer to this Program, so the Program must stay at its address for as
    // long as the application may call the handler. Because of that pointer, a test can change
    // known, answer or keep after the application is built and the next command sees the change.
    CommandHandler handler()
    {
        return [this](App const&, PageCommand command) {
            // Returning false leaves the resolver unused and tells the framework that the command
            // has no owner. The page then reads "Command start_state not found", not the text for
            // a call that was taken and dropped.
            if (std::find(known.begin(), known.end(), command.name) == known.end())
                return false;
            // Recorded before the answer goes out, so a test that has the reply in hand also finds
            // the command here.
            if (keep)
                received.push_back(command);
            if (answer)
                answer(command);
            else
                command.resolver.resolve(command.name);
            return true;
        };
    }
};

class Commands : public ::testing::Test {
protected:
    // The lambda runs while fixture is being constructed and already takes the handler from
    // program. That works because program is declared first and so exists by then.
    Commands()
        : fixture([this](Builder& builder) {
            builder.on_page_command(program.handler());
            builder.notifications();
            // An empty response is enough, since the tests report the chat page as loaded through
            // the driver's finish_load and don't look at its content.
            builder.register_scheme("quenderly-chat", [](App const&, SchemeRequest, SchemeResponder responder) {
                responder.respond({});
            });
        })
    {
    }

    // Must stay above fixture. Members are destroyed in reverse order, so the application goes
    // first and its handler's pointer into program holds until then.
    Program program;
    HeadlessApp fixture;
};

// One call and what should become of it. The page is not loaded from here: it is compared with the
// url the handler was given, so it has to match what the test opened under that label.
struct AccessCase {
    std::string label;
    std::string page;
    std::string command;
    bool reaches_program;
};

TEST_F(Commands, TheAccessTableDecidesBeforeTheProgram)
{
    // The windows are opened once and shared by the cases. "main" and "window-1" show the same
    // page, so a different result for the two can come only from the label.
    auto main = fixture.open("main", start_screen);
    fixture.open("window-1", start_screen);
    fixture.open("window-2", dashboard);
    // The chat page lives in a child webview of "main" with a label of its own, and access is
    // decided for that label and page, not for those of the window around it.
    ASSERT_TRUE(main.add_child(WebviewBuilder("local-chat", Page::url(chat_page)), { 0, 0 }, { 10, 10 }));
    fixture.driver().finish_load("local-chat", chat_page);

    // Neighbouring cases differ in one respect where they can: the same page under another label,
    // or the same webview with another command. The refused commands are in the program's known
    // list too, so the handler would have answered them had they got through.
    AccessCase cases[] = {
        { "main", start_screen, "start_state", true },
        // The start-screen commands belong to the webview "main" only.
        { "window-1", start_screen, "start_state", false },
        { "window-2", dashboard, "show_local_chat", true },
        { "window-2", dashboard, "start_state", false },
        { "local-chat", chat_page, "vantrel_events", true },
        { "main", start_screen, "vantrel_events", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.label + " " + c.command);
        // Without this, the commands of earlier cases would still be counted below.
        program.received.clear();
        auto answer = fixture.driver().invoke(c.label, c.command);
        if (c.reaches_program) {
            ASSERT_TRUE(answer) << answer.error();
            // With no answer function set, the program replies with the command's name. Getting it
            // back shows the whole way from page to handler to resolver to page.
            EXPECT_EQ(*answer, c.command);
            ASSERT_EQ(program.received.size(), 1u);
            EXPECT_EQ(program.received[0].webview.label(), c.label);
            EXPECT_EQ(program.received[0].url, c.page);
        } else {
            ASSERT_FALSE(answer);
            EXPECT_EQ(answer.error(), context::refusal(c.command));
            // The refusal text alone would not show when the call was stopped. An empty list shows
            // that it was before the handler ran.
            EXPECT_TRUE(program.received.empty());
        }
    }
}

TEST_F(Commands, APageOfAnotherSiteCanCallNothing)
{
    // The window keeps the label "main", so a familiar label does not help a page from another
    // site.
    fixture.open("main", "https://example.com/");
    // One command of the program and two that the framework answers itself, so both kinds are
    // shown to pass the same check.
    for (auto const* command : { "show_local_chat", "window.start_dragging", "notification.notify" }) {
        SCOPED_TRACE(command);
        // The title makes the notify call complete. Without it, a failure could also come from the
        // missing key.
        auto answer = fixture.driver().invoke("main", command, { { "title", "x" } });
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), context::refusal(command));
    }
    // Checks the effects as well as the answers: a command could be refused in words and still
    // have started a drag or shown a notification.
    EXPECT_EQ(fixture.driver().window("main").drags, 0);
    EXPECT_TRUE(fixture.driver().notifications().empty());
    EXPECT_TRUE(program.received.empty());
}

TEST_F(Commands, AFrameOfAnotherOriginIsRefusedEvenWhereTheTopPageMayCall)
{
    fixture.open("main", start_screen);
    // "null" is what browsers send for an opaque origin, such as that of a sandboxed frame. The
    // last one shares the scheme of the start screen but not its host, so comparing schemes alone
    // would let it through.
    for (auto const* origin : { "https://evil.example", "null", "quenderly://otherhost" }) {
        SCOPED_TRACE(origin);
        auto answer = fixture.driver().invoke("main", "start_state", nlohmann::json::object(), { .frame_origin = origin, .headers = {} });
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), context::refusal("start_state"));
    }
    // A frame of the top page's own origin is the page itself as far as the table goes.
    auto same = fixture.driver().invoke("main", "start_state", nlohmann::json::object(),
        { .frame_origin = "quenderly://localhost", .headers = {} });
    EXPECT_TRUE(same);
    // Four calls were made in this test and one was recorded, so the three foreign frames did not
    // reach the handler.
    EXPECT_EQ(program.received.size(), 1u);
}

TEST_F(Commands, ACommandTheProgramDoesNotKnowIsNotFound)
{
    fixture.open("main", start_screen);
    // start_state passes the access table on this page, so the failure below comes from the
    // handler returning false.
    program.known.clear();
    auto answer = fixture.driver().invoke("main", "start_state");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Command start_state not found");
}

TEST_F(Commands, AnswersComeFromAnyThreadAndOnlyTheFirstCounts)
{
    fixture.open("main", start_screen);
    std::vector<std::thread> workers;
    // The worker takes its own copy of the resolver and may answer after the handler has returned.
    // Both calls are made on one thread, so their order is fixed and "first" has to win.
    program.answer = [&](PageCommand const& command) {
        workers.emplace_back([resolver = command.resolver] {
            resolver.reject("first");
            resolver.resolve("second");
        });
    };
    auto answer = fixture.driver().invoke("main", "start_state");
    // Joined before the assertions, because a failed ASSERT leaves the test at once and destroying
    // a thread that is still joinable ends the process.
    for (auto& worker : workers)
        worker.join();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "first");
}

TEST_F(Commands, AResolverDroppedWithoutAnAnswerRejectsTheCall)
{
    fixture.open("main", start_screen);
    program.answer = [](PageCommand const&) { };
    // With keep on, received would hold a copy of the resolver and the call would stay open. Now
    // the last copy goes when the handler is done, while its return value still says that the
    // command was taken.
    program.keep = false;
    // Nobody keeps the command: the call must not hang.
    auto answer = fixture.driver().invoke("main", "start_state");
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error(), "Command start_state ended without an answer");
}

TEST_F(Commands, RawBytesArriveWithTheirHeaders)
{
    auto main = fixture.open("main", dashboard);
    ASSERT_TRUE(main.add_child(WebviewBuilder("local-chat", Page::url(chat_page)), { 0, 0 }, { 10, 10 }));
    fixture.driver().finish_load("local-chat", chat_page);
    // The length is given because the first byte is zero: built from the bare literal, the string
    // would end there and be empty. Three escaped bytes and the six characters of " frame" make 9.
    std::string bytes("\x00\xff\x10 frame", 9);
    auto answer = fixture.driver().invoke_bytes("local-chat", "vantrel_socket_send", bytes,
        { .frame_origin = std::nullopt, .headers = { { "socket", "+12" }, { "kind", "text" } } });
    ASSERT_TRUE(answer) << answer.error();
    ASSERT_EQ(program.received.size(), 1u);
    auto const& command = program.received[0];
    // Asserted first, since std::get throws when the arguments hold JSON instead.
    ASSERT_TRUE(std::holds_alternative<RawBody>(command.args));
    EXPECT_EQ(std::get<RawBody>(command.args).bytes, bytes);
    // Sent as "socket" and asked for as "Socket": header names are matched without regard to case.
    EXPECT_EQ(command.headers.get("Socket"), "+12");
    EXPECT_EQ(command.headers.get("kind"), "text");
}

// Sends one call to the ipc scheme with a body the test hands over only when asked for it.
void call_with_probe(App const& app, std::string const& label, std::string const& origin, std::string const& command,
    std::string body, BodyProbe& probe)
{
    // The command travels in the url's path and the calling frame in the Origin header. The body
    // field stays empty because the probe's reader holds the bytes and notes whether it was asked
    // for them.
    SchemeRequest request {
        .method = "POST",
        .url = "ipc://localhost/" + command,
        .headers = { { "Origin", origin }, { "Content-Type", "application/octet-stream" } },
        .body = {},
        .webview_label = label,
    };
    request_with_probe(app, "ipc", std::move(request), std::move(body), probe);
}

TEST_F(Commands, TheBodyIsReadOnlyAfterTheCallerPassedEveryCheck)
{
    auto main = fixture.open("main", dashboard);
    ASSERT_TRUE(main.add_child(WebviewBuilder("local-chat", Page::url(chat_page)), { 0, 0 }, { 10, 10 }));
    fixture.driver().finish_load("local-chat", chat_page);
    struct Case {
        std::string name;
        std::string label;
        std::string origin;
        std::string command;
        bool reads;
    };
    // The refused cases fail for different reasons: the frame's origin, the access table, and a
    // label that no webview has. Origin and page agree in the second refused case, so only the
    // table can stop it.
    Case const cases[] = {
        { "allowed", "local-chat", "quenderly-chat://localhost", "vantrel_socket_send", true },
        { "frame of another origin", "local-chat", "https://evil.example", "vantrel_socket_send", false },
        { "not in the access table for this page", "main", "https://web.team.quenderly.com", "vantrel_socket_send", false },
        { "no such webview", "gone", "quenderly-chat://localhost", "vantrel_socket_send", false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        BodyProbe probe;
        call_with_probe(fixture.app(), c.label, c.origin, c.command, "frame", probe);
        // The other checks read through this optional, so the test stops here if no response came.
        ASSERT_TRUE(probe.response.has_value());
        EXPECT_EQ(probe.asked, c.reads);
        EXPECT_EQ(probe.response->status, c.reads ? 200 : 400);
        // A reader that is asked is also told how much it may deliver. The refused callers get one
        // and the same text, so a page can't tell a webview that doesn't exist from a command it
        // may not call.
        if (c.reads)
            EXPECT_EQ(probe.limit, command_body_limit);
        else
            EXPECT_EQ(probe.response->body, context::refusal(c.command));
    }
}

TEST_F(Commands, ABodyPastTheLimitIsRefusedWith413)
{
    auto main = fixture.open("main", dashboard);
    ASSERT_TRUE(main.add_child(WebviewBuilder("local-chat", Page::url(chat_page)), { 0, 0 }, { 10, 10 }));
    fixture.driver().finish_load("local-chat", chat_page);
    // Both sides of the border: a body of exactly the limit is accepted, one byte more is not.
    for (auto size : { command_body_limit, command_body_limit + 1 }) {
        SCOPED_TRACE(size);
        BodyProbe probe;
        call_with_probe(fixture.app(), "local-chat", "quenderly-chat://localhost", "vantrel_socket_send", std::string(size, 'x'), probe);
        ASSERT_TRUE(probe.response.has_value());
        bool fits = size <= command_body_limit;
        EXPECT_EQ(probe.response->status, fits ? 200 : 413);
        // In the page's error form: plain text the page's promise rejects with, for any origin that may ask.
        if (!fits) {
            EXPECT_EQ(probe.response->body, "invalid args for command `vantrel_socket_send`: the body is larger than 16 MiB");
            EXPECT_EQ(probe.response->headers.get("Content-Type"), "text/plain; charset=utf-8");
            // The ipc address is another origin than the page's, and without this header a browser
            // would keep the text of the error from the page's script.
            EXPECT_EQ(probe.response->headers.get("Access-Control-Allow-Origin"), "quenderly-chat://localhost");
        }
    }
    // Two bodies were sent and one command recorded: the larger one was stopped before the
    // handler.
    EXPECT_EQ(program.received.size(), 1u);
}

TEST_F(Commands, TheFrameworksOwnCommandsAnswerThemselves)
{
    fixture.open("main", dashboard);
    auto& driver = fixture.driver();
    // A command that has nothing to return answers with JSON null, which is a success and not a
    // missing answer.
    EXPECT_EQ(driver.invoke("main", "window.internal_toggle_maximize"), nlohmann::json(nullptr));
    EXPECT_TRUE(driver.window("main").maximized);
    EXPECT_EQ(driver.invoke("main", "window.start_dragging"), nlohmann::json(nullptr));
    EXPECT_EQ(driver.window("main").drags, 1);
    EXPECT_EQ(driver.invoke("main", "notification.is_permission_granted"), nlohmann::json(true));
    EXPECT_EQ(driver.invoke("main", "notification.notify", { { "title", "Run started" }, { "body", "in ~/work" } }),
        nlohmann::json(nullptr));
    ASSERT_EQ(driver.notifications().size(), 1u);
    EXPECT_EQ(driver.notifications()[0].title, "Run started");
    EXPECT_EQ(driver.notifications()[0].body, "in ~/work");

    // A body alone is not enough. The missing title is reported in the same form as a missing key
    // in the program's own commands.
    auto untitled = driver.invoke("main", "notification.notify", { { "body", "x" } });
    ASSERT_FALSE(untitled);
    EXPECT_EQ(untitled.error(),
        "invalid args `title` for command `notification.notify`: command notification.notify missing required key title");

    // From here on no service answers. Asking for permission still succeeds, with "denied" as its
    // value, while showing a notification rejects the call.
    driver.set_notifications_available(false);
    EXPECT_EQ(driver.invoke("main", "notification.request_permission"), nlohmann::json("denied"));
    auto failed = driver.invoke("main", "notification.notify", { { "title", "x" } });
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "no notification service answers");
    // The program's handler is asked about none of these names, not even for the calls that
    // failed.
    EXPECT_TRUE(program.received.empty());
}

// Decoders, on commands made directly.
PageCommand command_with(nlohmann::json args)
{
    // Built without an application: the resolver throws its answer away and the webview has no
    // live window behind it. The name given here is the one that appears in the expected error
    // texts.
    return PageCommand {
        .name = "open_address",
        .webview = Webview({}, {}, "main", "main"),
        .url = start_screen,
        .args = std::move(args),
        .headers = {},
        .resolver = Resolver([](auto) { }, {}),
    };
}

struct DecodeCase {
    nlohmann::json args;
    std::string error;
};

TEST(Decoders, ErrorTextsNameTheKeyTheCommandAndWhy)
{
    // nlohmann reads a brace list as an object when each element is a pair that starts with a
    // string, so { { "address", 5 } } is {"address":5}. The inner { 1, 2 } has no such pairs and
    // becomes an array, which the error calls a sequence.
    DecodeCase cases[] = {
        { nlohmann::json::object(),
            "invalid args `address` for command `open_address`: command open_address missing required key address" },
        { { { "address", 5 } }, "invalid args `address` for command `open_address`: invalid type: integer `5`, expected a string" },
        { { { "address", nullptr } }, "invalid args `address` for command `open_address`: invalid type: null, expected a string" },
        { { { "address", { 1, 2 } } }, "invalid args `address` for command `open_address`: invalid type: sequence, expected a string" },
        { { { "address", { { "a", 1 } } } }, "invalid args `address` for command `open_address`: invalid type: map, expected a string" },
        // Keys are read from a JSON object only.
        { nlohmann::json::array({ "x" }),
            "invalid args `address` for command `open_address`: command open_address missing required key address" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.args.dump());
        auto decoded = arg<std::string>(command_with(c.args), "address");
        ASSERT_FALSE(decoded);
        EXPECT_EQ(decoded.error().detail, c.error);
        EXPECT_EQ(decoded.error().code, ErrorCode::Invalid);
    }
    auto raw = command_with({});
    // Raw bytes have no keys to look in, so asking for one gives the text for a missing key and
    // not one about the type.
    raw.args = RawBody { "bytes" };
    EXPECT_EQ(arg<std::string>(raw, "address").error().detail,
        "invalid args `address` for command `open_address`: command open_address missing required key address");
}

TEST(Decoders, NumbersKeepTheirRange)
{
    // The big number is 2^64 - 1, the largest a u64 can hold and about twice the largest i64. It
    // must decode as the first and be refused as the second, without wrapping to -1.
    auto command = command_with({ { "id", 12 }, { "negative", -1 }, { "big", 18446744073709551615ull }, { "half", 0.5 },
        { "text", "12" } });
    EXPECT_EQ(*arg<std::uint64_t>(command, "id"), 12u);
    EXPECT_EQ(*arg<std::uint64_t>(command, "big"), 18446744073709551615ull);
    // A number of the right kind but out of range is an "invalid value". A fraction or a text is
    // an "invalid type", even when the text, like "12", would read as a number.
    EXPECT_EQ(arg<std::uint64_t>(command, "negative").error().detail,
        "invalid args `negative` for command `open_address`: invalid value: integer `-1`, expected u64");
    EXPECT_EQ(arg<std::uint64_t>(command, "half").error().detail,
        "invalid args `half` for command `open_address`: invalid type: floating point `0.5`, expected u64");
    EXPECT_EQ(arg<std::uint64_t>(command, "text").error().detail,
        "invalid args `text` for command `open_address`: invalid type: string \"12\", expected u64");
    EXPECT_EQ(*arg<std::int64_t>(command, "negative"), -1);
    EXPECT_EQ(arg<std::int64_t>(command, "big").error().detail,
        "invalid args `big` for command `open_address`: invalid value: integer `18446744073709551615`, expected i64");
    // Whole numbers are accepted where a double is asked for, though 0.5 was refused as a whole
    // number.
    EXPECT_EQ(*arg<double>(command, "id"), 12.0);
}

TEST(Decoders, OptionalArgumentsMayBeAbsentOrNull)
{
    auto command = command_with({ { "back", nullptr }, { "flag", true }, { "wrong", "yes" }, { "list", { "a", "b" } },
        { "mixed", { "a", 1 } } });
    // The star takes off the outer Result, so what is compared is the optional inside. Null and
    // absent both give a successful, empty optional.
    EXPECT_EQ(*optional_arg<bool>(command, "back"), std::nullopt);
    EXPECT_EQ(*optional_arg<bool>(command, "absent"), std::nullopt);
    EXPECT_EQ(*optional_arg<bool>(command, "flag"), true);
    // Optional covers absence, not a wrong type: "yes" is an error and does not quietly become an
    // empty value.
    EXPECT_EQ(optional_arg<bool>(command, "wrong").error().detail,
        "invalid args `wrong` for command `open_address`: invalid type: string \"yes\", expected a boolean");
    EXPECT_EQ(*arg<std::vector<std::string>>(command, "list"), (std::vector<std::string> { "a", "b" }));
    // One bad element fails the whole list. The text names the list's key and the type of the
    // element, but not its position.
    EXPECT_EQ(arg<std::vector<std::string>>(command, "mixed").error().detail,
        "invalid args `mixed` for command `open_address`: invalid type: integer `1`, expected a string");
    // Asked for as plain JSON, a null is a value like any other, where a string decoder refuses
    // it.
    EXPECT_EQ(*arg<nlohmann::json>(command, "back"), nullptr);
}

TEST(Decoders, TypesOfTheCallersOwnUseTheSameTexts)
{
    auto command = command_with({ { "shown", { { "link", 3 } } } });
    // The caller's decoder returns just the reason. arg_with puts the key and the command in front
    // of it.
    auto decode = [](nlohmann::json const& value) -> tl::expected<int, std::string> {
        // contains comes first because reading a missing key through operator[] on a const JSON
        // value is undefined.
        if (!value.contains("link") || !value["link"].is_string())
            return tl::unexpected(std::string("the link is no text"));
        return 1;
    };
    EXPECT_EQ(arg_with<int>(command, "shown", decode).error().detail,
        "invalid args `shown` for command `open_address`: the link is no text");
    // The decoder would have said that the link is no text. Getting the other text shows that it
    // isn't run for a key that is absent.
    EXPECT_EQ(arg_with<int>(command, "other", decode).error().detail,
        "invalid args `other` for command `open_address`: command open_address missing required key other");
}

} // namespace
} // namespace quenderly::framework
