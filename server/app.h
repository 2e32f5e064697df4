// The Vantrel's pages and endpoints: one call per request, answered from the database and the
// settings. Used by one thread only (the server's worker).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"
#include "server/pages.h"
#include "server/server.h"
#include "server/session.h"
#include "server/store.h"

namespace quenderly::server {

class App {
public:
    App(Settings settings, Store store, std::string secret);

    Response handle(Request const& request);

private:
    // What every handler gets: the request taken apart, the time, and who is signed in.
    struct Call {
        Request const& request;
        std::string_view path;
        std::vector<std::pair<std::string, std::string>> query;
        std::int64_t now_ms = 0;
    };
    struct SignedIn {
        User user;
        SessionClaims claims;
    };

    Response route(Call& call);
    std::optional<SignedIn> signed_in(Call const& call);
    Result<std::string> start_session(User const& user, std::optional<std::string> device_key, std::int64_t now_ms);
    // A session past half its lifetime gets a new end: the Set-Cookie value, or none while it is young.
    Result<std::optional<std::string>> renew_session(SessionClaims claims, std::int64_t now_ms);
    // Refuses a request whose Origin header names another site: forms and scripts of other
    // sites must not act with the user's session.
    std::optional<Response> refuse_other_origin(Call const& call) const;

    Response dashboard(Call& call);
    Response asset(Call& call);
    Response computers(Call& call);
    Response chat_page(Call& call);

    Response login_page(Call& call);
    Response login(Call& call);
    Response logout(Call& call);
    Response desktop_sign_in_page(Call& call);
    Response desktop_sign_in(Call& call);
    Response desktop_exchange(Call& call);

    Response device_authorization(Call& call);
    Response device_token(Call& call);
    Response device_decision(Call& call);

    Response server_error(Error const& error) const;
    pages::Frame frame() const { return { m_settings.label, m_settings.public_host() }; }

    Settings m_settings;
    Store m_store;
    std::string m_secret;
};

// The value of the only pair named `name`: none when it is missing or given more than once.
std::optional<std::string_view> single(std::vector<std::pair<std::string, std::string>> const& pairs, std::string_view name);

} // namespace quenderly::server
