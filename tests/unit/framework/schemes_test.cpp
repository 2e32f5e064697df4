// Custom schemes: the built-in content at the app origin and the program's own schemes.

#include <thread>

#include "fixture.h"
#include "framework/context/content.h"
#include "framework/plugins.h"

namespace quenderly::framework {
namespace {

using testing::HeadlessApp;

// Only makes the request; sending it is left to the caller, which may change it first, as the body
// limit test does with the method.
SchemeRequest get(std::string url, std::string label = "main")
{
    return SchemeRequest { .method = "GET", .url = std::move(url), .headers = {}, .body = {}, .webview_label = std::move(label) };
}

TEST(AppOrigin, ServesTheBuiltInPagesWithTheirPolicy)
{
    HeadlessApp fixture;
    fixture.open("main", "quenderly://localhost/index.html");
    // The bare origin is answered with the same bytes as /index.html.
    auto page = fixture.driver().request(get("quenderly://localhost/"));
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body, *context::lookup("/index.html"));
    EXPECT_TRUE(page.headers.get("Content-Type")->starts_with("text/html"));
    auto policy = page.headers.get("Content-Security-Policy");
    ASSERT_TRUE(policy);
    // Page commands travel on the ipc scheme, so the page's policy has to let it connect there.
    EXPECT_NE(policy->find("connect-src 'self' ipc: ipc://localhost"), std::string_view::npos) << *policy;

    auto script = fixture.driver().request(get("quenderly://localhost/main.js"));
    EXPECT_EQ(script.status, 200);
    // The policy is sent with the page, not with the script the page loads.
    EXPECT_FALSE(script.headers.get("Content-Security-Policy"));
    // Unknown paths fall back to the start screen.
    EXPECT_EQ(fixture.driver().request(get("quenderly://localhost/no/such/page")).body, page.body);
}

TEST(ProgramSchemes, HandlersGetTheWholeRequestAndAnswerFromAnyThread)
{
    // Declared before the fixture, so that workers and seen outlive the handler that refers to
    // them.
    std::vector<std::thread> workers;
    SchemeRequest seen;
    HeadlessApp fixture([&](Builder& builder) {
        builder.register_scheme("quenderly-chat", [&](App const&, SchemeRequest request, SchemeResponder responder) {
            seen = request;
            // The worker takes its own copy of the responder, so it can answer after the handler
            // has returned and its parameter is gone.
            workers.emplace_back([responder] {
                SchemeResponse response { .status = 201, .reason = "Made", .headers = { { "X-Kind", "test" } }, .body = "done" };
                responder.respond(response);
                // A request is answered once: this second response is dropped, and the checks
                // below still find 201, "Made" and "done".
                responder.respond(SchemeResponse { .status = 500, .reason = {}, .headers = {}, .body = {} });
            });
        });
    });
    fixture.open("main", "https://web.team.quenderly.com/");
    auto response = fixture.driver().request(SchemeRequest {
        .method = "POST",
        .url = "quenderly-chat://localhost/api/chat/page?x=1",
        .headers = { { "Content-Type", "application/json" } },
        .body = "{\"a\":1}",
        .webview_label = "local-chat",
    });
    // Joined before the results are checked. Destroying a std::thread that is still joinable ends
    // the process, so an early return must not come before this loop.
    for (auto& worker : workers)
        worker.join();
    EXPECT_EQ(seen.method, "POST");
    EXPECT_EQ(seen.url, "quenderly-chat://localhost/api/chat/page?x=1");
    EXPECT_EQ(seen.body, "{\"a\":1}");
    EXPECT_EQ(seen.webview_label, "local-chat");
    // Header names are compared without regard to case: the request was sent with "Content-Type",
    // and the response's "X-Kind" is likewise found as "x-kind".
    EXPECT_EQ(seen.headers.get("content-type"), "application/json");
    EXPECT_EQ(response.status, 201);
    EXPECT_EQ(response.reason, "Made");
    EXPECT_EQ(response.body, "done");
    EXPECT_EQ(response.headers.get("x-kind"), "test");
}

// Admission is decided from the label before the body is read, and the size before the handler
// runs. The cases stop at different points: the first passes both, "main" is refused with 403 and
// its body is not asked for, and a body one byte past the limit is asked for but ends in 413.
TEST(ProgramSchemes, OnlyTheWebviewsAdmittedAreReadAndWithinTheLimit)
{
    std::vector<SchemeRequest> handled;
    HeadlessApp fixture([&](Builder& builder) {
        builder.register_scheme(
            "quenderly-chat",
            [&](App const&, SchemeRequest request, SchemeResponder responder) {
                handled.push_back(std::move(request));
                responder.respond(SchemeResponse { .status = 200, .reason = {}, .headers = {}, .body = {} });
            },
            [](std::string_view label) { return label == "local-chat"; });
    });
    struct Case {
        std::string name;
        std::string label;
        std::size_t size;
        // Whether the body is asked for at all, which is separate from whether the handler gets
        // it.
        bool reads;
        int status;
    };
    Case const cases[] = {
        { "admitted", "local-chat", 5, true, 200 },
        { "another webview", "main", 5, false, 403 },
        { "admitted, past the limit", "local-chat", scheme_body_limit + 1, true, 413 },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The list is shared by the cases through the handler, so it is emptied to count this
        // case's calls alone.
        handled.clear();
        testing::BodyProbe probe;
        auto request = get("quenderly-chat://localhost/api/chat/threads", c.label);
        request.method = "POST";
        // The body goes in apart from the request, so the probe can tell whether it was asked for
        // and with which limit.
        testing::request_with_probe(fixture.app(), "quenderly-chat", std::move(request), std::string(c.size, 'x'), probe);
        ASSERT_TRUE(probe.response.has_value());
        EXPECT_EQ(probe.response->status, c.status);
        EXPECT_TRUE(probe.response->body.empty());
        EXPECT_EQ(probe.asked, c.reads);
        // The limit is checked just where a read is expected, since without one there is no limit
        // to report.
        if (c.reads) {
            EXPECT_EQ(probe.limit, scheme_body_limit);
        }
        ASSERT_EQ(handled.size(), c.status == 200 ? 1U : 0U);
        if (!handled.empty()) {
            EXPECT_EQ(handled[0].body, "xxxxx");
        }
    }
}

// The handler lets its responder go without a word. Its end then answers with 500, so a forgotten
// answer does not leave the page waiting.
TEST(ProgramSchemes, AResponderDroppedUnansweredGives500)
{
    HeadlessApp fixture([](Builder& builder) {
        builder.register_scheme("quenderly-chat", [](App const&, SchemeRequest, SchemeResponder) { });
    });
    EXPECT_EQ(fixture.driver().request(get("quenderly-chat://localhost/agents/chat", "local-chat")).status, 500);
}

TEST(Opener, OpensOrSaysWhyNot)
{
    HeadlessApp fixture([](Builder& builder) { builder.opener(); });
    ASSERT_TRUE(opener::open_url(fixture.app(), "https://example.com/"));
    fixture.driver().set_opener_failure("no handler for https");
    auto failed = opener::open_url(fixture.app(), "https://example.org/");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().detail, "no handler for https");
    // The failed URL is not in the list, so opened_urls holds what was opened, not what was asked
    // for.
    EXPECT_EQ(fixture.driver().opened_urls(), std::vector<std::string> { "https://example.com/" });
}

TEST(Notifications, ActionsReachTheOneHandler)
{
    std::vector<std::string> actions;
    HeadlessApp fixture([](Builder& builder) { builder.notifications(); });
    ASSERT_TRUE(notifications::on_action(fixture.app(), [&](App const&, std::string const& action) { actions.push_back(action); }));
    ASSERT_TRUE(notifications::show(fixture.app(), { "Agent run", "started" }));
    fixture.driver().notification_action(notifications::tap_action);
    EXPECT_EQ(actions, std::vector<std::string> { "tap" });

    // Without builder.notifications() both calls return an error, so a program can call them and
    // look at the result.
    HeadlessApp without;
    EXPECT_FALSE(notifications::on_action(without.app(), [](App const&, std::string const&) { }));
    EXPECT_FALSE(notifications::show(without.app(), { "x", "y" }));
}

TEST(Cookies, ReadForAURLAndReplacedByNameDomainAndPath)
{
    HeadlessApp fixture;
    auto main = fixture.open("main", "https://web.team.quenderly.com/");
    auto webview = *main.webview();
    // The outcome comes through a callback that writes to a local variable, so pump has to run
    // before stored is read and before the lambda returns.
    auto store = [&](Cookie cookie) {
        bool stored = false;
        webview.set_cookie(std::move(cookie), [&](Result<void> done) { stored = done.has_value(); });
        testing::pump();
        EXPECT_TRUE(stored);
    };
    auto cookie = [](std::string name, std::string value, std::string domain, std::string path) {
        Cookie made;
        made.name = std::move(name);
        made.value = std::move(value);
        made.domain = std::move(domain);
        made.path = std::move(path);
        return made;
    };
    auto secure = cookie("session", "1", "web.team.quenderly.com", "/");
    secure.secure = true;
    store(secure);
    // Name, domain and path stay the same, so this store replaces the first cookie: the reads
    // below find session=2 once and no session=1.
    secure.value = "2";
    store(secure);
    // The leading dot lets the cookie go to hosts under the domain, such as
    // web.team.quenderly.com, and the path keeps it to /api and what lies below.
    store(cookie("wide", "w", ".quenderly.com", "/api"));
    store(cookie("other", "o", "example.com", "/"));
    auto expired = cookie("old", "x", "web.team.quenderly.com", "/");
    expired.expires = 1;
    // Storing an expired cookie still reports success; it just does not turn up in a later read.
    store(expired);

    auto read = [&](std::string const& url) {
        std::vector<std::string> names;
        webview.cookies_for(url, [&](Result<std::vector<Cookie>> cookies) {
            // ASSERT_TRUE returns from the function it stands in, which must return void. Here it
            // leaves the callback alone, and read goes on with an empty list.
            ASSERT_TRUE(cookies);
            for (auto const& cookie : *cookies)
                names.push_back(cookie.name + "=" + cookie.value);
        });
        testing::pump();
        return names;
    };
    EXPECT_EQ(read("https://web.team.quenderly.com/api/chat"), (std::vector<std::string> { "session=2", "wide=w" }));
    EXPECT_EQ(read("https://web.team.quenderly.com/agents"), (std::vector<std::string> { "session=2" }));
    // Secure cookies stay off plain HTTP.
    EXPECT_EQ(read("http://web.team.quenderly.com/apis"), (std::vector<std::string> {}));
}

} // namespace
} // namespace quenderly::framework
