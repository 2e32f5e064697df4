// Signing in to the Vantrel: the reachability answer, the sign-in form and its session cookie,
// and the desktop app's browser sign-in driven by the shell's own sign-in pieces.
#include <atomic>
#include <functional>
#include <thread>

#include "device_key/device_key.h"
#include "platform/key_store.h"
#include "sign_in/sign_in.h"
#include "url/url.h"
#include "vantrel_fixture.h"

namespace quenderly::server::testing {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Pairs keep their order and may repeat a name, which a map could not do; the cases that send a
// field twice depend on that.
std::string form(Pairs const& pairs)
{
    return url::serialize_form(pairs);
}

// A device key of the shell's own making, in a folder of its own.
class TestDeviceKey {
public:
    TestDeviceKey()
        : m_folder(fresh_folder())
    {
        // The key is stored below m_folder, which is declared before m_key and so already exists
        // here. The destructor removes the folder along with the key files, so two of these
        // objects in one test hold different keys.
        auto key = device_key::DeviceKey::load_or_create(platform::KeyStore(m_folder / "keys"));
        if (!key)
            throw std::runtime_error("device key: " + key.error().detail);
        m_key = *key;
    }
    ~TestDeviceKey() { std::filesystem::remove_all(m_folder); }

    device_key::DeviceKey const& operator*() const { return *m_key; }
    device_key::DeviceKey const* operator->() const { return m_key.get(); }

private:
    std::filesystem::path m_folder;
    std::shared_ptr<device_key::DeviceKey const> m_key;
};

// One browser sign-in as the shell starts it: verifier, state, challenge and a loopback port.
struct Attempt {
    std::string verifier = sign_in::random_token(32);
    std::string state = sign_in::random_token(24);
    // Members are initialised in the order they are declared, so the verifier has to stand above
    // the challenge computed from it. The page is shown the challenge at the start; the verifier
    // is sent at the exchange, to prove that both came from the same place.
    std::string challenge = sign_in::challenge(verifier);
};

// The browser's part after the user pressed "Open the Quenderly app": the answer that sends it
// to the loopback listener, whose code it returns (the listener itself is not involved).
std::string press_open_the_app(Vantrel const& vantrel, std::string const& cookie, Attempt const& attempt, std::string port = "4711")
{
    auto answer = vantrel.post_form("/desktop/sign-in",
        form({ { "challenge", attempt.challenge }, { "state", attempt.state }, { "port", port } }), cookie);
    EXPECT_EQ(answer.status, 303);
    auto location = url::parse(answer.header("Location").value_or(""));
    // An ASSERT macro returns without a value and cannot be used in a function that gives back a
    // string, so a missing or unreadable address is thrown instead.
    if (!location)
        throw std::runtime_error("no callback location");
    EXPECT_EQ(location->scheme(), "http");
    EXPECT_EQ(location->serialized_host(), "127.0.0.1");
    EXPECT_EQ(location->port(), static_cast<std::uint16_t>(std::stoi(port)));
    EXPECT_EQ(location->serialize_path(), "/callback");
    auto query = url::parse_form(location->query().value_or(""));
    // The state must come back unchanged, because the listener is given the same state to wait
    // for.
    EXPECT_EQ(pair_value(query, "state"), attempt.state);
    // A missing code becomes an empty string, which shows up later, when the caller tries to
    // exchange it.
    return pair_value(query, "code").value_or("");
}

std::string exchange_form(std::string_view code, std::string_view verifier, std::optional<sign_in::Device> const& device = {})
{
    Pairs pairs { { "code", std::string(code) }, { "verifier", std::string(verifier) } };
    // The key and its signature travel together or not at all; the server refuses one without the
    // other. Without a device the form holds just the code and the verifier.
    if (device) {
        pairs.emplace_back("device_key", device->key);
        pairs.emplace_back("device_signature", device->signature);
    }
    return form(pairs);
}

// The start screen's form post: from the app's own origin, without cookies.
net::Response post_exchange(Vantrel const& vantrel, std::string body)
{
    // The app's own Origin tells this request from the one in probe(), which goes to the same path
    // with the server's origin and is turned away.
    return vantrel.send("POST", "/api/auth/desktop-exchange",
        { { "Content-Type", "application/x-www-form-urlencoded" }, { "Origin", "quenderly://localhost" } }, std::move(body));
}

// The probe's verdict, read by the shell's own judge.
sign_in::Availability probe(Vantrel const& vantrel)
{
    auto answer = vantrel.send("POST", "/api/auth/desktop-exchange", { { "Origin", vantrel.origin() } });
    bool given = false;
    return sign_in::probe_response(answer.status, [&]() -> Result<std::optional<std::string>> {
        // The judge reads the body in pieces until it gets an empty optional. std::exchange
        // returns the old value, so the first call sees false and hands over the whole body, and
        // later calls see true and report the end.
        if (std::exchange(given, true))
            return std::optional<std::string> {};
        return std::optional<std::string> { answer.body };
    });
}

class VantrelSignIn : public ::testing::Test {
protected:
    Vantrel vantrel;
};

// The answer of "/" depends on the session: strangers get a redirect without a body, and a
// signed-in user gets the dashboard. Many tests below use this, reading 302 from "/" as "no
// session" and 200 as "session accepted".
TEST_F(VantrelSignIn, RootAnswersReachableAndSendsStrangersToTheSignInPage)
{
    for (auto method : { "HEAD", "GET" }) {
        SCOPED_TRACE(method);
        auto answer = vantrel.send(method, "/");
        EXPECT_EQ(answer.status, 302);
        EXPECT_EQ(answer.header("Location"), "/login");
        EXPECT_TRUE(answer.body.empty());
    }
    auto cookie = vantrel.sign_in("alice", alice_password);
    auto dashboard = vantrel.get("/", cookie);
    EXPECT_EQ(dashboard.status, 200);
    EXPECT_NE(dashboard.body.find("<strong id=\"user\">alice</strong>"), std::string::npos);
    EXPECT_NE(dashboard.body.find(host), std::string::npos);
    auto head = vantrel.send("HEAD", "/", { { "Cookie", cookie } });
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
    // HEAD must announce the length that GET would send, although its own body is empty. The
    // comparison works because both requests use the same session and the page comes out at the
    // same size each time.
    EXPECT_EQ(head.header("Content-Length"), std::to_string(dashboard.body.size()));
}

TEST_F(VantrelSignIn, SessionCookieIsSecureHttpOnlyLaxAndSigned)
{
    auto answer = vantrel.post_form("/login", form({ { "name", "alice" }, { "password", alice_password } }));
    ASSERT_EQ(answer.status, 303);
    EXPECT_EQ(answer.header("Location"), "/");
    auto set_cookie = answer.header("Set-Cookie").value_or("");
    // "__Host-": browsers keep it to this host, so a sibling host cannot plant one.
    EXPECT_TRUE(set_cookie.starts_with("__Host-vantrel_session="));
    // Browsers refuse a "__Host-" cookie that has a Domain attribute, or that lacks Secure or
    // Path=/, so these attributes are conditions for the name to work at all.
    EXPECT_EQ(set_cookie.find("Domain="), std::string::npos);
    for (auto attribute : { "; Secure", "; HttpOnly", "; SameSite=Lax", "; Path=/" })
        EXPECT_NE(set_cookie.find(attribute), std::string::npos) << attribute;
    auto payload = session_payload(cookie_pair(set_cookie));
    ASSERT_TRUE(payload.is_object());
    EXPECT_FALSE(payload.contains("dk")) << "a password sign-in proves no device key";

    // The payload is readable but not writable: another user id under the same MAC fails.
    auto cookie = cookie_pair(set_cookie);
    // What follows the first "=" is the Base64url payload, a dot and the MAC. The forged cookie
    // below keeps everything from the dot onwards and replaces what comes before it.
    auto value = cookie.substr(cookie.find('=') + 1);
    // Just the number changes, so the forged payload is still well-formed JSON with the same
    // fields, and the MAC alone can give it away.
    payload["uid"] = payload["uid"].get<int>() + 1;
    auto forged = "__Host-vantrel_session=" + base64::encode_url(payload.dump()) + value.substr(value.find('.'));
    EXPECT_EQ(vantrel.get("/", forged).status, 302);
    EXPECT_EQ(vantrel.get("/", "__Host-vantrel_session=garbage").status, 302);
    // The real cookie still works after the failed attempts, so those were refused for their
    // content, and they did not end the session they were copied from.
    EXPECT_EQ(vantrel.get("/", cookie).status, 200);
    // A valid session under a name without the prefix, as a sibling host could set it, is not one.
    EXPECT_EQ(vantrel.get("/", "vantrel_session=" + std::string(value)).status, 302);
}

// The three cases must look alike from outside, with the same status and the same sentence, so the
// form does not tell a visitor which names exist.
TEST_F(VantrelSignIn, WrongPasswordsShowTheFormAgain)
{
    struct Case {
        char const* name;
        std::string body;
    };
    Case const cases[] = {
        { "wrong password", "name=alice&password=" + std::string("nope") },
        { "password of another user", form({ { "name", "alice" }, { "password", bob_password } }) },
        { "unknown user", form({ { "name", "mallory" }, { "password", alice_password } }) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = vantrel.post_form("/login", c.body);
        EXPECT_EQ(answer.status, 401);
        EXPECT_FALSE(answer.header("Set-Cookie"));
        EXPECT_NE(answer.body.find("Wrong name or password."), std::string::npos);
    }
}

// A wrong password gets the form again, since a person can correct it. A request that the form
// itself would not have sent gets a JSON error instead.
TEST_F(VantrelSignIn, MalformedSignInsAreClientErrorsInJson)
{
    struct Case {
        char const* name;
        net::Headers headers;
        std::string body;
        std::uint16_t status;
        char const* error;
    };
    auto const origin = vantrel.origin();
    auto const form_type = std::pair<std::string, std::string> { "Content-Type", "application/x-www-form-urlencoded" };
    // Each row has one thing wrong. The name sent twice is refused, not settled by taking the
    // first or the last. The other site's form carries the right name and password, so its Origin
    // is the sole reason for the 403.
    Case const cases[] = {
        { "no password", { form_type }, "name=alice", 400, "invalid_request" },
        { "name twice", { form_type }, form({ { "name", "alice" }, { "name", "bob" }, { "password", "x" } }), 400, "invalid_request" },
        { "JSON instead of a form", { { "Content-Type", "application/json" } }, R"({"name":"alice"})", 415, "unsupported_media_type" },
        { "another site's form", { form_type, { "Origin", "https://evil.example" } },
            form({ { "name", "alice" }, { "password", alice_password } }), 403, "cross_origin" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = vantrel.send("POST", "/login", c.headers, c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(answer.header("Content-Type"), "application/json");
        EXPECT_EQ(json_of(answer).value("error", ""), c.error);
        EXPECT_FALSE(answer.header("Set-Cookie"));
    }
}

TEST_F(VantrelSignIn, LoginPagesForTheBrowser)
{
    auto cookie = vantrel.sign_in("alice", alice_password);
    struct Case {
        char const* path;
        bool with_session;
        std::uint16_t status;
        std::optional<std::string> location;
    };
    // A session normally skips the form and goes straight to "next", or to "/" without one;
    // "again=1" shows the form all the same. The last three rows decode to "//evil.example/", a
    // full https address and "/\evil.example". Browsers read the first as another host, and they
    // treat the backslash in the third like a slash.
    Case const cases[] = {
        { "/login", false, 200, std::nullopt },
        { "/login", true, 302, "/" },
        { "/login?again=1", true, 200, std::nullopt },
        { "/login/sso", false, 200, std::nullopt },
        { "/login?next=%2Fdesktop%2Fsign-in", true, 302, "/desktop/sign-in" },
        // Never to another site, whatever "next" says.
        { "/login?next=%2F%2Fevil.example%2F", true, 302, "/" },
        { "/login?next=https%3A%2F%2Fevil.example%2F", true, 302, "/" },
        { "/login?next=%2F%5Cevil.example", true, 302, "/" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.path);
        auto answer = vantrel.get(c.path, c.with_session ? cookie : "");
        EXPECT_EQ(answer.status, c.status);
        // Both sides are optional, so a row with std::nullopt demands that the header is absent,
        // not merely empty.
        EXPECT_EQ(answer.header("Location"), c.location);
        if (c.status == 200) {
            EXPECT_NE(answer.body.find("action=\"/login\""), std::string::npos);
            // With no-referrer, browsers post the form with "Origin: null", which is refused.
            EXPECT_EQ(answer.header("Referrer-Policy"), "same-origin");
        }
    }

    // The form's "next" field comes from the browser and may differ from what the page was given,
    // so it has to be checked again when it is posted.
    auto after = vantrel.post_form("/login", form({ { "name", "bob" }, { "password", bob_password }, { "next", "//evil.example/x" } }));
    EXPECT_EQ(after.status, 303);
    EXPECT_EQ(after.header("Location"), "/");
}

// The kept cookie still has a valid MAC and has not expired. That it no longer works shows that
// the server also remembers which sessions have ended and does not go by the signature alone.
TEST_F(VantrelSignIn, SignOutEndsTheSessionEvenForAKeptCookie)
{
    auto cookie = vantrel.sign_in("alice", alice_password);
    // A second session of the same user, to show that signing out ends one session and not
    // everything the user has open.
    auto other = vantrel.sign_in("alice", alice_password);
    auto answer = vantrel.post_form("/logout", "", cookie);
    EXPECT_EQ(answer.status, 303);
    EXPECT_EQ(answer.header("Location"), "/login");
    // Max-Age=0 tells the browser to drop the cookie at once.
    EXPECT_NE(answer.header("Set-Cookie").value_or("").find("Max-Age=0"), std::string::npos);
    EXPECT_EQ(vantrel.get("/", cookie).status, 302);
    EXPECT_EQ(vantrel.get("/", other).status, 200) << "only the session that signed out ends";
}

TEST_F(VantrelSignIn, SessionsExpire)
{
    auto cookie = vantrel.sign_in("alice", alice_password);
    // The cookie is good after 29 days and dead after 29 + 2 = 31, so the limit lies between the
    // two. The request on day 29 must not extend the session past day 31 either.
    vantrel.advance(std::chrono::hours(24 * 29));
    EXPECT_EQ(vantrel.get("/", cookie).status, 200);
    vantrel.advance(std::chrono::hours(24 * 2));
    EXPECT_EQ(vantrel.get("/", cookie).status, 302);
}

TEST_F(VantrelSignIn, ProbeSaysDesktopSignInIsOffered)
{
    auto answer = vantrel.send("POST", "/api/auth/desktop-exchange", { { "Origin", vantrel.origin() } });
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(json_of(answer).value("error", ""), "desktop_app_only");
    // The 403 is a refusal, yet the shell reads it as good news: this answer comes from a server
    // that knows the exchange and wants it to be made by the app.
    EXPECT_EQ(probe(vantrel), sign_in::Availability::Supported);
}

TEST(VantrelSignInTurnedOff, ProbeAnswersUnauthorizedAndThePageIsGone)
{
    // With the feature off, the probe gets 401 and the plain word "Unauthorized" in place of the
    // JSON error, and the shell's judge takes that as not available.
    VantrelOptions off;
    off.desktop_sign_in = DesktopSignIn::Off;
    Vantrel vantrel(off);
    auto answer = vantrel.send("POST", "/api/auth/desktop-exchange", { { "Origin", vantrel.origin() } });
    EXPECT_EQ(answer.status, 401);
    EXPECT_EQ(answer.body, "Unauthorized");
    EXPECT_EQ(probe(vantrel), sign_in::Availability::Unavailable);

    auto cookie = vantrel.sign_in("alice", alice_password);
    Attempt attempt;
    // The request has a session and correct parameters, so the 404 can come from nothing but the
    // switch.
    auto page = vantrel.get("/desktop/sign-in?" + form({ { "challenge", attempt.challenge }, { "state", attempt.state }, { "port", "4711" } }), cookie);
    EXPECT_EQ(page.status, 404);
    EXPECT_EQ(json_of(page).value("error", ""), "desktop_sign_in_off");
}

// Here the shell's own listener, judge and device key meet the real server. The test plays the
// browser in between, and each step uses what the one before it returned: page, sign-in form, page
// again, button, callback, exchange.
TEST_F(VantrelSignIn, BrowserSignInRoundTripWithTheDeviceKey)
{
    TestDeviceKey device_key;
    Attempt attempt;
    auto listener = sign_in::Listener::open();
    ASSERT_TRUE(listener.has_value()) << listener.error().detail;
    auto port = std::to_string(listener->port());
    std::atomic<bool> cancelled { false };
    std::optional<std::string> delivered;
    // The thread works on the listener, the attempt, the flag and the result by reference. It is
    // declared after them, so it is destroyed first, and its destructor joins before they go away.
    std::jthread waiting([&] { delivered = sign_in::wait_for_code(*listener, attempt.state, cancelled); });

    // The browser opens the page before it has a session: off to the sign-in form and back.
    auto page_path = "/desktop/sign-in?" + form({ { "challenge", attempt.challenge }, { "state", attempt.state }, { "port", port } });
    auto first = vantrel.get(page_path);
    ASSERT_EQ(first.status, 302);
    auto login = first.header("Location").value_or("");
    // The prefix is checked before it is cut off: "/login?" has 7 characters, so substr(7) below
    // leaves the bare query.
    ASSERT_TRUE(login.starts_with("/login?"));
    auto next = pair_value(url::parse_form(login.substr(7)), "next");
    // The page's address has a query of its own, packed as one value into the query of the sign-in
    // page. It must come out of that second encoding unchanged, or the challenge, state or port
    // would be lost on the way.
    ASSERT_EQ(next, page_path);
    auto signed_in = vantrel.post_form("/login", form({ { "name", "alice" }, { "password", alice_password }, { "next", std::string(*next) } }));
    ASSERT_EQ(signed_in.status, 303);
    EXPECT_EQ(signed_in.header("Location"), page_path);
    auto browser_cookie = cookie_pair(signed_in.header("Set-Cookie").value_or(""));

    auto page = vantrel.get(page_path, browser_cookie);
    ASSERT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("Open the Quenderly app"), std::string::npos);
    // The port is a wildcard because the listener gets a different one for each sign-in.
    EXPECT_NE(page.header("Content-Security-Policy").value_or("").find("http://127.0.0.1:*"), std::string::npos)
        << "the button's redirect to the loopback listener must be allowed";

    // The button, then the browser follows the redirect to the shell's listener.
    auto code = press_open_the_app(vantrel, browser_cookie, attempt, port);
    // This is a real request to the shell's listener, and it is what lets the waiting thread
    // finish. The state has to be the one the thread was given.
    auto callback = vantrel.client().send({ "GET", fmt::format("http://127.0.0.1:{}/callback?{}", port, form({ { "code", code }, { "state", attempt.state } })) });
    ASSERT_TRUE(callback.has_value()) << callback.error().detail;
    EXPECT_EQ(callback->status, 200);
    // The thread writes the delivered code, so the test may read it only after the join.
    waiting.join();
    ASSERT_EQ(delivered, code);

    // The start screen's exchange, signed with the device key.
    auto device = sign_in::Device::sign(*device_key, code);
    ASSERT_TRUE(device.has_value());
    auto exchanged = post_exchange(vantrel, exchange_form(code, attempt.verifier, device));
    ASSERT_EQ(exchanged.status, 303) << exchanged.body;
    EXPECT_EQ(exchanged.header("Location"), "/");
    auto app_cookie = cookie_pair(exchanged.header("Set-Cookie").value_or(""));
    // The session remembers which device key was proven. It is the app's cookie that carries it;
    // the browser's session from the password sign-in stays separate.
    EXPECT_EQ(session_payload(app_cookie).value("dk", ""), device_key->public_key());

    auto dashboard = vantrel.get("/", app_cookie);
    EXPECT_EQ(dashboard.status, 200);
    EXPECT_NE(dashboard.body.find("alice"), std::string::npos);
    EXPECT_NE(dashboard.body.find("id=\"desktop-session\""), std::string::npos);
}

TEST_F(VantrelSignIn, ExchangeWithoutADeviceMakesASessionWithoutKey)
{
    auto cookie = vantrel.sign_in("bob", bob_password);
    Attempt attempt;
    auto code = press_open_the_app(vantrel, cookie, attempt);
    auto exchanged = post_exchange(vantrel, exchange_form(code, attempt.verifier));
    ASSERT_EQ(exchanged.status, 303) << exchanged.body;
    auto app_cookie = cookie_pair(exchanged.header("Set-Cookie").value_or(""));
    // Leaving the device out is allowed, but the session must then not claim a key. Compare the
    // browser's own cookie, which lacks "dk" for the same reason.
    EXPECT_FALSE(session_payload(app_cookie).contains("dk"));
    auto dashboard = vantrel.get("/", app_cookie);
    EXPECT_NE(dashboard.body.find("<strong id=\"user\">bob</strong>"), std::string::npos);
}

TEST_F(VantrelSignIn, CodesWorkOnceAndOnlyWithTheirVerifier)
{
    auto cookie = vantrel.sign_in("alice", alice_password);
    Attempt attempt;
    auto code = press_open_the_app(vantrel, cookie, attempt);

    // The verifier of another attempt has the right form but does not fit the challenge. It
    // therefore gets past the checks on form and fails as "invalid_grant", not as
    // "invalid_request".
    Attempt other;
    auto wrong = post_exchange(vantrel, exchange_form(code, other.verifier));
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(json_of(wrong).value("error", ""), "invalid_grant");
    EXPECT_FALSE(wrong.header("Set-Cookie"));

    // A wrong guess spends the code: the right verifier comes too late.
    auto late = post_exchange(vantrel, exchange_form(code, attempt.verifier));
    EXPECT_EQ(late.status, 400);
    EXPECT_EQ(json_of(late).value("error", ""), "invalid_grant");

    // The session is untouched by the failed exchange, so pressing the button again gives a new
    // code that works with its own verifier.
    Attempt second;
    auto fresh = press_open_the_app(vantrel, cookie, second);
    EXPECT_NE(fresh, code);
    EXPECT_EQ(post_exchange(vantrel, exchange_form(fresh, second.verifier)).status, 303);
    // The very same request that succeeded a moment ago: a code is spent by success as well as by
    // a wrong guess.
    auto replayed = post_exchange(vantrel, exchange_form(fresh, second.verifier));
    EXPECT_EQ(replayed.status, 400);
    EXPECT_EQ(json_of(replayed).value("error", ""), "invalid_grant");
    EXPECT_FALSE(replayed.header("Set-Cookie"));
}

TEST_F(VantrelSignIn, CodesExpire)
{
    auto cookie = vantrel.sign_in("alice", alice_password);
    Attempt attempt;
    auto code = press_open_the_app(vantrel, cookie, attempt);
    // Exactly five minutes is already too late. The verifier is the right one, so age is the one
    // thing wrong with the exchange.
    vantrel.advance(std::chrono::minutes(5));
    auto late = post_exchange(vantrel, exchange_form(code, attempt.verifier));
    EXPECT_EQ(late.status, 400);
    EXPECT_EQ(json_of(late).value("error", ""), "invalid_grant");
}

TEST_F(VantrelSignIn, DeviceSignaturesMustMatchKeyCodeAndPurpose)
{
    TestDeviceKey mine;
    TestDeviceKey theirs;
    auto cookie = vantrel.sign_in("alice", alice_password);
    struct Case {
        char const* name;
        // A function and not a ready value, because the signature has to cover a code that exists
        // only once the button has been pressed inside the loop.
        std::function<sign_in::Device(std::string const& code)> device;
    };
    // The first three signatures are real ones, each wrong in one respect: the key that made it,
    // the purpose it was made for, or the code it covers. The last is valid Base64, so it gets as
    // far as the signature check and fails there.
    Case const cases[] = {
        { "signed by another key",
            [&](std::string const& code) { return sign_in::Device { mine->public_key(), theirs->sign(device_key::Purpose::DesktopExchange, code).value() }; } },
        { "signed for the computer link",
            [&](std::string const& code) { return sign_in::Device { mine->public_key(), mine->sign(device_key::Purpose::ComputerLink, code).value() }; } },
        { "signed another code",
            [&](std::string const& code) { return sign_in::Device { mine->public_key(), mine->sign(device_key::Purpose::DesktopExchange, code + "x").value() }; } },
        { "signature not DER",
            [&](std::string const&) { return sign_in::Device { mine->public_key(), base64::encode("not a signature") }; } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row presses the button for a code of its own, so no row depends on whether an
        // earlier refusal spent one.
        Attempt attempt;
        auto code = press_open_the_app(vantrel, cookie, attempt);
        auto answer = post_exchange(vantrel, exchange_form(code, attempt.verifier, c.device(code)));
        EXPECT_EQ(answer.status, 400);
        EXPECT_EQ(json_of(answer).value("error", ""), "invalid_device_signature");
        EXPECT_FALSE(answer.header("Set-Cookie"));
    }
}

TEST_F(VantrelSignIn, MalformedExchangesAreRefusedWithoutSpendingTheCode)
{
    auto cookie = vantrel.sign_in("alice", alice_password);
    Attempt attempt;
    // All the rows share this one code, and the exchange at the end uses it too. A row that spent
    // it would make that last step fail.
    auto code = press_open_the_app(vantrel, cookie, attempt);
    TestDeviceKey key;
    // The signature is genuine, so a row that includes it can fail only for what its name says.
    auto signature = key->sign(device_key::Purpose::DesktopExchange, code).value();

    struct Case {
        char const* name;
        std::string content_type;
        std::string body;
        std::uint16_t status;
        char const* error;
    };
    std::string const form_type = "application/x-www-form-urlencoded";
    // Each row breaks one rule of form, and the rows with the true code matter most: they are
    // refused before the code is looked up for use. Missing, repeated or misshapen fields give
    // 400, a body of the wrong type 415.
    Case const cases[] = {
        { "no verifier", form_type, form({ { "code", code } }), 400, "invalid_request" },
        { "code twice", form_type, form({ { "code", code }, { "code", code }, { "verifier", attempt.verifier } }), 400, "invalid_request" },
        { "code with a dot", form_type, form({ { "code", code + "." }, { "verifier", attempt.verifier } }), 400, "invalid_request" },
        { "code too short", form_type, form({ { "code", "abc" }, { "verifier", attempt.verifier } }), 400, "invalid_request" },
        { "verifier too short", form_type, form({ { "code", code }, { "verifier", "short" } }), 400, "invalid_request" },
        { "key without signature", form_type, form({ { "code", code }, { "verifier", attempt.verifier }, { "device_key", key->public_key() } }), 400, "invalid_request" },
        { "signature without key", form_type, form({ { "code", code }, { "verifier", attempt.verifier }, { "device_signature", signature } }), 400, "invalid_request" },
        { "key not Base64", form_type, form({ { "code", code }, { "verifier", attempt.verifier }, { "device_key", "%%%" }, { "device_signature", signature } }), 400, "invalid_request" },
        { "key of another curve", form_type,
            form({ { "code", code }, { "verifier", attempt.verifier },
                // An Ed25519 SubjectPublicKeyInfo.
                { "device_key", "MCowBQYDK2VwAyEAGb9ECWmEzf6FQbrBZ9w7lshQhqowtrbLDFw4rXAxZuE=" }, { "device_signature", signature } }),
            400, "invalid_request" },
        { "JSON body", "application/json", R"({"code":"x"})", 415, "unsupported_media_type" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = vantrel.send("POST", "/api/auth/desktop-exchange", { { "Content-Type", c.content_type } }, c.body);
        EXPECT_EQ(answer.status, c.status);
        EXPECT_EQ(json_of(answer).value("error", ""), c.error);
    }
    // The same code, verifier and signature in a well-formed request still work, after everything
    // above has been refused.
    auto good = post_exchange(vantrel, exchange_form(code, attempt.verifier, sign_in::Device { key->public_key(), signature }));
    EXPECT_EQ(good.status, 303) << good.body;
}

TEST_F(VantrelSignIn, DesktopSignInPageChecksItsParameters)
{
    // The session is needed so that the answers come from the parameter checks; without one, the
    // page would send the visitor to the sign-in form first.
    auto cookie = vantrel.sign_in("alice", alice_password);
    Attempt attempt;
    struct Case {
        char const* name;
        Pairs query;
    };
    // The padded challenge takes 42 characters of the real one and adds "=". The ports 0 and 65536
    // lie just outside what a listener can have, and "80a" must not pass as 80. With the port sent
    // twice, each value would do by itself, but there is no telling which is meant.
    Case const cases[] = {
        { "no challenge", { { "state", attempt.state }, { "port", "4711" } } },
        { "challenge too short", { { "challenge", "abc" }, { "state", attempt.state }, { "port", "4711" } } },
        { "challenge with padding", { { "challenge", attempt.challenge.substr(0, 42) + "=" }, { "state", attempt.state }, { "port", "4711" } } },
        { "empty state", { { "challenge", attempt.challenge }, { "state", "" }, { "port", "4711" } } },
        { "state with a line break", { { "challenge", attempt.challenge }, { "state", "a\r\nb" }, { "port", "4711" } } },
        { "port zero", { { "challenge", attempt.challenge }, { "state", attempt.state }, { "port", "0" } } },
        { "port too large", { { "challenge", attempt.challenge }, { "state", attempt.state }, { "port", "65536" } } },
        { "port not a number", { { "challenge", attempt.challenge }, { "state", attempt.state }, { "port", "80a" } } },
        { "port twice", { { "challenge", attempt.challenge }, { "state", attempt.state }, { "port", "1" }, { "port", "2" } } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto page = vantrel.get("/desktop/sign-in?" + form(c.query), cookie);
        EXPECT_EQ(page.status, 400);
        EXPECT_EQ(json_of(page).value("error", ""), "invalid_request");
        // The button posts the same fields again and they may have been changed since the page was
        // shown, so both ways in have to check them.
        auto pressed = vantrel.post_form("/desktop/sign-in", form(c.query), cookie);
        EXPECT_EQ(pressed.status, 400);
        // No Location means that no code was made and sent anywhere.
        EXPECT_FALSE(pressed.header("Location"));
    }
}

TEST_F(VantrelSignIn, OnlyTheVantrelsOwnPageMakesCodes)
{
    auto cookie = vantrel.sign_in("alice", alice_password);
    Attempt attempt;
    auto body = form({ { "challenge", attempt.challenge }, { "state", attempt.state }, { "port", "4711" } });
    // The other site's request carries alice's valid cookie and correct fields. Nothing but the
    // Origin shows that the button was not pressed on the server's own page.
    auto forged = vantrel.send("POST", "/desktop/sign-in",
        { { "Content-Type", "application/x-www-form-urlencoded" }, { "Origin", "https://evil.example" }, { "Cookie", cookie } }, body);
    EXPECT_EQ(forged.status, 403);
    EXPECT_FALSE(forged.header("Location"));

    auto anonymous = vantrel.post_form("/desktop/sign-in", body);
    EXPECT_EQ(anonymous.status, 303);
    // Without a session the button's request is sent to sign in first. It gets a redirect to this
    // server, not to the loopback listener, so no code is made for a stranger.
    EXPECT_TRUE(anonymous.header("Location").value_or("").starts_with("/login?next="));
}

TEST(VantrelRestart, SessionsOutliveTheServer)
{
    auto folder = fresh_folder();
    std::string cookie;
    {
        // The block ends the first server before the second one opens the same folder; the folder
        // and the cookie are all that passes from one to the other.
        Vantrel first(VantrelOptions { DesktopSignIn::On, folder });
        cookie = first.sign_in("alice", alice_password);
    }
    {
        Vantrel second(VantrelOptions { DesktopSignIn::On, folder });
        // For this to be 200, the second server has to accept a MAC made by the first and still
        // know the session, so what it needs for both must have been kept in the folder.
        EXPECT_EQ(second.get("/", cookie).status, 200);
    }
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace quenderly::server::testing
