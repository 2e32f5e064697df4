// Signing in: the browser's sign-in form, sign-out, and the desktop app's browser sign-in with
// its one-time codes and the exchange that turns a code into a session.
#include <algorithm>
#include <array>
#include <charconv>

#include "device_key/purpose.h"
#include "server/app.h"
#include "server/crypto.h"
#include "server/pages.h"
#include "url/url.h"

namespace quenderly::server {

namespace {

// 300,000 ms, in the unit of call.now_ms, to which desktop_sign_in adds it.
constexpr std::int64_t code_lifetime_ms = 5LL * 60 * 1000;

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Accepts the bare type or one followed by ";", so "application/x-www-form-urlencoded;
// charset=utf-8" passes, while a longer type that merely begins the same way does not.
bool is_form(Request const& request)
{
    auto type = request.header("Content-Type");
    return type && (*type == "application/x-www-form-urlencoded" || type->starts_with("application/x-www-form-urlencoded;"));
}

Response not_a_form()
{
    return json_error(415, "unsupported_media_type", "Send this as a form (application/x-www-form-urlencoded).");
}

bool only_of(std::string_view text, bool (*allowed)(char))
{
    return std::ranges::all_of(text, allowed);
}

bool base64url_char(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// The characters a PKCE verifier may hold: unreserved URL characters.
bool verifier_char(char c)
{
    return base64url_char(c) || c == '.' || c == '~';
}

// Bytes from 0x80 up fail whether char is signed (they are negative) or unsigned (they are above
// 0x7f). Control characters fail too, which keeps line breaks out of the headers these texts end
// up in.
bool printable_ascii(char c)
{
    return c >= 0x20 && c < 0x7f;
}

// Where a sign-in may send the browser afterwards: a path on this site, never another site
// ("//host" and "/\host" are other sites to a browser).
std::string safe_next(std::optional<std::string_view> next)
{
    // The printable check also matters for the slash tests: browsers drop tabs and line breaks
    // from an address, so "/", a tab and "/host" would turn into "//host". "/computers?x=1" is
    // kept as it is; a missing or refused value becomes "/".
    if (!next || !next->starts_with('/') || next->starts_with("//") || next->starts_with("/\\") || next->size() > 2048
        || !only_of(*next, printable_ascii))
        return "/";
    return std::string(*next);
}

std::string form(Pairs const& pairs)
{
    return url::serialize_form(pairs);
}

// The three values the app puts in the address when it opens the browser. They are carried through
// the sign-in form and back, so that a user who has to sign in first returns to the same request.
struct DesktopParameters {
    std::string challenge;
    std::string state;
    std::string port;

    // The page's own address, used as "next" on the way through the login page. It has to pass
    // safe_next: a state of 512 characters that each escape to three bytes makes 1536, and with
    // the path, challenge and port the whole is 1624 bytes, under the limit of 2048.
    std::string sign_in_path() const
    {
        return "/desktop/sign-in?" + form({ { "challenge", challenge }, { "state", state }, { "port", port } });
    }
};

// The parameters of the desktop sign-in page, from its query or from its form.
Result<DesktopParameters> desktop_parameters(Pairs const& pairs)
{
    auto challenge = single(pairs, "challenge");
    auto state = single(pairs, "state");
    auto port = single(pairs, "port");
    if (!challenge || !state || !port)
        return fail(ErrorCode::Invalid, "Give \"challenge\", \"state\" and \"port\" once each.");
    // A SHA-256 digest is 32 bytes, which come to 43 Base64url characters without padding.
    if (challenge->size() != 43 || !only_of(*challenge, base64url_char))
        return fail(ErrorCode::Invalid, "The challenge must be a PKCE S256 challenge: 43 characters of Base64url.");
    if (state->empty() || state->size() > 512 || !only_of(*state, printable_ascii))
        return fail(ErrorCode::Invalid, "The state must be 1 to 512 printable ASCII characters.");
    unsigned number = 0;
    auto [end, error] = std::from_chars(port->data(), port->data() + port->size(), number);
    // The text itself goes into the redirect address later, so it must be digits and nothing else:
    // "80a" stops before the end, "0" and "08080" start with a zero, and "70000" is above the
    // range. The empty test comes first because front() needs a character.
    if (port->empty() || port->front() == '0' || error != std::errc {} || end != port->data() + port->size() || number > 65535)
        return fail(ErrorCode::Invalid, "The port must be a number from 1 to 65535.");
    return DesktopParameters { std::string(*challenge), std::string(*state), std::string(*port) };
}

// form_action widens where the page's form may lead. Browsers may apply the policy to the redirect
// that answers a form as well, so a page whose form ends on another address has to name it here.
Response html(std::uint16_t status, std::string body, std::string_view form_action = "'self'")
{
    return Response { status,
        { { "Content-Type", "text/html; charset=utf-8" },
            { "Content-Security-Policy",
                "default-src 'self'; form-action " + std::string(form_action) + "; frame-ancestors 'none'; base-uri 'none'" },
            // Not no-referrer: browsers then send "Origin: null" with the form, which the origin check refuses.
            { "Referrer-Policy", "same-origin" } },
        std::move(body) };
}

} // namespace

Response App::login_page(Call& call)
{
    auto next = safe_next(single(call.query, "next"));
    // again=1 asks for the form even with a session, to sign in as someone else.
    bool again = single(call.query, "again") == "1";
    // A missing "again" compares unequal to "1", so a signed-in browser normally goes straight on
    // to next.
    if (!again && signed_in(call))
        return redirect(302, next);
    return html(200, pages::login(frame(), next, {}, {}));
}

// Either answers at once or returns a PasswordCheck, whose finish builds the answer once the
// outcome is known. Both try counters are charged before the check is handed over, and finish
// settles them: refunded when no check ran, left standing on a mismatch, and on a match cleared
// for the account and refunded for the client.
Answer App::login(Call& call)
{
    if (auto refused = refuse_other_origin(call))
        return *refused;
    if (!is_form(call.request))
        return not_a_form();
    auto fields = url::parse_form(call.request.body);
    auto name = single(fields, "name");
    auto password = single(fields, "password");
    if (!name || !password)
        return json_error(400, "invalid_request", "Give \"name\" and \"password\" once each.");
    auto next = safe_next(single(fields, "next"));
    auto const& client = call.request.client;

    // Refused before any hashing, so that waiting guesses cost the server nothing.
    auto wait_ms = std::max(m_account_tries.wait_ms(*name, call.now_ms), m_client_tries.wait_ms(client, call.now_ms));
    if (wait_ms > 0) {
        // Rounded up: a wait of 1 ms reads as 1 second and 1500 ms as 2. Rounding down would send
        // the client back while it still has to wait.
        auto seconds = std::to_string((wait_ms + 999) / 1000);
        auto answer = html(429, pages::login(frame(), next, *name, "Too many tries. Wait " + seconds + " seconds, then try again."));
        answer.headers.emplace_back("Retry-After", seconds);
        return answer;
    }

    // Two layers: the Result fails on a database error, while an empty optional inside it means
    // that no user has this name.
    auto user = m_store.user_by_name(*name);
    if (!user)
        return server_error(user.error());
    // Charged now, so that tries running side by side cannot slip past the back-off together.
    m_account_tries.charge(*name, call.now_ms);
    m_client_tries.charge(client, call.now_ms);
    PasswordCheck check;
    // An unknown name leaves stored_hash unset and still goes through the check, and its mismatch
    // gets the same words as a wrong password. The hash is copied here, before finish moves the
    // user away.
    if (*user)
        check.stored_hash = (*user)->password_hash;
    check.password = std::string(*password);
    // finish may run after this function has returned, so it owns copies of what it needs instead
    // of views into fields or call. It does hold a plain pointer to the App, which must outlive
    // the check. now_ms stays the time of the request, not of the check's end.
    check.finish = [this, user = std::move(*user), name = std::string(*name), client, next, now_ms = call.now_ms](CheckResult result) -> Response {
        switch (result) {
        // No password was compared, so the try costs neither the account nor the client anything.
        case CheckResult::NotRun: {
            m_account_tries.refund(name);
            m_client_tries.refund(client);
            auto answer = html(503, pages::login(frame(), next, name, "The Vantrel is busy. Try again in a moment."));
            answer.headers.emplace_back("Retry-After", "1");
            return answer;
        }
        case CheckResult::Mismatch:
            return html(401, pages::login(frame(), next, name, "Wrong name or password."));
        case CheckResult::Match:
            break;
        }
        // The account starts afresh, but the client gets back just this one charge: signing in to
        // one account doesn't wipe the tries the same client made on others.
        m_account_tries.clear(name);
        m_client_tries.refund(client);
        // Needs a user: this relies on Match being reported only for a check that was given a
        // stored hash.
        auto cookie = start_session(*user, std::nullopt, now_ms);
        if (!cookie)
            return server_error(cookie.error());
        // 303 makes the browser fetch next with GET, so reloading that page doesn't send the
        // password again.
        auto answer = redirect(303, next);
        answer.headers.emplace_back("Set-Cookie", *cookie);
        return answer;
    };
    return check;
}

// Ends the session on both sides, the database row and the browser's cookie. Without a session it
// still clears the cookie and redirects. When the row can't be removed, the error is returned with
// the cookie untouched, so the browser isn't told that it is signed out.
Response App::logout(Call& call)
{
    if (auto refused = refuse_other_origin(call))
        return *refused;
    if (auto who = signed_in(call)) {
        if (auto removed = m_store.remove_session(who->claims.id); !removed)
            return server_error(removed.error());
    }
    auto answer = redirect(303, "/login");
    answer.headers.emplace_back("Set-Cookie", clear_session_cookie());
    return answer;
}

// First step of the desktop flow: checks the app's parameters, sends a browser without a session
// through the login page and back, then shows a page that asks for confirmation. No code is made
// until that form is posted to desktop_sign_in.
Response App::desktop_sign_in_page(Call& call)
{
    if (m_settings.desktop_sign_in == DesktopSignIn::Off)
        return json_error(404, "desktop_sign_in_off", "Desktop sign-in is turned off on this Vantrel.");
    auto parameters = desktop_parameters(call.query);
    if (!parameters)
        return json_error(400, "invalid_request", parameters.error().detail);
    auto back_here = parameters->sign_in_path();
    auto who = signed_in(call);
    if (!who)
        return redirect(302, "/login?" + form({ { "next", back_here } }));
    // Without again=1 the login page would see the present session and redirect straight back
    // here.
    auto switch_user = "/login?" + form({ { "again", "1" }, { "next", back_here } });
    // The form's answer redirects to the app's own port on the loopback address, so form-action
    // has to allow that host with any port.
    return html(200,
        pages::desktop_sign_in(frame(), who->user.name,
            { parameters->challenge, parameters->state, parameters->port }, switch_user),
        "'self' http://127.0.0.1:*");
}

// Second step: the posted form makes a one-time code tied to the user and the app's challenge, and
// the redirect hands it to the app on this machine.
Response App::desktop_sign_in(Call& call)
{
    if (m_settings.desktop_sign_in == DesktopSignIn::Off)
        return json_error(404, "desktop_sign_in_off", "Desktop sign-in is turned off on this Vantrel.");
    if (auto refused = refuse_other_origin(call))
        return *refused;
    if (!is_form(call.request))
        return not_a_form();
    // Checked anew, since a posted form need not carry the values the page was given.
    auto parameters = desktop_parameters(url::parse_form(call.request.body));
    if (!parameters)
        return json_error(400, "invalid_request", parameters.error().detail);
    // The session may have ended while the page was open; the user then signs in and comes back to
    // the confirmation page.
    auto who = signed_in(call);
    if (!who)
        return redirect(303, "/login?" + form({ { "next", parameters->sign_in_path() } }));

    // Only the code's digest is stored: the database alone never signs anyone in.
    auto code = crypto::random_token(32);
    SignInCode record { who->user.id, parameters->challenge, call.now_ms + code_lifetime_ms };
    if (auto stored = m_store.add_sign_in_code(crypto::sha256_hex(code), record, call.now_ms); !stored)
        return server_error(stored.error());
    // The host is fixed and the port is known to be digits, so the code goes to the browser's own
    // machine. The state is returned unchanged, for the app to match the answer to its request.
    return redirect(303, "http://127.0.0.1:" + parameters->port + "/callback?" + form({ { "code", code }, { "state", parameters->state } }));
}

// Last step: the app trades the code for a session cookie. The code and the verifier behind its
// challenge stand in for a password, so no earlier session is needed. Checks of form and length
// come before the code is taken, so a malformed request doesn't use it up; a failure after that
// point costs the code.
Response App::desktop_exchange(Call& call)
{
    // The app's probe: a bare post says whether this endpoint is for the desktop app.
    if (call.request.body.empty())
        return json_error(403, "desktop_app_only", "This address is for the Quenderly app's sign-in.");
    if (!is_form(call.request))
        return not_a_form();
    auto fields = url::parse_form(call.request.body);
    auto code = single(fields, "code");
    auto verifier = single(fields, "verifier");
    if (!code || !verifier)
        return json_error(400, "invalid_request", "Give \"code\" and \"verifier\" once each.");
    if (code->size() < 16 || code->size() > 128 || !only_of(*code, base64url_char))
        return json_error(400, "invalid_request", "The code must be 16 to 128 characters of A-Z, a-z, 0-9, \"-\" and \"_\".");
    if (verifier->size() < 43 || verifier->size() > 128 || !only_of(*verifier, verifier_char))
        return json_error(400, "invalid_request", "The verifier must be a PKCE verifier of 43 to 128 characters.");

    // single() gives nothing for a repeated field just as for a missing one. Without the counts, a
    // request with both device fields given twice would pass as one without a device key.
    auto count = [&](std::string_view name) { return std::ranges::count_if(fields, [&](auto const& f) { return f.first == name; }); };
    auto device_key = single(fields, "device_key");
    auto device_signature = single(fields, "device_signature");
    if (count("device_key") > 1 || count("device_signature") > 1 || device_key.has_value() != device_signature.has_value())
        return json_error(400, "invalid_request", "Give \"device_key\" and \"device_signature\" together, once each, or neither.");
    if (device_key) {
        if (auto checked = crypto::check_device_key(*device_key); !checked)
            return json_error(400, "invalid_request", "The device key isn't a Base64 P-256 public key.");
    }

    // Taking the code spends it: a second try with the same code fails, right or wrong.
    auto taken = m_store.take_sign_in_code(crypto::sha256_hex(*code));
    if (!taken)
        return server_error(taken.error());
    if (!*taken)
        return json_error(400, "invalid_grant", "This sign-in code is unknown or was used already.");
    // The code is already expired at the very millisecond of expires_at.
    if ((*taken)->expires_at <= call.now_ms)
        return json_error(400, "invalid_grant", "This sign-in code has expired. Sign in from the app again.");
    // The challenge came with the browser's request and the verifier comes from the app, so a
    // match shows that both belong to the same sign-in.
    if (!crypto::equal_in_constant_time(crypto::pkce_challenge(*verifier), (*taken)->challenge))
        return json_error(400, "invalid_grant", "The verifier doesn't match this sign-in's challenge.");
    // The signature covers a prefix for this purpose followed by the code, so one made for another
    // purpose or another code doesn't verify.
    if (device_key) {
        auto message = std::string(device_key::prefix(device_key::Purpose::DesktopExchange)) + std::string(*code);
        if (auto verified = crypto::verify_device_signature(*device_key, message, *device_signature); !verified)
            return json_error(400, "invalid_device_signature", "The device signature doesn't match this code and key.");
    }

    // The stored code holds just the user's id, so the account is read afresh and may be gone by
    // now.
    auto user = m_store.user_by_id((*taken)->user_id);
    if (!user)
        return server_error(user.error());
    if (!*user)
        return json_error(400, "invalid_grant", "The account of this sign-in no longer exists.");
    // A proven device key is passed on to the session; without one the session is made with none.
    auto cookie = start_session(**user, device_key ? std::optional<std::string>(*device_key) : std::nullopt, call.now_ms);
    if (!cookie)
        return server_error(cookie.error());
    auto answer = redirect(303, "/");
    answer.headers.emplace_back("Set-Cookie", *cookie);
    return answer;
}

} // namespace quenderly::server
