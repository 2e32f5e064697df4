// Linking a computer: the device authorisation that the desktop app asks for, its polls, and
// the dashboard user's approval.
#include <nlohmann/json.hpp>

#include "server/app.h"
#include "server/crypto.h"

namespace quenderly::server {

namespace {

// The wait between polls that a new request starts with. Each poll that comes too early adds the
// step below to the request's own interval.
constexpr std::int64_t default_interval_seconds = 5;
constexpr std::int64_t slow_down_step_seconds = 5;
constexpr std::int64_t request_lifetime_seconds = 600;

using nlohmann::json;

std::optional<json> json_object(std::string const& body)
{
    // With exceptions turned off, bad JSON gives a discarded value, which is not an object. Syntax
    // errors, arrays and bare values thus all end as nullopt.
    auto value = json::parse(body, nullptr, false);
    if (!value.is_object())
        return std::nullopt;
    return value;
}

// Missing, not text and too long all look the same to the caller. Empty text passes, so callers
// that need content check for it. The limit counts UTF-8 bytes, not characters.
std::optional<std::string> text_member(json const& object, char const* name, std::size_t max_size)
{
    auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    auto text = it->get<std::string>();
    if (text.size() > max_size)
        return std::nullopt;
    return text;
}

// User codes a person can read out: eight letters without vowels (no words) and without ones
// that look alike, grouped in fours.
std::string make_user_code()
{
    // 20 letters in 8 places give 25.6 billion codes.
    static constexpr std::string_view letters = "BCDFGHJKLMNPQRSTVWXZ";
    auto random = crypto::random_bytes(8);
    std::string code;
    for (std::size_t i = 0; i < random.size(); ++i) {
        if (i == 4)
            code += '-';
        // 256 is not a multiple of 20: drop the few values that would favour some letters.
        auto byte = static_cast<unsigned char>(random[i]);
        // 240 is 12 times 20, so each letter gets exactly 12 byte values; with all 256, the first
        // 16 letters would get 13. A byte of 47 gives 47 % 20 = 7, the letter K.
        while (byte >= 240)
            byte = static_cast<unsigned char>(crypto::random_bytes(1)[0]);
        code += letters[byte % letters.size()];
    }
    return code;
}

Response error(std::string_view code, std::string_view message)
{
    return json_error(400, code, message);
}

} // namespace

// Starts a link. The app keeps the device code and polls device_token with it, while a signed-in
// user gives the user code to device_decision. The whole body is checked before anything is
// stored.
Response App::device_authorization(Call& call)
{
    // Anyone may ask, so the asking is capped: in all, and per client.
    auto live = m_store.live_device_requests(call.request.client, call.now_ms);
    if (!live)
        return server_error(live.error());
    auto const& limits = m_settings.limits;
    // The counts don't include this request, so reaching a limit is enough to refuse: with a limit
    // of 5 and 5 live, the sixth is turned away.
    if (live->all >= limits.device_requests || live->of_client >= limits.device_requests_per_client)
        return json_error(429, "too_many_requests", "Too many computers are waiting to be linked. Try again in a few minutes.");

    auto body = json_object(call.request.body);
    if (!body)
        return error("invalid_request", "The body must be a JSON object.");
    if (body->contains("client_name") && !(*body)["client_name"].is_string())
        return error("invalid_request", "\"client_name\" must be text.");
    auto computer = body->find("computer_request");
    if (computer == body->end() || !computer->is_object())
        return error("invalid_request", "\"computer_request\" must be an object.");

    auto public_key = text_member(*computer, "public_key", 1024);
    // The Base64 of an uncompressed P-256 key is 124 characters, so the size limit leaves ample
    // room.
    if (!public_key || !crypto::check_device_key(*public_key))
        return error("invalid_request", "\"computer_request.public_key\" must be a Base64 P-256 public key.");
    auto name = text_member(*computer, "name", 200);
    auto os = text_member(*computer, "os", 200);
    auto app_version = text_member(*computer, "app_version", 100);
    // Only the name must have content; "os" and "app_version" may be empty but not missing.
    if (!name || name->empty() || !os || !app_version)
        return error("invalid_request", "\"computer_request\" needs the texts \"name\", \"os\" and \"app_version\".");

    // The list is optional and stays empty when absent. It is rebuilt from the two checked
    // members, so nothing else that the client puts in an entry gets stored.
    auto harnesses = json::array();
    if (auto list = computer->find("harnesses"); list != computer->end()) {
        if (!list->is_array() || list->size() > 64)
            return error("invalid_request", "\"computer_request.harnesses\" must be an array.");
        for (auto const& entry : *list) {
            auto harness = entry.is_object() ? text_member(entry, "harness", 64) : std::nullopt;
            auto installed = entry.is_object() ? entry.find("installed") : entry.end();
            // An entry that isn't an object has no harness, which ends the test before `installed`
            // is looked at.
            if (!harness || harness->empty() || installed == entry.end() || !installed->is_boolean())
                return error("invalid_request", "Each harness needs a \"harness\" text and an \"installed\" flag.");
            harnesses.push_back({ { "harness", *harness }, { "installed", installed->get<bool>() } });
        }
    }

    DeviceRequest request;
    // 32 random bytes become 43 characters. Only the hash goes into the store, and the code itself
    // leaves once, in the answer below. A fast hash is enough here, because 256 random bits can't
    // be guessed the way a password can.
    auto device_code = crypto::random_token(32);
    request.device_code_hash = crypto::sha256_hex(device_code);
    request.public_key = *public_key;
    request.name = *name;
    request.os = *os;
    request.app_version = *app_version;
    request.harnesses_json = harnesses.dump();
    request.interval_seconds = default_interval_seconds;
    request.expires_at = call.now_ms + request_lifetime_seconds * 1000;
    request.client = call.request.client;

    // User codes are short, so a clash with a live one is possible: draw again.
    for (int attempt = 0;; ++attempt) {
        request.user_code = make_user_code();
        auto stored = m_store.add_device_request(request, call.now_ms);
        if (stored)
            break;
        // Refused is taken as a clash of codes and leads to another draw, up to ten in all
        // (attempts 0 to 9). Other errors end the loop at once.
        if (stored.error().code != ErrorCode::Refused || attempt == 9)
            return server_error(stored.error());
    }
    return json_answer(200,
        json {
            { "device_code", device_code },
            { "user_code", request.user_code },
            { "interval", request.interval_seconds },
            { "expires_in", request_lifetime_seconds },
        }
            .dump());
}

// One poll by the app. A pending request is only recorded and answered with an error code that
// tells the app to go on; an approved one is turned into a linked computer here, not at the moment
// of approval.
Response App::device_token(Call& call)
{
    auto body = json_object(call.request.body);
    auto device_code = body ? text_member(*body, "device_code", 256) : std::nullopt;
    if (!device_code)
        return error("invalid_request", "The body must be a JSON object with the text \"device_code\".");
    auto found = m_store.device_request_by_code(crypto::sha256_hex(*device_code));
    if (!found)
        return server_error(found.error());
    if (!*found)
        return error("invalid_grant", "This device code is unknown or was used already.");
    auto& request = **found;
    // Checked before the status, so an approval counts only if the app polls again before the
    // request's ten minutes are over.
    if (request.expires_at <= call.now_ms)
        return error("expired_token", "This device code has expired. Ask for a new one.");

    switch (request.status) {
    case LinkStatus::Denied:
        return error("access_denied", "The link was denied on the dashboard.");
    case LinkStatus::Pending: {
        // The first poll has no earlier one and is never too soon. With an interval of 5, a poll
        // 3000 ms after the last is under 5000, so the interval becomes 10; one after 5000 ms or
        // more leaves it at 5.
        bool too_soon = request.last_poll_at && call.now_ms - *request.last_poll_at < request.interval_seconds * 1000;
        auto interval = request.interval_seconds + (too_soon ? slow_down_step_seconds : 0);
        // Recorded before answering, so that the next poll is measured against this one and
        // against the interval that the answer names.
        if (auto recorded = m_store.record_poll(request.device_code_hash, call.now_ms, interval); !recorded)
            return server_error(recorded.error());
        if (too_soon)
            return error("slow_down", "Polled too soon. Wait " + std::to_string(interval) + " seconds between polls.");
        return error("authorization_pending", "Waiting for someone to approve the link on the dashboard.");
    }
    case LinkStatus::Approved:
        break;
    }

    // The Vantrel lets every agent that the computer has installed take messages.
    auto requested = json::parse(request.harnesses_json, nullptr, false);
    auto connected = json::array();
    for (auto const& entry : requested)
        connected.push_back({ { "harness", entry.value("harness", "") }, { "connected", entry.value("installed", false) } });
    // A draft with a fresh random id. The answer takes the id, access and terminal sessions from
    // what link() returns, not from here.
    Computer computer { crypto::random_token(16), request.name, request.os, request.app_version, "local", true,
        connected.dump(), {}, call.now_ms };
    auto linked = m_store.link(request, std::move(computer));
    // device_decision checks the owner too, but the computer may be linked to someone else between
    // the approval and this poll.
    if (!linked && linked.error().code == ErrorCode::Refused)
        return error("access_denied", "This computer is linked to another user's account.");
    if (!linked)
        return server_error(linked.error());
    return json_answer(200,
        json {
            { "computer_id", linked->id },
            { "access", linked->access },
            { "terminal_sessions", linked->terminal_sessions },
            { "harnesses", connected },
        }
            .dump());
}

Response App::device_decision(Call& call)
{
    // The browser sends the session cookie along with requests that other sites start, so the
    // origin is checked before the sign-in is believed.
    if (auto refused = refuse_other_origin(call))
        return *refused;
    auto who = signed_in(call);
    if (!who)
        return json_error(401, "unauthorized", "Sign in first.");
    auto body = json_object(call.request.body);
    auto user_code = body ? text_member(*body, "user_code", 64) : std::nullopt;
    auto decision = body ? text_member(*body, "decision", 16) : std::nullopt;
    // Only these two words get past this test, which lets the code below treat whatever isn't
    // "approve" as a denial.
    if (!user_code || !decision || (*decision != "approve" && *decision != "deny"))
        return error("invalid_request", "Send {\"user_code\": text, \"decision\": \"approve\" or \"deny\"}.");

    // Looked up just as sent: upper case and the hyphen are not restored here.
    auto found = m_store.device_request_by_user_code(*user_code);
    if (!found)
        return server_error(found.error());
    if (!*found)
        return json_error(404, "unknown_user_code", "No computer waits with this code.");
    if ((*found)->expires_at <= call.now_ms)
        return error("expired_token", "This code has expired. The app asks again with a new one.");
    auto status = *decision == "approve" ? LinkStatus::Approved : LinkStatus::Denied;
    // A denial skips the owner check, because it gives nobody the computer.
    if (status == LinkStatus::Approved) {
        // A linked computer is its user's: nobody else may take it over by approving a request
        // that names its key.
        auto elsewhere = m_store.linked_to_another_user((*found)->public_key, who->user.id);
        if (!elsewhere)
            return server_error(elsewhere.error());
        if (*elsewhere)
            return json_error(403, "linked_to_another_user", "This computer is linked to another user's account.");
    }
    // When two users answer the same code, both can get this far; the store's refusal is what
    // tells the later one, as a 409.
    auto decided = m_store.decide((*found)->device_code_hash, status, who->user.id);
    if (!decided && decided.error().code == ErrorCode::Refused)
        return json_error(409, "already_decided", "Someone decided on this code already.");
    if (!decided)
        return server_error(decided.error());
    // "approved" means that the decision is stored. The computer is linked when the app next polls
    // device_token.
    return json_answer(200, json { { "status", *decision == "approve" ? "approved" : "denied" } }.dump());
}

} // namespace quenderly::server
