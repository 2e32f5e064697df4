// The Vantrel's pages and endpoints: one call per request, answered from the database and the
// settings. Used by one thread only (the server's worker).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "server/backoff.h"
#include "server/computer_store.h"
#include "server/http.h"
#include "server/pages.h"
#include "server/server.h"
#include "server/session.h"
#include "server/store.h"
#include "server/websocket.h"

namespace quenderly::server {

enum class CheckResult { Match, Mismatch, NotRun };

// A password check, too slow for the thread that serves connections: the caller runs it
// elsewhere and hands the result to App::complete.
struct PasswordCheck {
    std::optional<std::string> stored_hash; // none: no such user, the check takes as long anyway
    std::string password;
    std::function<Response(CheckResult)> finish;

    // Argon2id; any thread.
    CheckResult run() const;
};

// An Upgrade answers only a request that asks for a WebSocket.
using Answer = std::variant<Response, PasswordCheck, Upgrade>;

class App {
public:
    App(Settings settings, Store store, std::string secret);

    Answer handle(Request const& request);
    // The answer to a request that handle() left to a password check. NotRun: the checks are
    // too many just now.
    Response complete(PasswordCheck const& check, CheckResult result);
    // The port the server listens on, once bound: computers prove themselves for an origin with it.
    void listening_on(std::uint16_t port);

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

    Answer route(Call& call);
    std::optional<SignedIn> signed_in(Call const& call);
    Result<std::string> start_session(User const& user, std::optional<std::string> device_key, std::int64_t now_ms);
    // A session past half its lifetime gets a new end: the Set-Cookie value, or none while it is young.
    Result<std::optional<std::string>> renew_session(SessionClaims claims, std::int64_t now_ms);
    // Refuses a request whose Origin header names another site: forms and scripts of other
    // sites must not act with the user's session.
    std::optional<Response> refuse_other_origin(Call const& call) const;

    Response dashboard(Call& call);
    Response asset(Call& call);
    Response chat_page(Call& call);

    Response login_page(Call& call);
    Answer login(Call& call);
    Response logout(Call& call);
    Response desktop_sign_in_page(Call& call);
    Response desktop_sign_in(Call& call);
    Response desktop_exchange(Call& call);

    Response device_authorization(Call& call);
    Response device_token(Call& call);
    Response device_decision(Call& call);

    // Linked computers (computers.cpp): the list, each computer's settings, removal and runs,
    // and the WebSocket on which a computer's service proves itself and serves.
    struct ComputerConnection;
    Response computers(Call& call);
    Answer computer_connect(Call& call);
    Response computer_action(Call& call, std::string_view rest);
    Response computer_settings(Call& call, LinkedComputer const& computer);
    Response remove_computer(LinkedComputer const& computer);
    Response start_run(Call& call, SignedIn const& who, LinkedComputer const& computer);
    Response computer_run(Call& call, LinkedComputer const& computer, std::string_view run_id);
    void computer_said(ComputerConnection& connection, WebSocket const& socket, std::string const& text);
    void check_proof(ComputerConnection& connection, WebSocket const& socket, nlohmann::json const& proof);
    void computer_reported(std::string const& computer_id, nlohmann::json const& message);
    void computer_gone(ComputerConnection const& connection, WebSocket const& socket);
    std::int64_t now_ms() const;

    Response server_error(Error const& error) const;
    // Headers every answer carries.
    static void finish_headers(Response& response);
    pages::Frame frame() const { return { m_settings.label, m_settings.public_host() }; }

    Settings m_settings;
    Store m_store;
    std::string m_secret;
    Backoff m_account_tries;
    Backoff m_client_tries;
    ComputerStore m_computer_store;
    std::vector<std::string> m_origins;                    // what a computer's proof may name
    std::unordered_map<std::string, WebSocket> m_online;   // computer id → its proven socket
};

// The value of the only pair named `name`: none when it is missing or given more than once.
std::optional<std::string_view> single(std::vector<std::pair<std::string, std::string>> const& pairs, std::string_view name);

} // namespace quenderly::server
