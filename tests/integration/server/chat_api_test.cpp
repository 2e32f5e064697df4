// The chat API of the desktop app's chat page: its refusals, threads, a message's events from
// created to completed, a read while a reply streams, abort, heartbeats, the screen's tickets,
// a reader too slow to keep up, and the user's computers.
#include <condition_variable>
#include <mutex>
#include <thread>

#include "device_key/device_key.h"
#include "platform/key_store.h"
#include "raw_peer.h"
#include "server/scribe.h"
#include "server/screens.h"
#include "vantrel_fixture.h"

namespace quenderly::server::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// One block of the stream. A block without an id line, such as a heartbeat, leaves `id` empty. An
// empty optional compares as less than any number, which matters where tests compare ids with a
// sequence.
struct SseEvent {
    std::optional<std::int64_t> id;
    std::string name;
    std::string data;

    // The data is parsed anew on each call. Text that is not JSON gives a discarded value instead
    // of an exception from the parser.
    json payload() const { return json::parse(data, nullptr, false); }
};

// A thread's event stream read with the shell's HTTP client, its events collected as they come.
class EventListener {
public:
    // Starts the stream and returns without waiting for an answer, so callers ask status() before
    // they count on being connected. The handlers hold their own shared pointer to the state, so
    // one that runs late still finds it alive after the listener is gone.
    EventListener(Vantrel const& vantrel, std::string_view path, std::string const& cookie, Origin origin = Origin::Own)
        : m_state(std::make_shared<State>())
    {
        net::Request request { "GET", vantrel.url(path),
            with_origin(vantrel, origin, { { "Accept", "text/event-stream" }, { "Cookie", cookie } }), {} };
        request.request_timeout = 0ms;
        net::StreamHandler handler;
        // Status and content type are set under one lock: whoever has seen a status other than 0
        // also sees the content type that came with it.
        handler.on_head = [state = m_state](net::Response const& head) {
            std::lock_guard lock(state->mutex);
            state->status = head.status;
            state->content_type = head.header("Content-Type").value_or("");
            state->changed.notify_all();
            return net::Flow::Continue;
        };
        // Pieces of the body need not match events, so text is kept until a blank line ends a
        // block. Pieces "id: 1\nev" and "ent: chat\n\n" make one event together, and a piece with
        // two blank lines gives two events at once.
        handler.on_piece = [state = m_state](std::string_view piece) {
            std::lock_guard lock(state->mutex);
            state->text += piece;
            for (auto end = state->text.find("\n\n"); end != std::string::npos; end = state->text.find("\n\n")) {
                // parse() reads a view into `text` and copies what it keeps, so it has to run
                // before the erase below, which drops the block and both of its newlines.
                state->events.push_back(parse(std::string_view(state->text).substr(0, end)));
                state->text.erase(0, end + 2);
            }
            state->changed.notify_all();
            return net::Flow::Continue;
        };
        // Success and failure count alike as the end. Setting `ended` releases every wait, so a
        // stream that breaks off fails a test at once rather than after the full 10 s.
        handler.on_end = [state = m_state](Result<void>) {
            std::lock_guard lock(state->mutex);
            state->ended = true;
            state->changed.notify_all();
        };
        vantrel.client().stream(std::move(request), std::move(handler), m_cancellation);
    }

    // Cancels the stream and gives it up to 10 s to report its end. The cancel comes before the
    // lock because on_end needs the same mutex. If the wait runs out, the handlers' shared state
    // keeps them valid.
    ~EventListener()
    {
        m_cancellation.cancel();
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait_for(lock, 10s, [&] { return m_state->ended; });
    }

    // Waits up to 10 s for `done` to hold of the events so far; gives them either way.
    std::vector<SseEvent> wait_for(std::function<bool(std::vector<SseEvent> const&)> const& done)
    {
        // The predicate runs with the mutex held, so it must not call back into this listener. It
        // sees everything since the stream opened, and may hold at once because of an old event.
        // The result is a copy, unaffected by events that come later.
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait_for(lock, 10s, [&] { return done(m_state->events) || m_state->ended; });
        return m_state->events;
    }

    // Waits for the response head, not for events. It gives 0 if the stream ended without a head
    // or none came within 10 s.
    std::uint16_t status()
    {
        std::unique_lock lock(m_state->mutex);
        m_state->changed.wait_for(lock, 10s, [&] { return m_state->status != 0 || m_state->ended; });
        return m_state->status;
    }
    // Does not wait: call it after status() has returned, or it may still be empty.
    std::string content_type()
    {
        std::lock_guard lock(m_state->mutex);
        return m_state->content_type;
    }

private:
    // What the client's callbacks and the test thread share, all guarded by `mutex`. `text` holds
    // just the unfinished tail of the stream; complete blocks have moved to `events`. `changed` is
    // notified after each update, as the waits test several of these fields.
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        std::uint16_t status = 0;
        std::string content_type;
        std::string text;
        std::vector<SseEvent> events;
        bool ended = false;
    };

    // Reads the fields the tests need and skips other lines, comments included. Several data lines
    // are joined with a newline, as the event stream format asks. "id: 3\nevent: chat\ndata: {}"
    // gives id 3, name "chat" and data "{}".
    static SseEvent parse(std::string_view block)
    {
        SseEvent event;
        while (!block.empty()) {
            auto end = block.find('\n');
            auto line = block.substr(0, end);
            // The last line has no newline after it. Without this check npos + 1 would wrap to 0,
            // the whole block would come back and the loop would not end.
            block = end == std::string_view::npos ? std::string_view {} : block.substr(end + 1);
            if (line.starts_with("id: "))
                event.id = std::stoll(std::string(line.substr(4)));
            else if (line.starts_with("event: "))
                event.name = line.substr(7);
            else if (line.starts_with("data: "))
                event.data += (event.data.empty() ? "" : "\n") + std::string(line.substr(6));
        }
        return event;
    }

    std::shared_ptr<State> m_state;
    net::Cancellation m_cancellation;
};

// Whether a "chat" event of this kind has come.
auto has_chat(std::string_view kind)
{
    // The predicate owns a copy of the kind, so it may outlive the text it was made from. The name
    // is tested first, so other events' data is not parsed. An event of an earlier reply on the
    // same listener satisfies it too.
    return [kind = std::string(kind)](std::vector<SseEvent> const& events) {
        return std::ranges::any_of(events, [&](SseEvent const& event) { return event.name == "chat" && event.payload()["kind"] == kind; });
    };
}

// Drops heartbeats and other events and keeps the order, so that tests can index events and check
// their ids without gaps.
std::vector<SseEvent> chat_events(std::vector<SseEvent> const& events)
{
    std::vector<SseEvent> out;
    std::ranges::copy_if(events, std::back_inserter(out), [](SseEvent const& event) { return event.name == "chat"; });
    return out;
}

// Gives each test a Vantrel of its own with Alice signed in. Fixtures derived from it change
// nothing but the options. Bob signs in just in the tests that need a second user.
class ChatApi : public ::testing::Test {
protected:
    explicit ChatApi(VantrelOptions options = {})
        : vantrel(options)
        , alice(vantrel.sign_in("alice", alice_password))
    {
    }

    // Sends the Vantrel's own Origin, so requests that change something pass the origin check and
    // a test sees the answer of the route itself.
    net::Response call(std::string method, std::string_view path, std::string const& cookie, std::string body = {}) const
    {
        net::Headers headers { { "Origin", vantrel.origin() }, { "Cookie", cookie } };
        if (!body.empty())
            headers.emplace_back("Content-Type", "application/json");
        return vantrel.send(std::move(method), path, std::move(headers), std::move(body));
    }
    // A null `body` means no body at all. The status is not checked: a refusal comes back as its
    // JSON, which lets callers look at "error" directly.
    json call_json(std::string method, std::string_view path, std::string const& cookie, json const& body = nullptr) const
    {
        auto answer = call(std::move(method), path, cookie, body.is_null() ? std::string() : body.dump());
        return json_of(answer);
    }

    // EXPECT is used because ASSERT cannot be used in a function that returns a value. After a
    // refusal the missing id cannot turn into a string, so the conversion throws and the test
    // stops here.
    std::string new_thread(std::string const& cookie, std::string title = "A thread")
    {
        auto made = call("POST", "/api/chat/threads", cookie, json { { "agent_id", "scribe" }, { "title", title } }.dump());
        EXPECT_EQ(made.status, 201) << made.body;
        return json_of(made)["thread"]["id"];
    }

    // Posts as Alice and gives the whole answer, since callers tell 202, accepted with the reply
    // still to come, from 409, the agent is busy.
    net::Response post_message(std::string const& thread, std::string const& content)
    {
        return call("POST", "/api/chat/threads/" + thread + "/messages", alice, json { { "content", content } }.dump());
    }

    // Declared before `alice`: members are initialised in this order, and signing in needs the
    // Vantrel to exist.
    Vantrel vantrel;
    std::string alice;
};

enum class Caller { Alice, Bob, SignedOut };

// One request and the answer it must get. The test also wants a JSON object in every answer, so
// requests answered without a body, such as a successful DELETE, do not fit in here.
struct ApiCase {
    char const* method;
    char const* path; // "{thread}" stands for a thread of Alice's
    char const* body;
    Caller caller;
    std::uint16_t status;
    char const* error; // nullptr: a success
};

// All cases share one thread and run in order. The ones that succeed leave that thread as it is,
// which is what allows the checks at the end to demand an untouched thread. A new case has to keep
// to this.
TEST_F(ChatApi, AnswersAndRefusals)
{
    auto bob = vantrel.sign_in("bob", bob_password);
    auto thread = new_thread(alice);
    // Bob gets the same thread_not_found for Alice's thread as Alice gets for an id that does not
    // exist, so the answer does not tell him the thread is there. For an unknown computer, a body
    // without a name gives invalid_name rather than computer_not_found: the body is checked before
    // the computer is looked up.
    ApiCase const cases[] = {
        { "GET", "/api/chat/agents", "", Caller::Alice, 200, nullptr },
        { "GET", "/api/chat/agents", "", Caller::SignedOut, 401, "unauthorized" },
        { "POST", "/api/chat/agents", "{}", Caller::Alice, 405, "method_not_allowed" },
        { "GET", "/api/chat/agents/scribe/models", "", Caller::Alice, 200, nullptr },
        { "GET", "/api/chat/agents/scribe/commands", "", Caller::Alice, 200, nullptr },
        { "GET", "/api/chat/agents/nobody/models", "", Caller::Alice, 404, "agent_not_found" },
        { "POST", "/api/chat/agents/scribe/screen", "", Caller::Alice, 200, nullptr },
        { "GET", "/api/chat/agents/scribe/screen", "", Caller::Alice, 405, "method_not_allowed" },
        { "POST", "/api/chat/agents/nobody/screen", "", Caller::Alice, 404, "agent_not_found" },
        { "GET", "/api/chat/threads?agent_id=scribe", "", Caller::Alice, 200, nullptr },
        { "GET", "/api/chat/threads", "", Caller::Alice, 400, "agent_required" },
        { "GET", "/api/chat/threads?agent_id=nobody", "", Caller::Alice, 404, "agent_not_found" },
        { "GET", "/api/chat/threads?agent_id=scribe&limit=0", "", Caller::Alice, 400, "invalid_limit" },
        { "GET", "/api/chat/threads?agent_id=scribe&limit=5x", "", Caller::Alice, 400, "invalid_limit" },
        { "POST", "/api/chat/threads", "[]", Caller::Alice, 400, "invalid_body" },
        { "POST", "/api/chat/threads", "{}", Caller::Alice, 400, "agent_required" },
        { "POST", "/api/chat/threads", R"({"agent_id":"scribe","title":" "})", Caller::Alice, 400, "invalid_title" },
        { "POST", "/api/chat/threads", R"({"agent_id":"scribe"})", Caller::SignedOut, 401, "unauthorized" },
        { "GET", "/api/chat/threads/{thread}", "", Caller::Alice, 200, nullptr },
        { "GET", "/api/chat/threads/{thread}", "", Caller::Bob, 404, "thread_not_found" },
        { "GET", "/api/chat/threads/nothing-here", "", Caller::Alice, 404, "thread_not_found" },
        { "PATCH", "/api/chat/threads/{thread}", R"({"title":"Mine"})", Caller::Bob, 404, "thread_not_found" },
        { "PATCH", "/api/chat/threads/{thread}", R"({"title":""})", Caller::Alice, 400, "invalid_title" },
        { "PATCH", "/api/chat/threads/{thread}", R"({"title":7})", Caller::Alice, 400, "invalid_title" },
        { "PUT", "/api/chat/threads/{thread}", "{}", Caller::Alice, 405, "method_not_allowed" },
        { "DELETE", "/api/chat/threads/{thread}", "", Caller::Bob, 404, "thread_not_found" },
        { "POST", "/api/chat/threads/{thread}/archive", "", Caller::Bob, 404, "thread_not_found" },
        { "POST", "/api/chat/threads/{thread}/messages", R"({"content":"hi"})", Caller::Bob, 404, "thread_not_found" },
        { "POST", "/api/chat/threads/{thread}/messages", R"({"content":" \n"})", Caller::Alice, 400, "empty_message" },
        { "POST", "/api/chat/threads/{thread}/messages", R"({"text":"hi"})", Caller::Alice, 400, "empty_message" },
        { "POST", "/api/chat/threads/{thread}/messages", R"({"content":"hi","model":"gpt"})", Caller::Alice, 400, "unknown_model" },
        { "GET", "/api/chat/threads/{thread}/messages", "", Caller::Alice, 405, "method_not_allowed" },
        { "POST", "/api/chat/threads/{thread}/abort", "", Caller::Bob, 404, "thread_not_found" },
        { "GET", "/api/chat/threads/{thread}/questions", "", Caller::Alice, 200, nullptr },
        { "GET", "/api/chat/threads/{thread}/events", "", Caller::Bob, 404, "thread_not_found" },
        { "GET", "/api/chat/threads/{thread}/events", "", Caller::SignedOut, 401, "unauthorized" },
        { "GET", "/api/chat/threads/{thread}/elsewhere", "", Caller::Alice, 404, "not_found" },
        { "GET", "/api/chat/groups", "", Caller::Alice, 404, "not_found" },
        { "GET", "/api/computers", "", Caller::Alice, 200, nullptr },
        { "POST", "/api/computers", "{}", Caller::Alice, 405, "method_not_allowed" },
        { "PATCH", "/api/computers/unknown", R"({"name":"Desk"})", Caller::Alice, 404, "computer_not_found" },
        { "PATCH", "/api/computers/unknown", R"({"access":"off"})", Caller::Alice, 400, "invalid_name" },
        { "GET", "/api/computers/unknown", "", Caller::Alice, 405, "method_not_allowed" },
    };
    for (auto const& c : cases) {
        std::string path = c.path;
        if (auto at = path.find("{thread}"); at != std::string::npos)
            path.replace(at, 8, thread);
        SCOPED_TRACE(std::string(c.method) + " " + path);
        // Every case carries the right Origin, signed out or not, so a refusal comes from the rule
        // under test and not from the origin check.
        net::Headers headers { { "Origin", vantrel.origin() } };
        if (c.caller != Caller::SignedOut)
            headers.emplace_back("Cookie", c.caller == Caller::Bob ? bob : alice);
        auto answer = vantrel.send(c.method, path, headers, c.body);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        EXPECT_EQ(answer.header("Content-Type"), "application/json");
        auto body = json_of(answer);
        if (c.error) {
            EXPECT_EQ(body.value("error", ""), c.error);
            EXPECT_FALSE(body.value("message", "").empty());
        } else {
            EXPECT_TRUE(body.is_object() && !body.contains("error")) << answer.body;
        }
    }
    // None of the refusals touched Alice's thread.
    auto kept = call_json("GET", "/api/chat/threads/" + thread, alice);
    EXPECT_EQ(kept["thread"]["title"], "A thread");
    EXPECT_EQ(kept["messages"], json::array());
    // A thread's events are numbered from 1, so 0 shows that no refused message or abort left an
    // event behind.
    EXPECT_EQ(kept["sequence"], 0);
}

// No error field is needed here: each 403 with a body must say cross_origin, whatever the route.
struct OriginCase {
    char const* method;
    char const* path; // "{thread}" stands for a thread of Alice's
    char const* body;
    Origin origin;
    std::uint16_t status;
};

// A browser leaves Origin off a same-origin GET or HEAD (an EventSource's too): a read may come
// without one. Whatever changes something must show the Vantrel's; another site's is refused
// for every method.
TEST_F(ChatApi, OnlyReadsMayComeWithoutTheVantrelsOrigin)
{
    auto thread = new_thread(alice);
    // The origin is checked before the route's own rules: PUT without one gets 403 here, though
    // with the right one it is a 405, and an unknown computer gives 403 rather than 404. The POST
    // with the Vantrel's Origin shows the body is good, so the two that repeat it fail for their
    // origin alone.
    OriginCase const cases[] = {
        { "GET", "/api/chat/agents", "", Origin::None, 200 },
        { "HEAD", "/api/chat/agents", "", Origin::None, 200 },
        { "GET", "/api/chat/threads/{thread}", "", Origin::None, 200 },
        { "HEAD", "/api/chat/threads/{thread}/questions", "", Origin::None, 200 },
        { "GET", "/api/computers", "", Origin::None, 200 },
        { "GET", "/api/chat/agents", "", Origin::Foreign, 403 },
        { "HEAD", "/api/chat/agents", "", Origin::Foreign, 403 },
        { "GET", "/api/chat/threads/{thread}", "", Origin::Foreign, 403 },
        { "GET", "/api/computers", "", Origin::Foreign, 403 },
        { "POST", "/api/chat/threads", R"({"agent_id":"scribe"})", Origin::Own, 201 },
        { "POST", "/api/chat/threads", R"({"agent_id":"scribe"})", Origin::None, 403 },
        { "POST", "/api/chat/threads", R"({"agent_id":"scribe"})", Origin::Foreign, 403 },
        { "POST", "/api/chat/threads/{thread}/messages", R"({"content":"hi"})", Origin::None, 403 },
        { "POST", "/api/chat/threads/{thread}/archive", "", Origin::None, 403 },
        { "POST", "/api/chat/agents/scribe/screen", "", Origin::None, 403 },
        { "POST", "/api/chat/agents/scribe/screen", "", Origin::Foreign, 403 },
        { "PATCH", "/api/chat/threads/{thread}", R"({"title":"Taken"})", Origin::None, 403 },
        { "PATCH", "/api/chat/threads/{thread}", R"({"title":"Taken"})", Origin::Foreign, 403 },
        { "DELETE", "/api/chat/threads/{thread}", "", Origin::None, 403 },
        { "DELETE", "/api/chat/threads/{thread}", "", Origin::Foreign, 403 },
        { "PUT", "/api/chat/threads/{thread}", "{}", Origin::None, 403 },
        { "PATCH", "/api/computers/unknown", R"({"name":"Desk"})", Origin::None, 403 },
    };
    for (auto const& c : cases) {
        std::string path = c.path;
        if (auto at = path.find("{thread}"); at != std::string::npos)
            path.replace(at, 8, thread);
        // Indexed by the value of Origin, so the labels must stand in the order of that enum:
        // None, Own, Foreign.
        constexpr char const* shown[] = { "no Origin", "the Vantrel's Origin", "another site's Origin" };
        SCOPED_TRACE(fmt::format("{} {} with {}", c.method, path, shown[static_cast<int>(c.origin)]));
        net::Headers headers { { "Cookie", alice } };
        if (*c.body)
            headers.emplace_back("Content-Type", "application/json");
        auto answer = vantrel.send(c.method, path, with_origin(vantrel, c.origin, std::move(headers)), c.body);
        EXPECT_EQ(answer.status, c.status) << answer.body;
        // An answer to HEAD carries no body, so there is no error code to read.
        if (c.status == 403 && std::string_view(c.method) != "HEAD") {
            EXPECT_EQ(json_of(answer).value("error", ""), "cross_origin");
        }
    }
    auto kept = call_json("GET", "/api/chat/threads/" + thread, alice);
    EXPECT_EQ(kept["thread"]["title"], "A thread");
    EXPECT_EQ(kept["thread"]["archived"], false);
    EXPECT_EQ(kept["messages"], json::array());
    EXPECT_EQ(kept["sequence"], 0);
}

// The Vantrel's own page opens a thread's events with an EventSource, which sends no Origin;
// another site's page gets no stream.
TEST_F(ChatApi, AStreamOpensWithoutOriginButNotForAnotherSite)
{
    auto thread = new_thread(alice);
    auto path = "/api/chat/threads/" + thread + "/events";
    EventListener foreign(vantrel, path, alice, Origin::Foreign);
    EXPECT_EQ(foreign.status(), 403);
    EventListener listener(vantrel, path, alice, Origin::None);
    ASSERT_EQ(listener.status(), 200);
    EXPECT_EQ(listener.content_type(), "text/event-stream");
    ASSERT_EQ(post_message(thread, "hello").status, 202);
    // wait_for() also returns when time runs out, so the predicate is applied once more to its
    // result to tell success from a timeout.
    EXPECT_TRUE(has_chat("completed")(listener.wait_for(has_chat("completed"))));
}

// Whole JSON values are compared, so an added agent, model or field fails this test until the
// expected text is changed with it.
TEST_F(ChatApi, PageDataNamesTheAgents)
{
    auto page = call_json("GET", "/api/chat/page", alice);
    EXPECT_EQ(page["chat"]["shell"]["theme"], "luma");
    EXPECT_EQ(page["user"]["name"], "alice");
    EXPECT_EQ(page["agents"], json::parse(R"([{"id":"scribe","name":"Scribe","default_model":"scribe"}])"));
    EXPECT_EQ(call_json("GET", "/api/chat/agents", alice)["agents"], page["agents"]);
    EXPECT_EQ(call_json("GET", "/api/chat/agents/scribe/models", alice),
        json::parse(R"({"default":"scribe","models":[{"id":"scribe","name":"Scribe"},{"id":"scribe-brief","name":"Scribe Brief"}]})"));
    EXPECT_EQ(call_json("GET", "/api/chat/agents/scribe/commands", alice)["commands"][0]["name"], "count");
}

// Follows two threads through the list, which holds the user's unarchived threads with the last
// changed first, and checks after each change what the list shows.
TEST_F(ChatApi, ThreadsAreListedRenamedArchivedAndRemovedPerUser)
{
    auto first = new_thread(alice, "First");
    // Moves the clock on so the two threads get different times. With equal times the order of the
    // list would not be settled.
    vantrel.advance(1s);
    auto made = call("POST", "/api/chat/threads", alice, R"({"agent_id":"scribe"})");
    ASSERT_EQ(made.status, 201);
    auto second = json_of(made)["thread"];
    EXPECT_EQ(second["title"], "New chat");
    EXPECT_EQ(second["archived"], false);
    EXPECT_EQ(second["running"], false);

    // `query` is put straight after the agent's id, so it has to be empty or begin with "&".
    auto titles = [&](std::string const& query) {
        std::vector<std::string> out;
        auto listed = call_json("GET", "/api/chat/threads?agent_id=scribe" + query, alice);
        for (auto const& thread : listed["threads"])
            out.push_back(thread["title"]);
        return out;
    };
    EXPECT_EQ(titles(""), (std::vector<std::string> { "New chat", "First" }));
    EXPECT_EQ(titles("&limit=1"), (std::vector<std::string> { "New chat" }));

    vantrel.advance(1s);
    // The spaces around the title are cut off before it is stored. A title of nothing but spaces
    // is refused, as AnswersAndRefusals shows.
    auto renamed = call_json("PATCH", "/api/chat/threads/" + first, alice, { { "title", "  Renamed  " } });
    EXPECT_EQ(renamed["thread"]["title"], "Renamed");
    EXPECT_EQ(titles(""), (std::vector<std::string> { "Renamed", "New chat" })) << "the renamed thread changed last";

    auto only_thread = call_json("GET", "/api/chat/threads/" + first + "?fields=thread", alice);
    EXPECT_EQ(only_thread["thread"]["title"], "Renamed");
    EXPECT_FALSE(only_thread.contains("messages"));

    auto archived = call_json("POST", "/api/chat/threads/" + second["id"].get<std::string>() + "/archive", alice);
    EXPECT_EQ(archived["thread"]["archived"], true);
    EXPECT_EQ(titles(""), (std::vector<std::string> { "Renamed" }));

    auto bob = vantrel.sign_in("bob", bob_password);
    EXPECT_EQ(call_json("GET", "/api/chat/threads?agent_id=scribe", bob)["threads"], json::array());

    EXPECT_EQ(call("DELETE", "/api/chat/threads/" + first, alice).status, 204);
    EXPECT_EQ(call_json("GET", "/api/chat/threads/" + first, alice)["error"], "thread_not_found");
    EXPECT_EQ(titles(""), std::vector<std::string> {});
}

// Compares three views of one reply: the deltas joined, the message in the completed event, and
// the message a later read gives. All three must hold the same text.
TEST_F(ChatApi, AMessagesEventsRunFromCreatedToCompleted)
{
    auto thread = new_thread(alice);
    auto path = "/api/chat/threads/" + thread + "/events";
    EventListener listener(vantrel, path, alice);
    // The message is posted after the head has come because a stream does not replay: events from
    // before it opened would be missed.
    ASSERT_EQ(listener.status(), 200);
    EXPECT_EQ(listener.content_type(), "text/event-stream");

    auto posted = post_message(thread, "one two three four five six seven");
    ASSERT_EQ(posted.status, 202) << posted.body;
    auto reply_id = json_of(posted)["reply"]["id"];
    auto events = chat_events(listener.wait_for(has_chat("completed")));
    // Guards the indexing below, and keeps the unsigned `kinds.size() - 3` from wrapping round.
    ASSERT_GE(events.size(), 5u);

    std::vector<std::string> kinds;
    std::string streamed;
    for (std::size_t i = 0; i < events.size(); ++i) {
        // Ids count up from 1 without gaps, so a client can tell from the ids alone that it missed
        // nothing.
        EXPECT_EQ(events[i].id, static_cast<std::int64_t>(i + 1));
        auto payload = events[i].payload();
        EXPECT_EQ(payload["thread_id"], thread);
        kinds.push_back(payload["kind"]);
        if (payload["kind"] == "delta") {
            EXPECT_EQ(payload["message_id"], reply_id);
            streamed += payload["text"].get<std::string>();
        }
    }
    EXPECT_EQ(kinds.front(), "created");
    EXPECT_EQ(kinds[1], "created");
    EXPECT_EQ(kinds.back(), "completed");
    // Three events are not deltas: the user's message created, the reply created, and the
    // completed reply at the end. With 4 deltas there are 7 events, and 7 - 3 = 4.
    EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "delta"), static_cast<long>(kinds.size() - 3)) << "deltas in between";
    EXPECT_GE(kinds.size() - 3, 3u) << "the reply comes a few words at a time";
    EXPECT_EQ(events[0].payload()["message"]["role"], "user");
    EXPECT_EQ(events[1].payload()["message"]["status"], "streaming");

    auto const expected = std::string("**Scribe** read 7 words.\n\n> one two three four five six seven\n");
    EXPECT_EQ(streamed, expected);
    auto completed = events.back().payload()["message"];
    EXPECT_EQ(completed["content"], expected);
    EXPECT_EQ(completed["status"], "completed");

    auto read = call_json("GET", "/api/chat/threads/" + thread, alice);
    auto stored = read["messages"];
    ASSERT_EQ(stored.size(), 2u);
    EXPECT_EQ(stored[0]["content"], "one two three four five six seven");
    EXPECT_EQ(stored[1], completed);
    EXPECT_EQ(read["sequence"], *events.back().id) << "the read holds every event so far";

    // A later stream of the thread goes on numbering where the last left off.
    auto last_id = *events.back().id;
    EventListener later(vantrel, path, alice);
    ASSERT_EQ(later.status(), 200);
    ASSERT_EQ(post_message(thread, "/count a b").status, 202);
    auto more = chat_events(later.wait_for(has_chat("completed")));
    ASSERT_FALSE(more.empty());
    // The first id the new stream hears comes right after the last one of the old reply, which
    // shows both that numbering belongs to the thread and that old events are not sent again.
    EXPECT_EQ(more.front().id, last_id + 1);
    EXPECT_EQ(more.back().payload()["message"]["content"], "The message has **2 words**.\n");
}

// The pacing keeps a reply running long enough for the tests to send other requests while it
// streams.
class ChatApiPaced : public ChatApi {
protected:
    ChatApiPaced()
        : ChatApi(VantrelOptions { .chat = { .pacing = 100ms } })
    {
    }
};

TEST_F(ChatApiPaced, AbortStopsTheReplyAndFreesTheAgent)
{
    auto thread = new_thread(alice);
    EventListener listener(vantrel, "/api/chat/threads/" + thread + "/events", alice);
    ASSERT_EQ(listener.status(), 200);
    std::string words;
    for (int i = 0; i < 40; ++i)
        words += "word" + std::to_string(i) + " ";
    auto posted = post_message(thread, words);
    ASSERT_EQ(posted.status, 202);
    auto reply_id = json_of(posted)["reply"]["id"];

    // The first reply is still streaming, so a second message is refused and leaves no event or
    // message behind: further down, the aborted reply is still the second message of the thread.
    auto busy = post_message(thread, "and another");
    EXPECT_EQ(busy.status, 409);
    EXPECT_EQ(json_of(busy)["error"], "agent_busy");
    EXPECT_EQ(call_json("GET", "/api/chat/threads/" + thread + "?fields=thread", alice)["thread"]["running"], true);

    // Aborting after the first delta makes sure that there is some text to keep, so comparing the
    // stored content with the deltas means something.
    listener.wait_for(has_chat("delta"));
    EXPECT_EQ(call_json("POST", "/api/chat/threads/" + thread + "/abort", alice)["aborted"], true);
    auto events = chat_events(listener.wait_for(has_chat("aborted")));
    ASSERT_FALSE(events.empty());
    auto aborted = events.back().payload();
    EXPECT_EQ(aborted["kind"], "aborted");
    EXPECT_EQ(aborted["message"]["id"], reply_id);
    EXPECT_EQ(aborted["message"]["status"], "aborted");
    std::string streamed;
    for (auto const& event : events) {
        if (event.payload()["kind"] == "delta")
            streamed += event.payload()["text"].get<std::string>();
    }
    EXPECT_EQ(aborted["message"]["content"], streamed);
    // Shorter than the full reply: the abort took effect midway, and not after the last piece had
    // gone out.
    EXPECT_LT(streamed.size(), scribe::reply(words, "scribe").size());
    // An abort with nothing running is no error; it answers false.
    EXPECT_EQ(call_json("POST", "/api/chat/threads/" + thread + "/abort", alice)["aborted"], false);

    // The agent is free again, and nothing more of the stopped reply comes.
    ASSERT_EQ(post_message(thread, "short one").status, 202);
    // `back()` has something to give here: this listener already holds the events of the aborted
    // reply and does not drop any.
    auto after = chat_events(listener.wait_for([&](auto const& all) { return chat_events(all).back().payload()["kind"] == "completed"; }));
    // Starts after the events already seen, the last of which is the abort. Events without a
    // message_id give an empty string, which differs from the reply's id.
    for (auto it = after.begin() + static_cast<long>(events.size()); it != after.end(); ++it)
        EXPECT_NE(it->payload().value("message_id", ""), reply_id);
    EXPECT_EQ(call_json("GET", "/api/chat/threads/" + thread, alice)["messages"][1]["status"], "aborted");
}

// A read while the reply streams holds its text so far and the sequence of the last event in
// it. A stream opened before the read hears every later event: the two together make the reply.
TEST_F(ChatApiPaced, AReadMidReplyHoldsTheTextSoFarAndTheSequenceItReached)
{
    auto thread = new_thread(alice);
    auto path = "/api/chat/threads/" + thread + "/events";
    EventListener early(vantrel, path, alice);
    ASSERT_EQ(early.status(), 200);
    // Some two hundred pieces: the reply is still streaming when it is read.
    std::string words;
    for (int i = 0; i < 600; ++i)
        words += "word" + std::to_string(i) + " ";
    ASSERT_EQ(post_message(thread, words).status, 202);
    early.wait_for(has_chat("delta"));

    // Opened before the read, and the order matters: an event between a read and a stream opened
    // after it would be in neither. Opened first, the stream may repeat events the read already
    // holds, and the sequence tells which.
    EventListener late(vantrel, path, alice);
    ASSERT_EQ(late.status(), 200);
    auto read = call_json("GET", "/api/chat/threads/" + thread, alice);
    ASSERT_TRUE(read["sequence"].is_number_integer()) << read.dump();
    auto sequence = read["sequence"].get<std::int64_t>();
    ASSERT_EQ(read["messages"].size(), 2u);
    auto reply = read["messages"][1];
    EXPECT_EQ(reply["status"], "streaming");

    // Waits for the event the read reached, as the stream may lag behind the read. Events without
    // an id do not satisfy the comparison.
    auto heard = chat_events(early.wait_for([&](auto const& all) {
        return std::ranges::any_of(all, [&](SseEvent const& event) { return event.id >= sequence; });
    }));
    std::string so_far;
    for (auto const& event : heard) {
        // With a sequence of 5, events 1 and 2 are the two created messages and 3 to 5 are deltas,
        // so the read must hold exactly the text of those three.
        if (event.id <= sequence && event.payload()["kind"] == "delta")
            so_far += event.payload()["text"].get<std::string>();
    }
    EXPECT_FALSE(so_far.empty());
    EXPECT_EQ(reply["content"], so_far);

    // Ends the reply early: some two hundred pieces at 100 ms each take about 20 s, longer than
    // the 10 s a listener waits.
    EXPECT_EQ(call_json("POST", "/api/chat/threads/" + thread + "/abort", alice)["aborted"], true);
    auto after = chat_events(late.wait_for(has_chat("aborted")));
    ASSERT_FALSE(after.empty());
    // Overlap is fine, a gap is not. With a sequence of 5 the late stream may start at 4 or at 6;
    // starting at 7 would mean event 6 was lost.
    EXPECT_LE(after.front().id, sequence + 1) << "nothing after the read was missed";
    std::string joined = reply["content"];
    for (std::size_t i = 0; i < after.size(); ++i) {
        EXPECT_EQ(after[i].id, *after.front().id + static_cast<std::int64_t>(i));
        // Deltas up to the sequence are already part of the content read, and adding them again
        // would double their text.
        if (after[i].id > sequence && after[i].payload()["kind"] == "delta")
            joined += after[i].payload()["text"].get<std::string>();
    }
    auto aborted = after.back().payload()["message"];
    EXPECT_EQ(aborted["content"], joined);

    auto ended = call_json("GET", "/api/chat/threads/" + thread, alice);
    EXPECT_EQ(ended["messages"][1], aborted);
    EXPECT_EQ(ended["sequence"], *after.back().id);
}

class ChatApiHeartbeats : public ChatApi {
protected:
    ChatApiHeartbeats()
        : ChatApi(VantrelOptions { .chat = { .pacing = 0ms, .heartbeat = 50ms } })
    {
    }
};

TEST_F(ChatApiHeartbeats, AQuietStreamSendsHeartbeatsWithData)
{
    auto thread = new_thread(alice);
    EventListener listener(vantrel, "/api/chat/threads/" + thread + "/events", alice);
    // No message is posted, so whatever arrives must be a heartbeat. Three are due after about 150
    // ms, well within the wait.
    auto events = listener.wait_for([](auto const& all) { return all.size() >= 3; });
    ASSERT_GE(events.size(), 3u);
    for (auto const& event : events) {
        EXPECT_EQ(event.name, "stream-heartbeat");
        // A browser's EventSource does not hand an event with empty data to the page, so a
        // heartbeat needs some data to be noticed.
        EXPECT_EQ(event.data, "{}");
        // Without an id a heartbeat takes no number from the thread's sequence, and an EventSource
        // keeps the id of the last real event.
        EXPECT_EQ(event.id, std::nullopt);
    }
}

// A stream's queue of 64 KiB fills quickly once its reader stops keeping up.
class ChatApiSmallQueue : public ChatApi {
protected:
    ChatApiSmallQueue()
        : ChatApi(VantrelOptions { .limits = { .stream_queue_bytes = 64 * 1024 } })
    {
    }
};

TEST_F(ChatApiSmallQueue, AReaderThatFallsBehindIsCutOff)
{
    auto thread = new_thread(alice);
    RawPeer slow(vantrel.port(), "127.0.0.1", RawPeer::Reading::Slowly);
    ASSERT_TRUE(slow.handshake());
    ASSERT_TRUE(slow.send(fmt::format("GET /api/chat/threads/{}/events HTTP/1.1\r\nHost: {}:{}\r\nOrigin: {}\r\nCookie: {}\r\n\r\n",
        thread, host, vantrel.port(), vantrel.origin(), alice)));
    // The head is read before anything is posted, so the stream is known to be open when the flood
    // of events starts.
    ASSERT_EQ(slow.read_status(), 200) << slow.last_answer();

    // Each message's reply runs to thousands of events, far more than the reader takes in.
    std::string long_text;
    // Each "a " is a word of its own, so 60 KiB make 30,720 words, and the many small pieces of
    // the reply each become an event.
    while (long_text.size() < 60 * 1024)
        long_text += "a ";
    // The agent takes one message at a time, so 409 means the last reply is still running and the
    // post is tried again. Only a 202 adds to `sent`, so exactly four messages are accepted.
    for (int sent = 0; sent < 4;) {
        auto posted = post_message(thread, long_text);
        ASSERT_TRUE(posted.status == 202 || posted.status == 409) << posted.body;
        sent += posted.status == 202;
    }
    EXPECT_TRUE(slow.read_until_closed());

    // The thread's stream still serves readers that keep up.
    EventListener listener(vantrel, "/api/chat/threads/" + thread + "/events", alice);
    ASSERT_EQ(listener.status(), 200);
    // Retries until the last long reply is done and the agent accepts the message.
    while (post_message(thread, "still here").status == 409) { }
    EXPECT_TRUE(has_chat("completed")(listener.wait_for(has_chat("completed"))));
}

// The timer is short so that the test can outlast it. The queue is far larger than the events of
// the test, about 5.6 MiB, so the limit for slow readers does not end the stream first.
class ChatApiShortRequestTimer : public ChatApi {
protected:
    // Static, because the constructor passes it to the base class before the object's own members
    // exist, and the test derives its sleep from it.
    static constexpr auto request_timer = 200ms;
    ChatApiShortRequestTimer()
        : ChatApi(VantrelOptions { .limits = { .request_timeout = request_timer, .stream_queue_bytes = 64 * 1024 * 1024 } })
    {
    }
};

// A stream lasts as long as its reader listens: the timer that ends a request that is slow to
// come must not end it. Were it still running, the first write that has to wait for the reader
// would end the stream.
TEST_F(ChatApiShortRequestTimer, AStreamOutlivesTheRequestTimer)
{
    auto thread = new_thread(alice);
    RawPeer reader(vantrel.port(), "127.0.0.1", RawPeer::Reading::Slowly);
    ASSERT_TRUE(reader.handshake());
    ASSERT_TRUE(reader.send(fmt::format("GET /api/chat/threads/{}/events HTTP/1.1\r\nHost: {}:{}\r\nCookie: {}\r\n\r\n",
        thread, host, vantrel.port(), alice)));
    ASSERT_EQ(reader.read_status(), 200) << reader.last_answer();
    // Five times 200 ms is a full second: the timer would have run out long before the first large
    // write.
    std::this_thread::sleep_for(5 * request_timer);
    // Unread, their events (each text three times: the message, a delta, the completed reply)
    // come to far more than the connection's buffers take, some 4 MiB at most on Linux: the
    // server's writes have to wait for the reader.
    constexpr int messages = 40;
    for (int sent = 0; sent < messages;) {
        // One word without spaces, so the text comes in a single large delta. 40 messages of 48
        // KiB, each sent three times, come to about 5.6 MiB.
        auto posted = post_message(thread, std::string(48 * 1024, 'a'));
        ASSERT_TRUE(posted.status == 202 || posted.status == 409) << posted.body;
        sent += posted.status == 202;
    }
    // Reading resumes here. All 40 completed events can arrive only if the stream outlived the
    // writes that had to wait.
    EXPECT_TRUE(reader.read_until(R"("kind":"completed")", messages));
}

// A ticket is redeemed `after_ms` after its issue for `agent`. `user` is who it must turn out to
// belong to, or empty if it must be refused.
struct TicketCase {
    char const* name;
    std::string_view agent;
    std::int64_t after_ms;
    std::optional<std::int64_t> user;
};

TEST(ScreenTickets, AreBoundToUserAndAgentLastAMinuteAndWorkOnce)
{
    // The minute's end is exclusive: 59,999 ms after issue a ticket still works, at 60,000 ms it
    // does not.
    TicketCase const cases[] = {
        { "fresh", "scribe", 0, 7 },
        { "just in time", "scribe", 59'999, 7 },
        { "expired", "scribe", 60'000, std::nullopt },
        { "another agent", "other", 0, std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        Screens screens;
        auto ticket = screens.issue(7, "scribe", 1'000'000);
        // A second user's ticket shows that redeeming finds the owner of the ticket presented, not
        // of the one issued last.
        screens.issue(8, "scribe", 1'000'000);
        EXPECT_EQ(screens.redeem(ticket, c.agent, 1'000'000 + c.after_ms), c.user);
        // Tried again with the right agent and the time of issue, so nothing but the first attempt
        // can be the reason for a refusal. A failed attempt uses the ticket up too.
        EXPECT_EQ(screens.redeem(ticket, "scribe", 1'000'000), std::nullopt) << "a ticket works once";
    }
    Screens screens;
    EXPECT_EQ(screens.redeem("", "scribe", 0), std::nullopt);
    auto one = screens.issue(7, "scribe", 0);
    auto two = screens.issue(7, "scribe", 0);
    EXPECT_NE(one, two);
    // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters.
    EXPECT_GE(one.size(), 43u) << "32 random bytes";
}

TEST_F(ChatApi, ScreenTicketsAreRandomAndNeverLogged)
{
    ::testing::internal::CaptureStderr();
    auto first = call_json("POST", "/api/chat/agents/scribe/screen", alice);
    auto second = call_json("POST", "/api/chat/agents/scribe/screen", alice);
    auto log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(first["protocol"], "quenderly.screen.v1");
    ASSERT_TRUE(first["ticket"].is_string());
    EXPECT_NE(first["ticket"], second["ticket"]);
    // Shows that the log of these requests was really captured. Without it, the check that the
    // ticket is absent would also pass on an empty log.
    EXPECT_NE(log.find("POST /api/chat/agents/scribe/screen 200"), std::string::npos) << log;
    EXPECT_EQ(log.find(first["ticket"].get<std::string>()), std::string::npos);
}

// Links a computer named `name` for the signed-in user and gives its id.
std::string link_computer(Vantrel& vantrel, std::string const& cookie, std::string const& name)
{
    auto keys = fresh_folder();
    auto key = device_key::DeviceKey::load_or_create(platform::KeyStore(keys));
    // The folder goes before the error check, so it is removed either way. The loaded key is still
    // used for its public half afterwards.
    std::filesystem::remove_all(keys);
    if (!key)
        throw std::runtime_error(key.error().detail);
    // Three steps follow: the computer asks with its public key and gets two codes, the signed-in
    // user approves by the user code, and the computer trades the device code for its link. Just
    // the approval carries the user's cookie, which decides whose computer it becomes.
    auto asked = json_of(vantrel.post_json("/api/v1/auth/device",
        { { "computer_request",
            { { "public_key", (*key)->public_key() }, { "name", name }, { "os", "Debian 12" }, { "app_version", "0.2.0" } } } }));
    vantrel.post_json("/api/v1/auth/device/decision", { { "user_code", asked["user_code"] }, { "decision", "approve" } }, cookie);
    vantrel.advance(5s);
    auto linked = json_of(vantrel.post_json("/api/v1/auth/device/token", { { "device_code", asked["device_code"] } }));
    // Throws with the server's answer, since a helper that returns the id has nothing to give and
    // the test could not go on.
    if (!linked["computer_id"].is_string())
        throw std::runtime_error("no link: " + linked.dump());
    return linked["computer_id"];
}

TEST_F(ChatApi, ComputersAreTheUsersOwnAndTakeANewName)
{
    auto bob = vantrel.sign_in("bob", bob_password);
    auto desk = link_computer(vantrel, alice, "Desk");
    auto bobs = link_computer(vantrel, bob, "Bob's laptop");

    auto listed = call_json("GET", "/api/computers", alice)["computers"];
    // Bob's computer is linked as well, so a count of one shows that the list is limited to the
    // user asking.
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["computer_id"], desk);
    EXPECT_EQ(listed[0]["name"], "Desk");
    EXPECT_EQ(listed[0]["os"], "Debian 12");
    EXPECT_EQ(listed[0]["access"], "local");

    auto renamed = call("PATCH", "/api/computers/" + desk, alice, R"({"name":" Studio "})");
    ASSERT_EQ(renamed.status, 200) << renamed.body;
    EXPECT_EQ(json_of(renamed)["computer"]["name"], "Studio");
    EXPECT_EQ(call_json("GET", "/api/computers", alice)["computers"][0]["name"], "Studio");

    // Someone else's computer is refused exactly like one that does not exist, and the read as Bob
    // below shows that its name did not change.
    auto taken = call("PATCH", "/api/computers/" + bobs, alice, R"({"name":"Mine now"})");
    EXPECT_EQ(taken.status, 404);
    EXPECT_EQ(json_of(taken)["error"], "computer_not_found");
    EXPECT_EQ(call_json("GET", "/api/computers", bob)["computers"][0]["name"], "Bob's laptop");
}

// The pieces must keep every space, tab and newline of the text, because clients build the reply
// by joining the deltas as they come.
TEST(ScribeReply, ComesApartIntoPiecesThatJoinAgain)
{
    for (std::string_view text : { "", "one", "  one two three four  ", "a\n\nb c\td e f g", "**Scribe** read 2 words.\n\n> a b\n" }) {
        SCOPED_TRACE(text);
        auto pieces = scribe::pieces(text, 3);
        std::string joined;
        for (auto const& piece : pieces)
            joined += piece;
        EXPECT_EQ(joined, text);
        // An empty text gives no pieces at all, rather than a single empty one.
        EXPECT_EQ(pieces.empty(), text.empty());
    }
    // Three words to a piece, each with the space that follows it, and the remainder in the last:
    // seven words split as 3, 3 and 1.
    EXPECT_EQ(scribe::pieces("a b c d e f g", 3), (std::vector<std::string> { "a b c ", "d e f ", "g" }));
    // Each line is quoted by itself; a blank one becomes a bare ">" without a trailing space,
    // which keeps the quote in one block.
    EXPECT_EQ(scribe::reply("line one\n\nline two", "scribe"), "**Scribe** read 4 words.\n\n> line one\n>\n> line two\n");
    EXPECT_EQ(scribe::reply("line one\n\nline two", "scribe-brief"), "**Scribe** read 4 words.\n");
    // The command word itself is not counted, so "/count" alone has 0 words.
    EXPECT_EQ(scribe::reply("/count", "scribe"), "The message has **0 words**.\n");
    // The command must be a whole word: "/counting" is ordinary text, quoted and counted as one of
    // the 2 words.
    EXPECT_EQ(scribe::reply("/counting things", "scribe"), "**Scribe** read 2 words.\n\n> /counting things\n");
}

} // namespace
} // namespace quenderly::server::testing
