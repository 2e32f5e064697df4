/*
 * Serves the chat with one agent: its threads and messages, their live events, the tickets and
 * sockets of its screen, and the user's computers. Threads and messages live in m_store; m_live
 * adds, for threads in use, the running reply, the open readers and the latest event number.
 * post_message() stores the message with an empty reply and plans step(), which adds a piece at a
 * time until finish() stores the whole text; abort() calls finish() early. Events go out through
 * emit(), which numbers them, and add_messages() names the number its messages are level with.
 * Nothing here locks, so requests and planned steps must run on one thread.
 */
#include "server/chat.h"

#include <charconv>
#include <stdexcept>

#include "server/crypto.h"
#include "server/scribe.h"

namespace quenderly::server {

namespace {

using nlohmann::json;

constexpr std::string_view chat_prefix = "/api/chat/";
constexpr std::string_view computers_path = "/api/computers";
constexpr std::size_t words_per_piece = 3;
constexpr std::int64_t default_limit = 50;
constexpr std::int64_t largest_limit = 200;
constexpr std::size_t longest_title = 200;
constexpr std::size_t longest_computer_name = 64;

// Failures of the database end the request as a server error: App::handle turns the exception
// into one and logs why.
template<typename T>
T must(Result<T> result)
{
    if (!result)
        throw std::runtime_error(result.error().detail);
    // A Result<void> holds no value to move out, so that line must not be compiled for it.
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

Response answer(std::uint16_t status, json const& body)
{
    return json_answer(status, body.dump());
}

Response thread_not_found()
{
    return json_error(404, "thread_not_found", "There is no such thread.");
}

Response agent_not_found()
{
    return json_error(404, "agent_not_found", "There is no such agent.");
}

// The request's body as a JSON object; none when it is anything else.
std::optional<json> body_object(std::string_view body)
{
    // The `false` turns exceptions off: broken text comes back as a discarded value, so bad input
    // from a client ends as a 400 rather than as a server error.
    auto parsed = json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object())
        return std::nullopt;
    return parsed;
}

Response not_an_object()
{
    return json_error(400, "invalid_body", "The body must be a JSON object.");
}

// A text member trimmed, when it is a text of 1 to `longest` bytes after trimming.
std::optional<std::string> short_text(json const& object, char const* name, std::size_t longest)
{
    // Missing, not a text, blank and too long all give none, so each caller has one error to send.
    // Trimming comes before measuring: "  Plan  " counts as 4 bytes.
    auto found = object.find(name);
    if (found == object.end() || !found->is_string())
        return std::nullopt;
    auto text = trimmed(found->get_ref<std::string const&>());
    if (text.empty() || text.size() > longest)
        return std::nullopt;
    return std::string(text);
}

// "a/b/c" → "a" and "b/c".
std::pair<std::string_view, std::string_view> first_segment(std::string_view path)
{
    // With no slash the rest is empty, and so it is after a trailing one: "threads" and "threads/"
    // come out the same.
    auto slash = path.find('/');
    if (slash == std::string_view::npos)
        return { path, {} };
    return { path.substr(0, slash), path.substr(slash + 1) };
}

// Used for lists, answers and events alike, so a client can put a message from an event in place
// of one it has listed. The status is "streaming" until finish() makes it "completed" or
// "aborted".
json message_json(ChatMessage const& message)
{
    return {
        { "id", message.id },
        { "thread_id", message.thread_id },
        { "role", message.role },
        { "content", message.content },
        { "status", message.status },
        { "model", message.model },
        { "created_at", message.created_at },
    };
}

// The first model is the default here, in the "models" answer and in post_message(); the list must
// never be empty.
json agent_json()
{
    return {
        { "id", scribe::agent_id },
        { "name", scribe::agent_name },
        { "default_model", scribe::models().front().id },
    };
}

json computer_json(Computer const& computer)
{
    // linked_at is divided by 1000 on its way out, whereas the times of threads and messages go
    // out as they are stored.
    return {
        { "computer_id", computer.id },
        { "name", computer.name },
        { "os", computer.os },
        { "app_version", computer.app_version },
        { "access", computer.access },
        { "terminal_sessions", computer.terminal_sessions },
        { "harnesses", json::parse(computer.harnesses_json, nullptr, false) },
        { "linked_at", computer.linked_at / 1000 },
    };
}

} // namespace

// Planned steps run outside any request and so have no request time; m_now_ms is for them. Steps
// and socket callbacks capture `this`, so the Chat must stay in place and outlive them.
Chat::Chat(ChatStore store, ChatSettings settings, std::size_t stream_queue_bytes, Schedule schedule,
    std::function<std::int64_t()> now_ms)
    : m_store(std::move(store))
    , m_settings(settings)
    , m_stream_queue_bytes(stream_queue_bytes)
    , m_schedule(std::move(schedule))
    , m_now_ms(std::move(now_ms))
{
}

bool Chat::serves(std::string_view path)
{
    // handle() cuts paths by fixed lengths and relies on this test. The slash after the computers
    // path keeps out an address such as "/api/computersX".
    return (path.starts_with(chat_prefix) && path != "/api/chat/page") || path == computers_path
        || path.starts_with(std::string(computers_path) + "/");
}

std::optional<std::string_view> Chat::screen_socket_agent(std::string_view path)
{
    constexpr std::string_view agents_prefix = "/api/chat/agents/";
    constexpr std::string_view live_suffix = "/screen/live";
    // The two ends may overlap: "/api/chat/agents/screen/live" has both, yet its 28 characters are
    // fewer than 17 + 12, and the length computed below would wrap around. Requiring more than the
    // sum also rules out an empty agent.
    if (!path.starts_with(agents_prefix) || !path.ends_with(live_suffix) || path.size() <= agents_prefix.size() + live_suffix.size())
        return std::nullopt;
    auto agent = path.substr(agents_prefix.size(), path.size() - agents_prefix.size() - live_suffix.size());
    // An agent's id is one segment; with a slash in it the path is some other address.
    if (agent.find('/') != std::string_view::npos)
        return std::nullopt;
    return agent;
}

// Decides whether a handshake may become a screen socket. The client offers the screen's protocol
// and, as a second entry with its own prefix, the ticket that agent_route() issued.
std::variant<Response, Upgrade> Chat::watch_screen(std::string_view protocols, std::string_view agent_id, std::int64_t now_ms)
{
    if (agent_id != scribe::agent_id)
        return agent_not_found();
    bool speaks_screen = false;
    std::optional<std::string_view> ticket;
    // Walks the comma-separated list, cutting one entry off the front each time; after the last
    // one the rest becomes empty and the loop ends.
    while (!protocols.empty()) {
        auto comma = protocols.find(',');
        auto offered = trimmed(protocols.substr(0, comma));
        protocols = comma == std::string_view::npos ? std::string_view {} : protocols.substr(comma + 1);
        // The ticket may stand before or after the protocol. A second ticket replaces the first
        // with an empty one, which is refused below, so there is no choosing between two.
        if (offered == screen_protocol)
            speaks_screen = true;
        else if (offered.starts_with(ticket_protocol_prefix))
            ticket = ticket ? std::string_view {} : offered.substr(ticket_protocol_prefix.size());
    }
    // Checked before redeeming, so that a client offering the wrong protocol doesn't use up its
    // ticket.
    if (!speaks_screen)
        return json_error(400, "protocol_required", "The screen speaks " + std::string(screen_protocol) + " only.");
    // The user comes from the ticket alone, as the handshake's cookies are not looked at. The
    // ticket is redeemed for this agent and this moment.
    auto user_id = ticket && !ticket->empty() ? m_screens.redeem(*ticket, agent_id, now_ms) : std::nullopt;
    if (!user_id)
        return json_error(401, "invalid_ticket", "Ask for a new ticket to watch the screen.");

    // The callbacks run long after the request, whose views are gone by then, so they hold their
    // own copies of the user and the agent. Opening and closing must name the same pair for
    // unwatch() to find what watch() added.
    Upgrade upgrade;
    upgrade.protocol = screen_protocol;
    upgrade.opened = [this, user = *user_id, agent = std::string(agent_id)](WebSocket const& socket) { m_screens.watch(user, agent, socket); };
    upgrade.closed = [this, user = *user_id, agent = std::string(agent_id)](WebSocket const& socket) { m_screens.unwatch(user, agent, socket); };
    // A ping is answered with its own "n", or null when it has none, so the client can match the
    // pong to it. Text that isn't JSON parses to a discarded value, which is no object, and gets
    // no answer.
    upgrade.received = [](WebSocket const& socket, std::string text) {
        auto message = json::parse(text, nullptr, false);
        if (message.is_object() && message.value("kind", "") == "ping")
            socket.send(json { { "kind", "pong" }, { "n", message.value("n", json()) } }.dump());
    };
    return upgrade;
}

json Chat::agents() const
{
    return json::array({ agent_json() });
}

// Expects a path that serves() accepts and a user already signed in. Failures of the database
// leave as exceptions.
ChatAnswer Chat::handle(ChatRequest const& request)
{
    auto const& method = request.method;
    if (request.path == computers_path)
        return method == "GET" || method == "HEAD" ? computers_route(request, {}) : method_not_allowed(method, "GET, HEAD");
    // The exact path has to be dealt with above: it is 14 characters long, and cutting from
    // position 15 would throw. "/api/computers/abc" leaves "abc".
    if (request.path.starts_with(computers_path))
        return computers_route(request, request.path.substr(computers_path.size() + 1));

    // "/api/chat/threads/T1/messages" splits into "threads" and "T1/messages", and below into "T1"
    // and "messages".
    auto [family, rest] = first_segment(request.path.substr(chat_prefix.size()));
    if (family == "agents") {
        if (rest.empty())
            return method == "GET" || method == "HEAD" ? answer(200, { { "agents", agents() } }) : method_not_allowed(method, "GET, HEAD");
        auto [agent_id, below] = first_segment(rest);
        return agent_route(request, agent_id, below);
    }
    if (family == "threads") {
        if (rest.empty())
            return threads_route(request);
        auto [thread_id, below] = first_segment(rest);
        // This lookup is where a thread's owner is checked. thread_route() and what it calls go by
        // the thread's id alone, so they must only be given a thread found this way.
        auto thread = must(m_store.thread(request.user_id, thread_id));
        if (!thread)
            return thread_not_found();
        return thread_route(request, *thread, below);
    }
    return json_error(404, "not_found", "There is nothing at this address.");
}

ChatAnswer Chat::agent_route(ChatRequest const& request, std::string_view agent_id, std::string_view rest)
{
    if (agent_id != scribe::agent_id)
        return agent_not_found();
    bool get = request.method == "GET" || request.method == "HEAD";
    if (rest.empty())
        return get ? answer(200, { { "agent", agent_json() } }) : method_not_allowed(request.method, "GET, HEAD");
    if (rest == "models") {
        if (!get)
            return method_not_allowed(request.method, "GET, HEAD");
        auto list = json::array();
        for (auto const& model : scribe::models())
            list.push_back({ { "id", model.id }, { "name", model.name } });
        return answer(200, { { "models", list }, { "default", scribe::models().front().id } });
    }
    if (rest == "commands") {
        if (!get)
            return method_not_allowed(request.method, "GET, HEAD");
        auto list = json::array();
        for (auto const& command : scribe::commands())
            list.push_back({ { "name", command.name }, { "description", command.description } });
        return answer(200, { { "commands", list } });
    }
    if (rest == "screen") {
        if (request.method != "POST")
            return method_not_allowed(request.method, "POST");
        // The ticket ties the coming socket to this user and agent; watch_screen() redeems it.
        auto ticket = m_screens.issue(request.user_id, agent_id, request.now_ms);
        return answer(200, { { "protocol", screen_protocol }, { "ticket", ticket } });
    }
    return json_error(404, "not_found", "There is nothing at this address.");
}

ChatAnswer Chat::threads_route(ChatRequest const& request)
{
    if (request.method == "GET" || request.method == "HEAD") {
        auto agent_id = single(request.query, "agent_id");
        if (!agent_id)
            return json_error(400, "agent_required", "Say which agent's threads: agent_id.");
        if (*agent_id != scribe::agent_id)
            return agent_not_found();
        std::int64_t limit = default_limit;
        // A limit given twice counts as not given, so the default of 50 stays.
        if (auto given = single(request.query, "limit")) {
            // from_chars stops at the first character that is no digit, so the end must be
            // compared too: "20x" would otherwise pass as 20. An empty value is an error, and 0
            // and 201 fall outside the range.
            auto [end, error] = std::from_chars(given->data(), given->data() + given->size(), limit);
            if (error != std::errc {} || end != given->data() + given->size() || limit < 1 || limit > largest_limit)
                return json_error(400, "invalid_limit", "The limit is a number from 1 to 200.");
        }
        auto list = json::array();
        for (auto const& thread : must(m_store.threads(request.user_id, *agent_id, limit)))
            list.push_back(thread_json(thread));
        return answer(200, { { "threads", list } });
    }
    if (request.method != "POST")
        return method_not_allowed(request.method, "GET, HEAD, POST");
    auto body = body_object(request.body);
    if (!body)
        return not_an_object();
    auto agent_id = body->find("agent_id");
    if (agent_id == body->end() || !agent_id->is_string())
        return json_error(400, "agent_required", "Say which agent the thread is with: agent_id.");
    if (*agent_id != scribe::agent_id)
        return agent_not_found();
    std::string title = "New chat";
    // Only a missing title gets the default. One that is present but null, blank or too long is
    // refused, not quietly replaced.
    if (body->contains("title")) {
        auto given = short_text(*body, "title", longest_title);
        if (!given)
            return json_error(400, "invalid_title", "A title is 1 to 200 characters.");
        title = *given;
    }
    ChatThread thread { crypto::random_token(12), request.user_id, agent_id->get<std::string>(), title, false,
        request.now_ms, request.now_ms, 0 };
    must(m_store.add_thread(thread));
    return answer(201, { { "thread", thread_json(thread) } });
}

ChatAnswer Chat::thread_route(ChatRequest const& request, ChatThread const& thread, std::string_view rest)
{
    auto const& method = request.method;
    bool get = method == "GET" || method == "HEAD";
    if (rest.empty()) {
        if (get) {
            json out { { "thread", thread_json(thread) } };
            // A missing or repeated "fields" compares unequal, so messages are included unless the
            // query asks for "thread" alone.
            if (single(request.query, "fields") != "thread")
                add_messages(out, thread);
            return answer(200, out);
        }
        if (method == "PATCH") {
            auto body = body_object(request.body);
            if (!body)
                return not_an_object();
            auto title = short_text(*body, "title", longest_title);
            if (!title)
                return json_error(400, "invalid_title", "A title is 1 to 200 characters.");
            must(m_store.rename_thread(thread.id, *title, request.now_ms));
            // The answer is built from a copy changed in the same way as the row, which saves a
            // second read. A change to what the store writes must be repeated here; the archive
            // branch works alike.
            auto renamed = thread;
            renamed.title = *title;
            renamed.updated_at = request.now_ms;
            return answer(200, { { "thread", thread_json(renamed) } });
        }
        if (method == "DELETE")
            return remove(thread);
        return method_not_allowed(method, "GET, HEAD, PATCH, DELETE");
    }
    if (rest == "archive") {
        if (method != "POST")
            return method_not_allowed(method, "POST");
        must(m_store.archive_thread(thread.id, request.now_ms));
        auto archived = thread;
        archived.archived = true;
        archived.updated_at = request.now_ms;
        return answer(200, { { "thread", thread_json(archived) } });
    }
    if (rest == "messages")
        return method == "POST" ? post_message(request, thread) : method_not_allowed(method, "POST");
    if (rest == "abort")
        return method == "POST" ? abort(thread, request.now_ms) : method_not_allowed(method, "POST");
    if (rest == "questions") {
        // Scribe never asks: it answers every message as it is.
        return get ? answer(200, { { "questions", json::array() } }) : method_not_allowed(method, "GET, HEAD");
    }
    if (rest == "events") {
        // HEAD is refused because events() would set up a queue for a reader that takes no body.
        if (method != "GET")
            return method_not_allowed(method, "GET");
        return events(thread);
    }
    return json_error(404, "not_found", "There is nothing at this address.");
}

// Everything that can refuse the message comes before the first write, so a refused one leaves no
// trace in the database or among the events.
Response Chat::post_message(ChatRequest const& request, ChatThread const& thread)
{
    auto body = body_object(request.body);
    if (!body)
        return not_an_object();
    auto content = body->find("content");
    // Trimming serves only to spot a blank message; the text is stored as sent, with its spaces
    // and line ends.
    if (content == body->end() || !content->is_string() || trimmed(content->get_ref<std::string const&>()).empty())
        return json_error(400, "empty_message", "The message has no text.");
    std::string model(scribe::models().front().id);
    // An explicit null means the default model, like leaving the member out.
    if (auto given = body->find("model"); given != body->end() && !given->is_null()) {
        if (!given->is_string() || !scribe::has_model(given->get_ref<std::string const&>()))
            return json_error(400, "unknown_model", "The agent has no such model.");
        model = given->get<std::string>();
    }
    // An entry holds one run. A second would overwrite the first, whose reply would then never be
    // finished.
    if (is_running(thread.id))
        return json_error(409, "agent_busy", "The agent is still answering in this thread.");

    auto text = content->get<std::string>();
    ChatMessage message { crypto::random_token(12), thread.id, "user", text, "completed", model, request.now_ms };
    // Stored empty at first, so that the thread lists its reply from the start; the growing text
    // stays in memory until finish().
    ChatMessage reply { crypto::random_token(12), thread.id, "assistant", "", "streaming", model, request.now_ms };
    must(m_store.put_message(message));
    must(m_store.put_message(reply));

    // Taken after both writes, so if one throws, no live entry has been created for them.
    auto& entry = live(thread);
    emit(thread.id, entry, "created", { { "message", message_json(message) } });
    emit(thread.id, entry, "created", { { "message", message_json(reply) } });
    // Both events are numbered by now: a thread at 0 has reached 2, and 2 is stored.
    must(m_store.set_sequence(thread.id, entry.sequence, request.now_ms));
    m_screens.add_line(thread.user_id, thread.agent_id, "Reading a message in \"" + thread.title + "\"", request.now_ms);
    // From here on the thread counts as running. The title is the one it has now; a rename during
    // the reply doesn't change the line that finish() adds to the screen.
    entry.run = Run { thread.user_id, thread.title, reply, scribe::pieces(scribe::reply(text, model), words_per_piece), 0 };
    // Captures ids rather than the entry, since an abort or a removal may erase the entry before
    // the step runs.
    m_schedule(m_settings.pacing, [this, id = thread.id, reply_id = reply.id] { step(id, reply_id); });
    // 202, because the reply in this answer is still empty; its text follows as events.
    return answer(202, { { "message", message_json(message) }, { "reply", message_json(reply) } });
}

// Sends one piece and plans the next step, or finishes. With three pieces, the first two steps
// plan another, and the third sends the last piece and finishes in the same call.
void Chat::step(std::string const& thread_id, std::string const& reply_id)
{
    // The reply's id is compared as well, because a new message may have started another run in
    // this thread; a leftover step must not push that one forward.
    auto found = m_live.find(thread_id);
    // Aborted, or the thread was removed, since this step was planned.
    if (found == m_live.end() || !found->second.run || found->second.run->reply.id != reply_id)
        return;
    auto& entry = found->second;
    auto& run = *entry.run;
    if (run.next < run.pieces.size()) {
        auto const& piece = run.pieces[run.next++];
        // Kept up to date with each delta, because add_messages() shows this text to those who
        // read the thread meanwhile and abort() stores it.
        run.reply.content += piece;
        emit(thread_id, entry, "delta", { { "message_id", reply_id }, { "text", piece } });
    }
    if (run.next < run.pieces.size()) {
        m_schedule(m_settings.pacing, [this, thread_id, reply_id] { step(thread_id, reply_id); });
        return;
    }
    // finish() empties entry.run, so `run` must not be touched after this call; forget_if_idle()
    // may then erase the entry itself.
    finish(thread_id, entry, "completed", m_now_ms());
    forget_if_idle(thread_id);
}

// Ends the run with "completed" or "aborted". The entry must have a run, and callers follow with
// forget_if_idle().
void Chat::finish(std::string const& thread_id, Live& entry, std::string_view status, std::int64_t now_ms)
{
    // Taken out before the writes: should one of them throw, the thread is no longer marked as
    // running and can take a new message.
    auto run = std::move(*entry.run);
    entry.run.reset();
    run.reply.status = status;
    // Stored before the event goes out, so whoever reads the thread on hearing of the end finds
    // the full text.
    must(m_store.put_message(run.reply));
    // The status doubles as the event's kind, and the event carries the whole message, not just
    // the last piece.
    emit(thread_id, entry, status, { { "message", message_json(run.reply) } });
    // Deltas raised the number in memory only; this catches the database up, which lets the entry
    // be forgotten.
    must(m_store.set_sequence(thread_id, entry.sequence, now_ms));
    auto what = status == "completed" ? "Answered in \"" : "Stopped in \"";
    m_screens.add_line(run.user_id, scribe::agent_id, what + run.title + "\"", now_ms);
}

Response Chat::abort(ChatThread const& thread, std::int64_t now_ms)
{
    auto found = m_live.find(thread.id);
    // Nothing to stop is no error: an abort that arrives just after the reply ended gets 200 with
    // false.
    if (found == m_live.end() || !found->second.run)
        return answer(200, { { "aborted", false } });
    // The reply keeps the pieces sent so far. The step already planned will find no run with its
    // id and return.
    finish(thread.id, found->second, "aborted", now_ms);
    forget_if_idle(thread.id);
    return answer(200, { { "aborted", true } });
}

Response Chat::remove(ChatThread const& thread)
{
    if (auto found = m_live.find(thread.id); found != m_live.end()) {
        // Readers are told to end before the entry goes, as afterwards nothing here could reach
        // their queues. A step still planned finds no entry and stops.
        for (auto const& reader : found->second.readers) {
            if (auto queue = reader.lock())
                queue->finish();
        }
        m_live.erase(found);
    }
    must(m_store.remove_thread(thread.id));
    return Response { 204, {}, {} };
}

// A new reader gets events from now on, none from before. A client that opens the stream first and
// reads the messages second misses nothing: if they come with sequence 12, it drops event 12 and
// applies 13.
EventStream Chat::events(ChatThread const& thread)
{
    // The stream owns the queue and the entry holds only a weak reference, so a reader that leaves
    // expires without having to sign off.
    auto queue = std::make_shared<EventQueue>(m_stream_queue_bytes);
    auto& entry = live(thread);
    // Clears out readers that have left, which would otherwise pile up in a thread where no events
    // are sent.
    std::erase_if(entry.readers, [](auto const& reader) { return reader.expired(); });
    entry.readers.push_back(queue);
    return EventStream { Response { 200, { { "Content-Type", "text/event-stream" } }, {} }, std::move(queue), m_settings.heartbeat };
}

void Chat::add_messages(json& out, ChatThread const& thread)
{
    // The reply that streams is read as far as it has come. It stays in memory until it ends:
    // stored at every step, a long reply would cost a write of all its text so far per piece.
    auto found = m_live.find(thread.id);
    // Points into the live entry, which stays put because nothing in this method changes m_live.
    auto const* run = found != m_live.end() && found->second.run ? &*found->second.run : nullptr;
    auto list = json::array();
    // The stored copy of a running reply is still empty, so the one in memory takes its place,
    // matched by id.
    for (auto const& message : must(m_store.messages(thread.id)))
        list.push_back(message_json(run && run->reply.id == message.id ? run->reply : message));
    out["messages"] = std::move(list);
    // The messages hold every event up to this one: a reader applies only those after it.
    out["sequence"] = found != m_live.end() ? found->second.sequence : thread.sequence;
}

Chat::Live& Chat::live(ChatThread const& thread)
{
    auto [found, added] = m_live.try_emplace(thread.id);
    // Only a new entry takes the stored number, and counting goes on from it: after 7 comes 8. An
    // existing entry may be ahead of the database and must not be set back.
    if (added)
        found->second.sequence = thread.sequence;
    return found->second;
}

// Sends one event to every open reader of the thread. `data` is taken by value because the two
// members common to all events are added to it.
void Chat::emit(std::string const& thread_id, Live& entry, std::string_view kind, json data)
{
    data["kind"] = kind;
    data["thread_id"] = thread_id;
    // The number goes up even when nobody listens, so that it also tells how far the messages have
    // come.
    auto event = sse_event(++entry.sequence, "chat", data.dump());
    // Pushes and tidies up in one pass: readers that have gone are dropped, and so is a queue that
    // reports itself cut after the push.
    std::erase_if(entry.readers, [&](auto const& reader) {
        auto queue = reader.lock();
        if (!queue)
            return true;
        queue->push(event);
        return queue->is_cut();
    });
}

// Keeps m_live down to threads with a run or a reader. An entry can go because finish() has stored
// its number, from which live() starts again. References to the entry are invalid afterwards.
void Chat::forget_if_idle(std::string const& thread_id)
{
    auto found = m_live.find(thread_id);
    if (found == m_live.end() || found->second.run)
        return;
    std::erase_if(found->second.readers, [](auto const& reader) { return reader.expired(); });
    if (found->second.readers.empty())
        m_live.erase(found);
}

bool Chat::is_running(std::string const& thread_id) const
{
    auto found = m_live.find(thread_id);
    return found != m_live.end() && found->second.run.has_value();
}

json Chat::thread_json(ChatThread const& thread) const
{
    // "running" comes from m_live, not from the thread's row, so it is right even for a copy read
    // earlier.
    return {
        { "id", thread.id },
        { "agent_id", thread.agent_id },
        { "title", thread.title },
        { "archived", thread.archived },
        { "created_at", thread.created_at },
        { "updated_at", thread.updated_at },
        { "running", is_running(thread.id) },
    };
}

Response Chat::computers_route(ChatRequest const& request, std::string_view id)
{
    if (id.empty()) {
        auto list = json::array();
        for (auto const& computer : must(m_store.computers(request.user_id)))
            list.push_back(computer_json(computer));
        return answer(200, { { "computers", list } });
    }
    if (id.find('/') != std::string_view::npos)
        return json_error(404, "not_found", "There is nothing at this address.");
    if (request.method != "PATCH")
        return method_not_allowed(request.method, "PATCH");
    auto body = body_object(request.body);
    if (!body)
        return not_an_object();
    auto name = short_text(*body, "name", longest_computer_name);
    if (!name)
        return json_error(400, "invalid_name", "A computer's name is 1 to 64 characters.");
    // The user's id goes along with the computer's, and an empty result becomes a 404.
    auto renamed = must(m_store.rename_computer(request.user_id, id, *name));
    if (!renamed)
        return json_error(404, "computer_not_found", "There is no such computer.");
    return answer(200, { { "computer", computer_json(*renamed) } });
}

} // namespace quenderly::server
