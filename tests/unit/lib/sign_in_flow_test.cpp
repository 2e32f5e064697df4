/*
 * Plays both sides of the browser sign-in, with the test driver standing for the page and plain
 * HTTP requests standing for the browser. An attempt needs the start screen in its sign-in step
 * first; then the page begins, the opened address yields the port and state, a callback to that
 * port hands over the code, and the page takes the exchange. The asked-for selection and the page
 * now loaded together decide whether a begin or a probe is accepted. Ports are collected as
 * attempts begin, so that teardown can check that their listeners have gone. The later tests ask a
 * server whether it offers desktop sign-in and check how its replies are judged.
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../device_key/test_support.h"
#include "device_key/purpose.h"
#include "lib/sign_in_flow.h"
#include "server/server.h"
#include "sign_in/sign_in.h"
#include "sign_in/state.h"
#include "start_support.h"

namespace quenderly::testing {
namespace {

using Json = nlohmann::json;

constexpr char globex[] = "https://web.globex.quenderly.space/";
constexpr char good_code[] = "GoodCode-0123456789_abcdef";

// Builds the start screen's address for one step by form-encoding a single pair, so the origin
// root is percent-encoded. With the key "sign-in" and acme, the query is
// "sign-in=https%3A%2F%2Fweb.acme.quenderly.space%2F".
std::string step_page(std::string_view key, std::string const& origin_root)
{
    std::pair<std::string, std::string> const pair[] = { { std::string(key), origin_root } };
    return std::string(start_page) + "?" + url::serialize_form(pair);
}

// Counts both a missing answer and an empty one as closed, so a connection that ends without a
// single byte passes too. An HTTP refusal such as 400 has text and does not count, since a
// listener is still there to send it.
bool is_closed(std::optional<std::string> const& answer)
{
    return !answer || answer->empty();
}

// The browser sign-in page as the system browser got it.
struct BrowserPage {
    url::URL url;
    // Keeps the pairs in the order of the address, because one test checks the positions as well
    // as the names.
    std::vector<std::pair<std::string, std::string>> query;
    std::string challenge;
    std::string state;
    // Stays 0 when the address has no port parameter.
    std::uint16_t port { 0 };
};

class SignInFlow : public StartTest {
protected:
    void SetUp() override
    {
        // The device key lives in the user's data folder: keep this run's key in a folder of its own.
        static TemporaryFolder data_home;
        ::setenv("XDG_DATA_HOME", data_home.path().c_str(), 1);
        // Comes after the variable is set, so that whatever the base class starts already sees the
        // new folder. The folder is static and therefore shared by the tests of one process; it
        // goes only when the process ends.
        StartTest::SetUp();
    }

    void TearDown() override
    {
        // Has to come before the ports are tried: a test may end with its attempt still waiting,
        // and that listener would answer the requests below.
        lib::cancel_sign_in(app());
        // A connection made as the flag goes up may still be served by the ending thread; the
        // next one finds the port closed, once the thread has let go of the application.
        for (auto port : m_ports) {
            (void)browser_get(port, "/favicon.ico");
            EXPECT_TRUE(is_closed(browser_get(port, "/favicon.ico")));
        }
        // Comes last because cancelling needs the application, and a listener's thread may hold on
        // to it until its port is closed.
        StartTest::TearDown();
    }

    // The start screen in its sign-in step for the Vantrel, as show_sign_in leaves it.
    void show_sign_in_step(std::string const& origin_root)
    {
        // Showing the step sets the selection and asks for a navigation, but the driver loads
        // nothing by itself. Reporting the newest navigation as finished puts the main window on
        // the sign-in page, which begin_sign_in needs besides the selection.
        lib::show_sign_in(app(), parsed(origin_root), lib::Mode::SignIn);
        driver().finish_load("main", navigations().back());
    }

    // begin_sign_in as the page calls it, and the page the browser was given.
    BrowserPage begin(std::string const& address)
    {
        // Counted before the call, so that a second attempt in the same test waits for its own
        // address and does not read the one opened for the first.
        auto opened_before = driver().opened_urls().size();
        auto answer = driver().invoke("main", "begin_sign_in", { { "address", address } });
        EXPECT_TRUE(answer.has_value()) << answer.error();
        // Null: the browser opened.
        EXPECT_EQ(answer.value_or(Json("no answer")), nullptr);
        // The checks here are EXPECT and not ASSERT, because a fatal assertion can only be used in
        // a function that returns void.
        EXPECT_TRUE(pump_until([&] { return driver().opened_urls().size() > opened_before; }));
        auto url = parsed(driver().opened_urls().back());
        BrowserPage page { url, url::parse_form(url.query().value_or("")), {}, {}, 0 };
        // Picks the values by name, so this helper does not depend on the order of the parameters.
        // Names it doesn't know stay in the query for the test to see.
        for (auto const& [name, value] : page.query) {
            if (name == "challenge")
                page.challenge = value;
            else if (name == "state")
                page.state = value;
            else if (name == "port")
                page.port = static_cast<std::uint16_t>(std::stoul(value));
        }
        // Remembered for TearDown, which expects each of these ports to be closed after
        // cancelling.
        m_ports.push_back(page.port);
        return page;
    }

    // Takes the state apart from the page, so that a test can send one attempt's state to another
    // attempt's port. The code is the same in each callback.
    std::optional<std::string> callback(BrowserPage const& page, std::string const& state)
    {
        return browser_get(page.port, fmt::format("/callback?code={}&state={}", good_code, state));
    }

private:
    std::vector<std::uint16_t> m_ports;
};

TEST_F(SignInFlow, OnlyTheSignInStepOfTheSameVantrelIsSelected)
{
    struct Case {
        char const* name;
        std::optional<lib::Selection> selection;
        std::string page;
        std::string address;
        std::string answer;  // the origin root, or the refusal
    };
    auto const signing_in = [](char const* origin) {
        return lib::Selection { lib::Selection::Kind::SigningIn, parsed(origin) };
    };
    Case const cases[] = {
        { "the sign-in step", signing_in(acme), step_page("sign-in", acme), "acme.quenderly.space", acme },
        { "nothing selected", std::nullopt, step_page("sign-in", acme), "acme.quenderly.space", not_open },
        { "opening, not signing in", lib::Selection { lib::Selection::Kind::Opening, parsed(acme) },
            step_page("sign-in", acme), "acme.quenderly.space", not_open },
        { "another Vantrel selected", signing_in(globex), step_page("sign-in", acme), "acme.quenderly.space", not_open },
        { "the chooser with the address", signing_in(acme), step_page("open", acme), "acme.quenderly.space", not_open },
        { "the step of another Vantrel", signing_in(acme), step_page("sign-in", globex), "acme.quenderly.space",
            not_open },
        { "not a page of the app", signing_in(acme), std::string(acme) + "?sign-in=https%3A%2F%2Fweb.acme.quenderly.space%2F",
            "acme.quenderly.space", not_open },
        { "an address that is refused", signing_in(acme), step_page("sign-in", acme), "nope",
            "Enter the whole address, like your-company.quenderly.space." },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // The page first: a dashboard that finishes loading clears the selection.
        driver().finish_load("main", c.page);
        asked_for().set(c.selection);
        auto selected = lib::selected_sign_in(app(), main_webview(), c.address);
        // Folds both outcomes into one string: the origin root when the sign-in is selected,
        // otherwise the text of the refusal. A refusal where an origin is expected thus shows up
        // as a plain mismatch.
        EXPECT_EQ(selected ? selected->serialize() : selected.error().detail, c.answer);
    }
}

TEST_F(SignInFlow, ShowSignInSendsTheMainWindowToTheStartScreen)
{
    // Minimized first, so that the last check can tell whether showing the sign-in restored the
    // window.
    ASSERT_TRUE(app().window("main")->minimize().has_value());

    // A selection for another Vantrel is put in place so that its removal can be seen: the chooser
    // must leave nothing selected, while the sign-in step below sets a selection of its own.
    asked_for().set(lib::Selection { lib::Selection::Kind::Opening, parsed(globex) });
    lib::show_sign_in(app(), parsed(acme), lib::Mode::Chooser);
    EXPECT_EQ(navigations().back(), std::string(start_page) + "?open=https%3A%2F%2Fweb.acme.quenderly.space%2F");
    EXPECT_FALSE(asked_for().selection().has_value());

    lib::show_sign_in(app(), parsed(acme), lib::Mode::SignIn);
    EXPECT_EQ(navigations().back(), std::string(start_page) + "?sign-in=https%3A%2F%2Fweb.acme.quenderly.space%2F");
    auto selection = asked_for().selection();
    ASSERT_TRUE(selection.has_value());
    EXPECT_EQ(selection->kind, lib::Selection::Kind::SigningIn);
    EXPECT_EQ(selection->origin_root.serialize(), acme);

    EXPECT_TRUE(driver().window("main").minimized) << "the window is not brought forward";
}

// Only a selection of kind Opening for the same Vantrel leads straight to the sign-in step. In the
// other cases the chooser is shown with the address, and the selection is cleared even if it was a
// sign-in for this very Vantrel.
TEST_F(SignInFlow, SignInStartsByItselfOnlyRightAfterOpeningThatVantrel)
{
    struct Case {
        char const* name;
        std::optional<lib::Selection> selection;
        bool sign_in_step;
    };
    Case const cases[] = {
        { "just opened this Vantrel", lib::Selection { lib::Selection::Kind::Opening, parsed(acme) }, true },
        { "just opened another Vantrel", lib::Selection { lib::Selection::Kind::Opening, parsed(globex) }, false },
        { "already signing in", lib::Selection { lib::Selection::Kind::SigningIn, parsed(acme) }, false },
        { "nothing asked for", std::nullopt, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Set anew for each case, because sign_in_needed itself changes or clears the selection.
        asked_for().set(c.selection);
        lib::sign_in_needed(app(), parsed(acme));
        EXPECT_EQ(navigations().back(), step_page(c.sign_in_step ? "sign-in" : "open", acme));
        auto selection = asked_for().selection();
        EXPECT_EQ(selection.has_value(), c.sign_in_step);
        if (selection) {
            EXPECT_EQ(selection->kind, lib::Selection::Kind::SigningIn);
        }
    }
}

TEST_F(SignInFlow, TheBrowserHandsTheCodeBackToTheStartScreen)
{
    show_sign_in_step(acme);
    // Minimized here so that the hand-over, and not the start of the attempt, is seen to bring the
    // window back.
    ASSERT_TRUE(app().window("main")->minimize().has_value());
    auto page = begin("acme.quenderly.space");

    // Works on a copy: the query is taken off to compare the bare address, while the page's own
    // URL stays whole.
    auto without_query = page.url;
    without_query.set_query(std::nullopt);
    EXPECT_EQ(without_query.serialize(), "https://web.acme.quenderly.space/desktop/sign-in");
    // Fatal, because the next lines index the three pairs. The exact count also shows that nothing
    // more, such as the verifier, travels in the address.
    ASSERT_EQ(page.query.size(), 3u);
    EXPECT_EQ(page.query[0].first, "challenge");
    EXPECT_EQ(page.query[1].first, "state");
    EXPECT_EQ(page.query[2].first, "port");
    EXPECT_EQ(page.challenge.size(), 43u);
    EXPECT_EQ(page.state.size(), 32u);

    // The browser is not back yet: nothing to take, and the attempt goes on.
    EXPECT_EQ(driver().invoke("main", "take_exchange"), Json(nullptr));

    auto answer = callback(page, page.state);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(answer->starts_with("HTTP/1.1 200 OK\r\n")) << *answer;

    // The browser's answer and the window's navigation are separate events, so the test waits for
    // the second and does not expect it to be there once the first has arrived.
    ASSERT_TRUE(pump_until([&] { return navigations().back() == std::string(start_page) + "?exchange"; }));
    EXPECT_FALSE(driver().window("main").minimized);
    EXPECT_TRUE(driver().window("main").focused);

    auto exchange = driver().invoke("main", "take_exchange");
    ASSERT_TRUE(exchange.has_value()) << exchange.error();
    // Null is a valid answer when there is nothing to take, so the type is checked before the
    // members are read.
    ASSERT_TRUE(exchange->is_object()) << exchange->dump();
    EXPECT_EQ((*exchange)["action"], "https://web.acme.quenderly.space/api/auth/desktop-exchange");
    EXPECT_EQ((*exchange)["code"], good_code);
    auto verifier = (*exchange)["verifier"].get<std::string>();
    EXPECT_EQ(verifier.size(), 43u);
    // Ties the exchange to this attempt: the challenge computed from the verifier handed out now
    // must equal the one the browser was given at the start.
    EXPECT_EQ(sign_in::challenge(verifier), page.challenge);
    ASSERT_TRUE(exchange->contains("device")) << exchange->dump();
    auto key = (*exchange)["device"]["key"].get<std::string>();
    auto signature = (*exchange)["device"]["signature"].get<std::string>();
    EXPECT_EQ(key.size(), 124u);
    // The signed text is the prefix for this purpose followed directly by the code, with nothing
    // added between them here. A signature made over the code alone, or with another prefix, would
    // not verify.
    auto signed_text = std::string(device_key::prefix(device_key::Purpose::DesktopExchange)) + good_code;
    EXPECT_TRUE(testing_support::verifies(key, signed_text, signature));

    // An exchange can be taken once; after that the page gets null, as it did before the browser
    // came back.
    EXPECT_EQ(driver().invoke("main", "take_exchange"), Json(nullptr));
    // The listener served its one good callback and is gone.
    EXPECT_TRUE(is_closed(callback(page, page.state)));
}

TEST_F(SignInFlow, ASecondBeginReplacesTheFirstAttempt)
{
    show_sign_in_step(acme);
    auto first = begin("acme.quenderly.space");
    auto second = begin("acme.quenderly.space");
    // Each attempt has a port and a state of its own, which the checks below rely on to tell the
    // two apart.
    EXPECT_NE(first.port, second.port);
    EXPECT_NE(first.state, second.state);

    (void)browser_get(first.port, "/favicon.ico");
    // The request just before may still be served by the ending thread of the first listener; this
    // one must find the port closed, even though it carries the state that was right for it.
    EXPECT_TRUE(is_closed(callback(first, first.state)));

    // Sends the first attempt's state to the second listener. That is refused with 400 but does
    // not use up the attempt: the callback after it, with the right state, still gets 200.
    auto stale = callback(second, first.state);
    ASSERT_TRUE(stale.has_value());
    EXPECT_TRUE(stale->starts_with("HTTP/1.1 400 Bad Request\r\n")) << *stale;
    auto good = callback(second, second.state);
    ASSERT_TRUE(good.has_value());
    EXPECT_TRUE(good->starts_with("HTTP/1.1 200 OK\r\n")) << *good;
    ASSERT_TRUE(pump_until([&] { return navigations().back() == std::string(start_page) + "?exchange"; }));
    EXPECT_TRUE(driver().invoke("main", "take_exchange")->is_object());
}

TEST_F(SignInFlow, CancelClosesThePortAndEndsTheAttempt)
{
    show_sign_in_step(acme);
    auto page = begin("acme.quenderly.space");

    // Cancels through the page's command, whereas TearDown calls the library function directly.
    EXPECT_EQ(driver().invoke("main", "cancel_sign_in"), Json(nullptr));
    EXPECT_FALSE(asked_for().selection().has_value());
    (void)browser_get(page.port, "/favicon.ico");
    EXPECT_TRUE(is_closed(callback(page, page.state)));
    // After a cancel there is simply nothing to take: the answer is null and not an error.
    EXPECT_EQ(driver().invoke("main", "take_exchange"), Json(nullptr));
    // Cancelling leaves the start screen's step; signing in again needs it shown again.
    auto again = driver().invoke("main", "begin_sign_in", { { "address", "acme.quenderly.space" } });
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), not_open);
}

// Calls handed_over directly with a flag that no attempt owns, first with no attempt running and
// then during one. Neither call may leave an exchange to take, and the running attempt must not be
// disturbed.
TEST_F(SignInFlow, AHandOverForAnotherAttemptIsDropped)
{
    auto& sign_in = app().state<sign_in::SignIn>();
    auto exchange = sign_in::Exchange { "https://web.acme.quenderly.space/api/auth/desktop-exchange", good_code,
        std::string(43, 'v'), std::nullopt };
    // Created here, so it can never be the same object as the flag of the attempt begun further
    // down.
    auto const stranger = std::make_shared<std::atomic<bool>>(false);

    sign_in.handed_over(app(), stranger, exchange);
    EXPECT_FALSE(sign_in.take_exchange().has_value()) << "no attempt at all";

    show_sign_in_step(acme);
    auto page = begin("acme.quenderly.space");
    // Counted after begin, so that any navigation caused by the dropped hand-over would show.
    auto navigations_before = navigations().size();
    sign_in.handed_over(app(), stranger, exchange);
    EXPECT_FALSE(sign_in.take_exchange().has_value()) << "the attempt has another flag";
    EXPECT_EQ(navigations().size(), navigations_before);

    // The attempt itself is untouched and still completes.
    auto good = callback(page, page.state);
    ASSERT_TRUE(good.has_value());
    EXPECT_TRUE(good->starts_with("HTTP/1.1 200 OK\r\n")) << *good;
    std::optional<sign_in::Exchange> taken;
    // Taking removes the exchange, so the first one found is kept in a variable outside the
    // condition. The check for an empty variable stops a further poll from overwriting it with
    // nothing.
    ASSERT_TRUE(pump_until([&] {
        if (!taken)
            taken = sign_in.take_exchange();
        return taken.has_value();
    }));
    EXPECT_EQ(taken->code, good_code);
}

TEST_F(SignInFlow, ABrowserThatCannotBeOpenedIsToldToThePageAndLoggedWithoutTheAttemptsState)
{
    show_sign_in_step(acme);
    driver().set_opener_failure("no browser here");
    // Has to exist before the call that fails, or the line it logs would not be captured.
    StandardError standard_error;
    auto answer = driver().invoke("main", "begin_sign_in", { { "address", "acme.quenderly.space" } });
    ASSERT_TRUE(answer.has_value()) << answer.error();
    // The command itself succeeds and reports the failure inside an object, so a page can tell it
    // from null, which means that the browser opened, and from a refusal of the command.
    EXPECT_EQ(*answer, (Json { { "browserError", "Can't open the browser: no browser here" } }));
    // The logged address ends at its path: the query, which carries the challenge, the state and
    // the port, is left out.
    EXPECT_EQ(standard_error.next_line(),
        "quenderly-shell: could not open https://web.acme.quenderly.space/desktop/sign-in in the browser: no browser here");

    // The start screen stays in its step, so opening the browser again is a new attempt that works.
    driver().set_opener_failure(std::nullopt);
    auto page = begin("acme.quenderly.space");
    auto good = callback(page, page.state);
    ASSERT_TRUE(good.has_value());
    EXPECT_TRUE(good->starts_with("HTTP/1.1 200 OK\r\n")) << *good;
}

// The probe as the start screen's sign-in step runs it, against a stand-in on 127.0.0.1.
class Probe : public SignInFlow {
protected:
    // Turns the probe's callback into a return value by way of a promise. It shows the sign-in
    // step first, since the probe refuses any other page.
    sign_in::Availability probe(std::string const& origin_root, std::string const& address,
        lib::ProbeOptions const& options = to_loopback())
    {
        show_sign_in_step(origin_root);
        std::promise<Result<sign_in::Availability>> promise;
        auto future = promise.get_future();
        lib::probe_sign_in(app(), main_webview(), address,
            [&promise](Result<sign_in::Availability> availability) { promise.set_value(std::move(availability)); }, options);
        // This thread waits without running the application's loop, so the answer has to come
        // during the call or from another thread. A timeout here only records a failure; get()
        // then goes on waiting, which keeps the promise alive for the callback that refers to it.
        EXPECT_EQ(future.wait_for(guard), std::future_status::ready);
        auto availability = future.get();
        EXPECT_TRUE(availability.has_value()) << availability.error().detail;
        // An error ends up as Unverified here, but the check above has already failed the test, so
        // it cannot pass for an expected Unverified.
        return availability.value_or(sign_in::Availability::Unverified);
    }
};

// Supported needs status 403 together with the error "desktop_app_only", and Unavailable needs 401
// with exactly "Unauthorized" as its body. Everything else in the table, even the right body under
// 404, counts as Unverified.
TEST_F(Probe, TellsWhetherTheVantrelOffersDesktopSignIn)
{
    using net::testing::reply;
    struct Case {
        char const* name;
        std::string answer;
        sign_in::Availability availability;
    };
    // Has the error that would mean Supported, so only the 9000 characters of padding can account
    // for the different result.
    Json const long_body { { "error", "desktop_app_only" }, { "padding", std::string(9000, 'x') } };
    Case const cases[] = {
        { "403 desktop_app_only", reply("403 Forbidden", {}, R"({"error":"desktop_app_only"})"),
            sign_in::Availability::Supported },
        { "401 Unauthorized", reply("401 Unauthorized", {}, "Unauthorized"), sign_in::Availability::Unavailable },
        { "401 with a line end", reply("401 Unauthorized", {}, "Unauthorized\n"), sign_in::Availability::Unverified },
        { "403 another error", reply("403 Forbidden", {}, R"({"error":"forbidden"})"), sign_in::Availability::Unverified },
        { "403 past the body limit", reply("403 Forbidden", {}, long_body.dump()), sign_in::Availability::Unverified },
        { "404", reply("404 Not Found", {}, R"({"error":"desktop_app_only"})"), sign_in::Availability::Unverified },
        { "a redirect", reply("302 Found", { { "Location", "/login" } }, ""), sign_in::Availability::Unverified },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Vantrel vantrel(c.answer);
        EXPECT_EQ(probe(vantrel.origin_root(), vantrel.address()), c.availability);

        auto requests = vantrel.requests();
        ASSERT_EQ(requests.size(), 1u);
        auto const& head = requests[0].head;
        EXPECT_TRUE(head.starts_with("POST /api/auth/desktop-exchange HTTP/1.1\r\n")) << head;
        auto origin = vantrel.origin_root().substr(0, vantrel.origin_root().size() - 1);
        EXPECT_NE(head.find("\r\nOrigin: " + origin + "\r\n"), std::string::npos) << head;
        EXPECT_NE(head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << head;
        EXPECT_EQ(head.find("Cookie"), std::string::npos) << head;
        EXPECT_TRUE(requests[0].body.empty());
    }
}

TEST_F(Probe, NoAnswerIsUnverified)
{
    Vantrel silent("");
    EXPECT_EQ(probe(silent.origin_root(), silent.address(), to_loopback(300ms)), sign_in::Availability::Unverified);

    // Nothing listens on this port, so this covers a failed connection, whereas the case above
    // covers a missing reply.
    auto address = fmt::format("{}:{}", net::testing::dashboard_host, net::testing::unused_port());
    EXPECT_EQ(probe("https://" + address + "/", address), sign_in::Availability::Unverified);
}

// Runs the same probe against the real server, which ties the replies assumed in the table above
// to what the server sends with desktop sign-in on and off.
TEST_F(Probe, AgainstTheVantrelServer)
{
    auto const& pki = net::testing::test_pki();
    TemporaryFolder folder;
    // The stream is a temporary, so the file is written out and closed by the end of the
    // statement, before the server reads it.
    std::ofstream(folder.path() / "server.pem") << pki.server.certificate_pem;
    std::ofstream(folder.path() / "server-key.pem") << pki.server.key_pem;
    for (auto mode : { server::DesktopSignIn::On, server::DesktopSignIn::Off }) {
        server::Settings settings;
        // Port 0 lets the system pick a free port; the address is therefore built from the port
        // the started server reports.
        settings.port = 0;
        settings.data_dir = folder.path() / (mode == server::DesktopSignIn::On ? "on" : "off");
        settings.certificate_file = folder.path() / "server.pem";
        settings.key_file = folder.path() / "server-key.pem";
        settings.desktop_sign_in = mode;
        auto started = server::Server::start(settings);
        ASSERT_TRUE(started.has_value()) << started.error().detail;
        auto address = fmt::format("{}:{}", settings.public_host(), (*started)->port());
        // The server belongs to this pass of the loop, so it is still running while the probe
        // waits for its answer.
        EXPECT_EQ(probe("https://" + address + "/", address),
            mode == server::DesktopSignIn::On ? sign_in::Availability::Supported : sign_in::Availability::Unavailable);
    }
}

TEST_F(Probe, RefusesAStartScreenThatIsNotInItsSignInStep)
{
    // The selection is right for this address and only the page's step is wrong, so the refusal
    // must come from the page.
    driver().finish_load("main", step_page("open", acme));
    asked_for().set(lib::Selection { lib::Selection::Kind::SigningIn, parsed(acme) });
    std::promise<Result<sign_in::Availability>> promise;
    lib::probe_sign_in(app(), main_webview(), "acme.quenderly.space",
        [&promise](Result<sign_in::Availability> availability) { promise.set_value(std::move(availability)); });
    // The refusal arrives through the same callback as a result would, so a caller has one place
    // to handle both.
    auto availability = promise.get_future().get();
    ASSERT_FALSE(availability.has_value());
    EXPECT_EQ(availability.error().detail, not_open);
}

} // namespace
} // namespace quenderly::testing
