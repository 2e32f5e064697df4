// Linked computers: the dashboard's list, settings, removal and runs, and the WebSocket on which a
// computer's service proves itself with its device key and then serves the Vantrel.
#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/diag.h"
#include "device_key/purpose.h"
#include "server/app.h"
#include "server/crypto.h"

namespace quenderly::server {

namespace {

using nlohmann::json;

// First element of the signed text, compared exactly. A computer that signs a different tag can't
// connect.
constexpr std::string_view proof_tag = "quenderly-computer-proof-v1";
// The limit itself still passes: a challenge sent at 1000 ms is answered in time at 61000 and too
// late at 61001.
constexpr std::int64_t challenge_lifetime_ms = 60 * 1000;
// Counted in bytes, not characters. The error text in start_run spells it out as 32768 and must
// change with it.
constexpr std::size_t prompt_limit = 32 * 1024; // the run message must fit in one 64 KiB frame
constexpr std::size_t folder_limit = 4096;
// Close codes of our own (4000-4999 are the application's).
constexpr std::uint16_t replaced_code = 4000;

// Settings, reports and runs share this list. An id missing here is refused from the dashboard and
// dropped from a computer's inventory.
constexpr std::array<std::string_view, 7> harness_ids { "claude-code", "codex", "gemini-cli", "opencode", "pi", "hermes", "openclaw" };
constexpr std::array<std::string_view, 3> access_levels { "off", "local", "anywhere" };
// A run may also have no mode at all; start_run accepts null beside these.
constexpr std::array<std::string_view, 4> chat_modes { "edit", "plan", "full", "ask" };
// What a computer may name as a run's end; computer_said stores another word, or none, as
// "failed".
constexpr std::array<std::string_view, 3> run_ends { "completed", "failed", "aborted" };

template<std::size_t N>
bool one_of(std::array<std::string_view, N> const& set, std::string_view value)
{
    return std::ranges::find(set, value) != set.end();
}

// A missing member and one of another type both give nothing, so the get below can't throw on what
// a client sent.
std::optional<std::string> text_of(json const& object, char const* name)
{
    auto it = object.find(name);
    if (it == object.end() || !it->is_string())
        return std::nullopt;
    return it->get<std::string>();
}

// Compares the address as text, so a name such as "localhost" doesn't count.
bool is_loopback(std::string_view address)
{
    return address.starts_with("127.") || address == "::1";
}

std::string with_port(std::string const& origin, std::uint16_t port)
{
    return port == 443 ? origin : fmt::format("{}:{}", origin, port);
}

// The folder of a run as the computer reads it: its home, a path under it, or an absolute path.
bool is_run_folder(std::string_view folder)
{
    // Checks the form only. "~/work" and "/srv" pass; "work" and "~bob/work" don't.
    return !folder.empty() && folder.size() <= folder_limit
        && (folder == "~" || folder.starts_with("~/") || folder.starts_with("/"));
}

// Settings as the dashboard sends them: each member optional, nothing else.
std::optional<std::string> settings_problem(json const& body)
{
    // A body that failed to parse is no object either, so it ends here with the same answer.
    if (!body.is_object() || body.empty())
        return "Send an object with \"access\", \"terminal_sessions\" or \"harnesses\".";
    for (auto const& [key, value] : body.items()) {
        if (key == "access") {
            if (!value.is_string() || !one_of(access_levels, value.get<std::string>()))
                return "\"access\" is \"off\", \"local\" or \"anywhere\".";
        } else if (key == "terminal_sessions") {
            if (!value.is_boolean())
                return "\"terminal_sessions\" is true or false.";
        } else if (key == "harnesses") {
            if (!value.is_array())
                return "\"harnesses\" is an array of {\"harness\", \"connected\"}.";
            for (auto const& entry : value) {
                auto harness = entry.is_object() ? text_of(entry, "harness") : std::nullopt;
                // The order matters: a missing harness stops the test before the entry is used as
                // an object, and "connected" must exist before it is read. The size check keeps
                // extra members out, because merged_harnesses stores a new entry whole.
                if (!harness || !one_of(harness_ids, *harness) || !entry.contains("connected") || !entry["connected"].is_boolean()
                    || entry.size() != 2)
                    return "Each harness is {\"harness\": an agent's id, \"connected\": true or false}.";
            }
        } else {
            // An unknown key can't be passed over in silence, as computer_settings sends the body
            // on to the computer as it came.
            return "\"" + key + "\" is no setting of a computer.";
        }
    }
    return std::nullopt;
}

// The stored harness list with the changed entries replaced and new ones added.
json merged_harnesses(std::string const& stored_json, json const& changes)
{
    // Parsing without exceptions turns broken text into a value that is no array, and the list
    // then starts empty.
    auto stored = json::parse(stored_json, nullptr, false);
    if (!stored.is_array())
        stored = json::array();
    for (auto const& change : changes) {
        // Stored codex on, with changes codex off and pi on, becomes codex off and pi on; agents
        // not named keep their entry. If the changes name an agent twice, the later one wins,
        // because it finds what the earlier one left.
        auto same = std::ranges::find_if(stored, [&](json const& entry) { return entry.is_object() && entry.value("harness", "") == change["harness"].get<std::string>(); });
        if (same != stored.end())
            (*same)["connected"] = change["connected"];
        else
            stored.push_back(change);
    }
    return stored;
}

// What the dashboard may see of a computer's report: its own words, without anything unexpected.
json kept_state(json const& message)
{
    // Builds a new object from known members instead of deleting unknown ones, so a member nobody
    // listed here can't reach the dashboard. A text or flag of the wrong type is left out.
    json state = json::object();
    for (auto name : { "access", "name", "os", "app_version" }) {
        if (auto text = text_of(message, name))
            state[name] = text->substr(0, 200);
    }
    if (auto it = message.find("terminal_sessions"); it != message.end() && it->is_boolean())
        state["terminal_sessions"] = *it;
    if (auto it = message.find("chosen"); it != message.end() && it->is_boolean())
        state["chosen"] = *it;
    auto inventory = json::array();
    if (auto it = message.find("inventory"); it != message.end() && it->is_array()) {
        for (auto const& entry : *it) {
            auto harness = entry.is_object() ? text_of(entry, "harness") : std::nullopt;
            // Skips just this entry; the agents around it are still kept.
            if (!harness || !one_of(harness_ids, *harness))
                continue;
            auto version = text_of(entry, "version");
            inventory.push_back({ { "harness", *harness }, { "installed", entry.value("installed", false) },
                { "connected", entry.value("connected", false) }, { "version", version ? json(version->substr(0, 64)) : json(nullptr) } });
        }
    }
    // Set even when empty, so a real report is never "{}". computers() relies on that to tell it
    // from the placeholder that seen() stores.
    state["inventory"] = std::move(inventory);
    return state;
}

// False as well for a state that didn't parse and for a computer that has visited but not yet
// reported, since neither has an inventory.
bool offers_agent(json const& state, std::string_view engine)
{
    auto inventory = state.find("inventory");
    if (inventory == state.end() || !inventory->is_array())
        return false;
    return std::ranges::any_of(*inventory, [&](json const& entry) {
        return entry.value("harness", "") == engine && entry.value("installed", false) && entry.value("connected", false);
    });
}

// Shows an absent text as null, so the dashboard can tell it from an empty one.
json optional_json(std::optional<std::string> const& text)
{
    return text ? json(*text) : json(nullptr);
}

// Stored times are milliseconds and the dashboard gets whole seconds: 1700000000123 becomes
// 1700000000. The count of kept events is left out; computer_run uses the name "events" for the
// list itself.
json run_json(Run const& run)
{
    return {
        { "id", run.id },
        { "computer_id", run.computer_id },
        { "engine", run.engine },
        { "folder", run.folder },
        { "prompt", run.prompt },
        { "mode", optional_json(run.chat_mode) },
        { "status", run.status },
        { "error", optional_json(run.error) },
        { "session_id", optional_json(run.session_id) },
        { "started_in", optional_json(run.started_in) },
        { "created_at", run.created_at / 1000 },
        { "dropped", run.dropped },
    };
}

Response not_found()
{
    return json_error(404, "computer_not_found", "No such computer is linked to this Vantrel.");
}

} // namespace

// One computer's socket: its challenge, and which computer it proved to be.
struct App::ComputerConnection {
    // Empty until the socket opens; the proof must repeat this exact base64 text.
    std::string nonce;
    std::int64_t challenged_at = 0;
    bool proof_seen = false; // a challenge answers one proof
    // Empty until the proof is accepted. computer_said and computer_gone use it to tell a proven
    // computer from a stranger.
    std::optional<std::string> computer_id;
};

// Fills the list of origins a proof may name, so it must run before computers connect: with an
// empty list check_proof turns each of them away. It takes the port as an argument because the
// port is part of the origin.
void App::listening_on(std::uint16_t port)
{
    m_origins = { with_port("https://" + m_settings.public_host(), port) };
    // A server on a loopback address is a developer's or a test's; computers reach it there by name.
    if (is_loopback(m_settings.address)) {
        for (auto host : { "localhost", "127.0.0.1", "[::1]" })
            m_origins.push_back(with_port(std::string("https://") + host, port));
    }
}

// Shows the whole list to whoever is signed in; "mine" marks the user's own computers, and
// computer_action decides who may change them.
Response App::computers(Call& call)
{
    auto who = signed_in(call);
    if (!who)
        return json_error(401, "unauthorized", "Sign in first.");
    auto list = m_store.computers();
    if (!list)
        return server_error(list.error());
    auto reports = m_computer_store.reported();
    if (!reports)
        return server_error(reports.error());
    auto items = json::array();
    for (auto const& computer : *list) {
        // Matched by id, as the two lists come from separate queries. A computer without a report
        // gets null for both "last_seen" and "state".
        auto report = std::ranges::find(*reports, computer.id, &Reported::computer_id);
        auto state = report != reports->end() ? json::parse(report->state_json, nullptr, false) : json(nullptr);
        // "access" and "terminal_sessions" are this server's settings, while "state" is what the
        // computer said of itself, so the two can differ. "online" comes from the open sockets,
        // not from the database.
        items.push_back({
            { "id", computer.id },
            { "name", computer.name },
            { "os", computer.os },
            { "app_version", computer.app_version },
            { "access", computer.access },
            { "terminal_sessions", computer.terminal_sessions },
            { "harnesses", json::parse(computer.harnesses_json, nullptr, false) },
            { "linked_by", computer.linked_by },
            { "linked_at", computer.linked_at / 1000 },
            { "mine", computer.linked_by == who->user.name },
            { "online", m_online.contains(computer.id) },
            { "last_seen", report != reports->end() ? json(report->last_seen / 1000) : json(nullptr) },
            { "state", state.is_object() && !state.empty() ? state : json(nullptr) },
        });
    }
    return json_answer(200, json { { "computers", items } }.dump());
}

Response App::computer_action(Call& call, std::string_view rest)
{
    // "abc/runs/7" splits into "abc" and "/runs/7". Without a slash, substr up to npos takes the
    // whole text as the id and the tail stays empty.
    auto slash = rest.find('/');
    auto id = rest.substr(0, slash);
    auto tail = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    auto const& method = call.request.method;
    bool reading = method == "GET" || method == "HEAD";
    // Reading changes nothing, so only the other methods must come from the dashboard's own
    // origin.
    if (!reading) {
        if (auto refused = refuse_other_origin(call))
            return *refused;
    }
    auto who = signed_in(call);
    if (!who)
        return json_error(401, "unauthorized", "Sign in first.");
    auto computer = m_computer_store.computer(id);
    if (!computer)
        return server_error(computer.error());
    if (!*computer)
        return not_found();
    // A computer runs agents with its user's files and accounts: only that user acts on it.
    if ((*computer)->linked_by != who->user.id)
        return json_error(403, "not_your_computer", "Only the user who linked this computer can do that.");

    // HTTP asks that a 405 name the methods the address does take, hence the Allow header.
    auto wrong_method = [&](std::string_view allowed) {
        auto refused = json_error(405, "method_not_allowed", "This address doesn't take " + method + " requests.");
        refused.headers.emplace_back("Allow", std::string(allowed));
        return refused;
    };
    if (tail.empty()) {
        if (method == "PATCH")
            return computer_settings(call, **computer);
        if (method == "DELETE")
            return remove_computer(**computer);
        return wrong_method("PATCH, DELETE");
    }
    if (tail == "/runs")
        return method == "POST" ? start_run(call, *who, **computer) : wrong_method("POST");
    // 6 is the length of "/runs/". A further slash, as in "/runs/7/x", is no run id and falls
    // through to the 404.
    if (tail.starts_with("/runs/") && tail.find('/', 6) == std::string_view::npos)
        return reading ? computer_run(call, **computer, tail.substr(6)) : wrong_method("GET, HEAD");
    return json_error(404, "not_found", "There is nothing at this address.");
}

Response App::computer_settings(Call& call, LinkedComputer const& computer)
{
    auto body = json::parse(call.request.body, nullptr, false);
    if (auto problem = settings_problem(body))
        return json_error(400, "invalid_settings", *problem);
    // Checked before storing: the change is sent once and not queued, so an offline computer would
    // never hear of it.
    auto online = m_online.find(computer.id);
    if (online == m_online.end())
        return json_error(409, "computer_offline", "The computer isn't connected. Change its settings while it is online.");

    // set_settings writes all the settings at once, so what the request leaves out is filled from
    // the stored values.
    auto access = body.contains("access") ? body["access"].get<std::string>() : computer.access;
    auto terminal_sessions = body.contains("terminal_sessions") ? body["terminal_sessions"].get<bool>() : computer.terminal_sessions;
    auto harnesses = merged_harnesses(computer.harnesses_json, body.value("harnesses", json::array()));
    // Stored before it is sent, so a failed write leaves the computer untold and the two sides
    // still agree.
    if (auto stored = m_computer_store.set_settings(computer.id, access, terminal_sessions, harnesses.dump()); !stored)
        return server_error(stored.error());
    // Told once: the computer applies what narrows at once and asks its user about the rest.
    auto message = body;
    // The message holds just the members the user changed. settings_problem has refused unknown
    // keys, so this can't overwrite one of them.
    message["t"] = "settings";
    online->second.send(message.dump());
    return json_answer(200, json { { "access", access }, { "terminal_sessions", terminal_sessions }, { "harnesses", harnesses } }.dump());
}

Response App::remove_computer(LinkedComputer const& computer)
{
    // The row goes first: if that fails, the connection stays as it was. Once it is gone, a
    // reconnecting computer is refused by check_proof.
    auto removed = m_computer_store.remove(computer.id);
    if (!removed)
        return server_error(removed.error());
    // Sends the same "refused" an unlinked computer gets when it connects. With the entry erased
    // here, computer_gone finds nothing to do for this socket.
    if (auto online = m_online.find(computer.id); online != m_online.end()) {
        online->second.send(json { { "t", "refused" } }.dump());
        online->second.close(close_code::normal, "removed");
        m_online.erase(online);
    }
    return json_answer(200, json { { "removed", computer.id } }.dump());
}

Response App::start_run(Call& call, SignedIn const& who, LinkedComputer const& computer)
{
    auto body = json::parse(call.request.body, nullptr, false);
    if (!body.is_object())
        return json_error(400, "invalid_run", "Send {\"engine\", \"folder\", \"prompt\", \"mode\"}.");
    auto engine = text_of(body, "engine");
    auto prompt = text_of(body, "prompt");
    // A missing folder means the home folder, but one that is no text gives nothing and is refused
    // below, not replaced by the default.
    auto folder = body.contains("folder") ? text_of(body, "folder") : std::optional<std::string>("~");
    auto mode = body.value("mode", json(nullptr));
    if (!engine || !one_of(harness_ids, *engine))
        return json_error(400, "invalid_run", "\"engine\" names one of the computer's agents.");
    if (!prompt || prompt->empty() || prompt->size() > prompt_limit)
        return json_error(400, "invalid_run", "\"prompt\" is a text of 1 to 32768 bytes.");
    if (!folder || !is_run_folder(*folder))
        return json_error(400, "invalid_run", "\"folder\" is \"~\", a path under it (\"~/…\") or an absolute path.");
    // The type is tested before the value is read, so a number or an object gets this answer and
    // not an exception.
    if (!mode.is_null() && !(mode.is_string() && one_of(chat_modes, mode.get<std::string>())))
        return json_error(400, "invalid_run", "\"mode\" is null (the agent's own settings), \"edit\", \"plan\", \"full\" or \"ask\".");

    // These checks come before the run is stored, so a request that can't be delivered leaves no
    // run stuck at "sent".
    auto online = m_online.find(computer.id);
    if (online == m_online.end())
        return json_error(409, "computer_offline", "The computer isn't connected.");
    auto reports = m_computer_store.reported();
    if (!reports)
        return server_error(reports.error());
    auto report = std::ranges::find(*reports, computer.id, &Reported::computer_id);
    // A computer that is online but has not sent its state yet also gets this answer.
    if (report == reports->end() || !offers_agent(json::parse(report->state_json, nullptr, false), *engine))
        return json_error(409, "agent_not_connected", "This agent doesn't take messages on that computer.");

    Run run;
    run.id = crypto::random_token(16);
    run.computer_id = computer.id;
    run.requested_by = who.user.id;
    run.engine = *engine;
    run.folder = *folder;
    run.prompt = *prompt;
    // A null mode leaves chat_mode empty, and the run is stored without one.
    if (mode.is_string())
        run.chat_mode = mode.get<std::string>();
    run.created_at = run.updated_at = call.now_ms;
    // The row must exist before the computer hears of the run, because its reply updates that row
    // and would otherwise match nothing.
    if (auto added = m_computer_store.add_run(run); !added)
        return server_error(added.error());
    // The socket calls the member "chatMode" where the dashboard says "mode". A null is sent as
    // null, not left out.
    online->second.send(json {
        { "t", "run" }, { "id", run.id }, { "engine", run.engine }, { "folder", run.folder }, { "prompt", run.prompt }, { "chatMode", mode } }
                            .dump());
    // The status is still "sent" here. Whether the computer took the run shows up later, through
    // computer_run.
    return json_answer(201, run_json(run).dump());
}

// Made for asking again and again: the caller passes the number of the last event it has and gets
// the newer ones with the run's current status.
Response App::computer_run(Call& call, LinkedComputer const& computer, std::string_view run_id)
{
    std::int64_t after = 0;
    if (auto given = single(call.query, "after")) {
        try {
            std::size_t used = 0;
            // stoll stops at the first character that is no digit, so "12x" would pass as 12; used
            // is then 2 of 3 characters and the text is refused. Text without a number and numbers
            // too large throw by themselves and land in the same catch.
            after = std::stoll(std::string(*given), &used);
            if (used != given->size() || after < 0)
                throw std::invalid_argument("after");
        } catch (std::exception const&) {
            return json_error(400, "invalid_after", "\"after\" is the number of the last event seen.");
        }
    }
    // Has to come before events(), which looks at the run id alone: this is where a run of another
    // computer is turned away.
    auto run = m_computer_store.run(computer.id, run_id);
    if (!run)
        return server_error(run.error());
    if (!*run)
        return json_error(404, "run_not_found", "No such run on this computer.");
    auto events = m_computer_store.events(run_id, after);
    if (!events)
        return server_error(events.error());
    auto answer = run_json(**run);
    // Set before the loop, so the caller gets an empty array and not a missing member when nothing
    // is new.
    answer["events"] = json::array();
    // Each stored event is parsed again so that it goes out as JSON, not as a quoted string.
    for (auto const& event : *events)
        answer["events"].push_back({ { "seq", event.seq }, { "event", json::parse(event.event_json, nullptr, false) } });
    return json_answer(200, answer.dump());
}

// Needs no sign-in: the computer identifies itself on the socket by answering the challenge.
Answer App::computer_connect(Call& call)
{
    if (!call.request.websocket)
        return json_error(426, "upgrade_required", "This address takes WebSockets only.");
    // The three callbacks share this state and keep it alive as long as one of them exists. They
    // hold the App by plain pointer, so it must outlive the socket.
    auto connection = std::make_shared<ComputerConnection>();
    Upgrade upgrade;
    upgrade.ping_interval = m_settings.limits.computer_ping_interval;
    upgrade.silence_limit = m_settings.limits.computer_silence;
    // The challenge is made when the socket opens, so each connection has its own and its lifetime
    // counts from the moment of sending.
    upgrade.opened = [this, connection](WebSocket const& socket) {
        connection->nonce = base64::encode(crypto::random_bytes(32));
        connection->challenged_at = now_ms();
        socket.send(json { { "t", "challenge" }, { "nonce", connection->nonce } }.dump());
    };
    upgrade.received = [this, connection](WebSocket const& socket, std::string text) { computer_said(*connection, socket, text); };
    upgrade.closed = [this, connection](WebSocket const& socket) { computer_gone(*connection, socket); };
    return upgrade;
}

// Works in two phases: until the computer is proven, one proof is accepted and anything else
// closes the socket; after that, messages are stored under the proven id.
void App::computer_said(ComputerConnection& connection, WebSocket const& socket, std::string const& text)
{
    auto message = json::parse(text, nullptr, false);
    auto type = message.is_object() ? text_of(message, "t") : std::nullopt;
    if (!type) {
        socket.close(close_code::policy, "one JSON object with \"t\" per message");
        return;
    }
    if (!connection.computer_id) {
        if (*type != "proof" || connection.proof_seen) {
            socket.close(close_code::policy, "prove the computer first");
            return;
        }
        // Set before the check, so a failed proof can't be followed by another try on the same
        // challenge.
        connection.proof_seen = true;
        check_proof(connection, socket, message);
        return;
    }

    // Taken from the proof, never from the message, so a computer can't write to another one's
    // runs by naming it.
    auto const& computer_id = *connection.computer_id;
    auto now = now_ms();
    // Handled ahead of the rest because a state belongs to the computer and carries no run id.
    if (*type == "state") {
        computer_reported(computer_id, message);
        return;
    }
    // An unknown message is logged and skipped, and the connection stays open. The cut keeps a
    // long type from filling the log.
    if (*type != "run_refused" && *type != "run_started" && *type != "run_event" && *type != "run_ended") {
        diag::raw_line("vantrel-server: a computer sent an unknown \"" + type->substr(0, 32) + "\"");
        return;
    }
    auto run_id = text_of(message, "id");
    if (!run_id) {
        diag::raw_line("vantrel-server: a computer sent a \"" + type->substr(0, 32) + "\" without a run id");
        return;
    }
    Result<void> stored;
    if (*type == "run_refused") {
        // A refusal without a reason is stored as "refused", so the run's error isn't left empty.
        stored = m_computer_store.refused(computer_id, *run_id, text_of(message, "error").value_or("refused").substr(0, 64), now);
    } else if (*type == "run_started") {
        stored = m_computer_store.started(computer_id, *run_id, text_of(message, "sessionId"), text_of(message, "folder"), now);
    } else if (*type == "run_event") {
        auto event = message.find("event");
        // An event that is no object is dropped without using up a number.
        if (event == message.end() || !event->is_object())
            return;
        stored = m_computer_store.add_event(computer_id, *run_id, event->dump(), now);
    } else {
        auto status = text_of(message, "status");
        // An unknown or missing status still ends the run, as "failed"; skipping it would leave
        // the run open.
        stored = m_computer_store.ended(computer_id, *run_id, status && one_of(run_ends, *status) ? *status : "failed", now);
    }
    // The computer isn't told of a failed write, and its connection goes on.
    if (!stored)
        diag::raw_line("vantrel-server: storing a computer's run failed: " + stored.error().detail);
}

// The proof answers this connection's challenge: the signed text names the challenge, this Vantrel
// and the computer, so a proof made for another Vantrel, or captured and sent again, proves nothing.
void App::check_proof(ComputerConnection& connection, WebSocket const& socket, json const& proof)
{
    // Tells the computer that its link no longer holds. The other helper is for a proof that is
    // late, malformed or wrong, and it logs the reason.
    auto refuse = [&] {
        socket.send(json { { "t", "refused" } }.dump());
        socket.close(close_code::normal, "refused");
    };
    auto close = [&](char const* why) {
        diag::raw_line(std::string("vantrel-server: a computer's proof failed: ") + why);
        socket.close(close_code::policy, why);
    };
    if (now_ms() - connection.challenged_at > challenge_lifetime_ms)
        return close("the challenge expired");
    auto computer_id = text_of(proof, "computer_id");
    auto text = text_of(proof, "text");
    auto signature = text_of(proof, "signature");
    if (!computer_id || !text || !signature)
        return close("a proof needs \"computer_id\", \"text\" and \"signature\"");
    auto computer = m_computer_store.computer(*computer_id);
    if (!computer) {
        diag::raw_line("vantrel-server: reading a computer failed: " + computer.error().detail);
        return socket.close(close_code::policy, "failed");
    }
    // The computer is no longer linked, or its key changed: its app links it again.
    if (!*computer)
        return refuse();
    // The key in the proof is optional and serves only to notice a change. The signature is
    // checked against the stored key either way.
    if (auto key = text_of(proof, "public_key"); key && *key != (*computer)->public_key)
        return refuse();

    // The signed text is an array of four texts: the tag, this server's origin, the computer's id
    // and the nonce. Size and types are settled here, so the reads by index below can't go wrong.
    auto signed_text = json::parse(*text, nullptr, false);
    bool names_all = signed_text.is_array() && signed_text.size() == 4
        && std::ranges::all_of(signed_text, [](json const& element) { return element.is_string(); });
    if (!names_all || signed_text[0] != proof_tag)
        return close("the signed text is not a proof");
    if (std::ranges::find(m_origins, signed_text[1].get<std::string>()) == m_origins.end())
        return close("the proof is for another Vantrel");
    if (signed_text[2] != *computer_id)
        return close("the proof is for another computer");
    // The comparison takes the same time wherever the texts differ, so timing tells nothing about
    // the nonce.
    if (!crypto::equal_in_constant_time(signed_text[3].get<std::string>(), connection.nonce))
        return close("the proof answers another challenge");
    // Verifies the text exactly as received. Writing the parsed array out again could change
    // spacing or escapes, and a good signature would then fail. The device must have signed the
    // same prefix in front of it.
    auto message = std::string(device_key::prefix(device_key::Purpose::ComputerLink)) + *text;
    if (auto verified = crypto::verify_device_signature((*computer)->public_key, message, *signature); !verified)
        return close("the signature does not match");

    // A newer proof replaces the older socket: the computer reconnected.
    if (auto older = m_online.find(*computer_id); older != m_online.end() && !(older->second == socket))
        older->second.close(replaced_code, "replaced by a newer connection");
    // Replaces the older socket's entry. When that one's close arrives, computer_gone sees a
    // different socket here and leaves the new entry alone.
    m_online.insert_or_assign(*computer_id, socket);
    // From here on computer_said treats this socket's messages as coming from the computer.
    connection.computer_id = *computer_id;
    // Failing to note the visit is logged and doesn't cost the computer its connection.
    if (auto seen = m_computer_store.seen(*computer_id, now_ms()); !seen)
        diag::raw_line("vantrel-server: storing a computer's visit failed: " + seen.error().detail);
    // Sent last, when the computer is already registered and its next messages will be accepted.
    socket.send(json { { "t", "welcome" } }.dump());
}

void App::computer_reported(std::string const& computer_id, json const& message)
{
    // The state is filtered before it is stored, so readers of the table get the reduced form.
    // Storing it also moves last_seen.
    if (auto stored = m_computer_store.report(computer_id, kept_state(message).dump(), now_ms()); !stored)
        diag::raw_line("vantrel-server: storing a computer's state failed: " + stored.error().detail);
}

void App::computer_gone(ComputerConnection const& connection, WebSocket const& socket)
{
    // A socket that never proved itself was never entered as online.
    if (!connection.computer_id)
        return;
    auto online = m_online.find(*connection.computer_id);
    // When a reconnect has replaced this socket, the entry belongs to the newer one; erasing it
    // would show a connected computer as offline.
    if (online == m_online.end() || !(online->second == socket))
        return;
    m_online.erase(online);
    // Notes the moment of leaving, as run events don't move last_seen while the computer is
    // connected.
    if (auto seen = m_computer_store.seen(*connection.computer_id, now_ms()); !seen)
        diag::raw_line("vantrel-server: storing a computer's visit failed: " + seen.error().detail);
}

} // namespace quenderly::server
