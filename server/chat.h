// The chat API for the desktop app's chat page: the Vantrel's agent with its models and
// commands, the user's threads and messages, each thread's event stream, the agent's screen
// tickets, and the user's computers. Used on the server's worker thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/chat_store.h"
#include "server/event_stream.h"
#include "server/http.h"
#include "server/screens.h"
#include "server/server.h"
#include "server/websocket.h"

namespace quenderly::server {

// Runs `task` on the server's worker after `delay`, unless the server stops first.
using Schedule = std::function<void(std::chrono::milliseconds delay, std::function<void()> task)>;

// A request under the chat's addresses from a signed-in user of the Vantrel's own pages.
struct ChatRequest {
    std::string_view method;
    std::string_view path;
    std::vector<std::pair<std::string, std::string>> const& query;
    std::string_view body;
    std::int64_t user_id = 0;
    std::int64_t now_ms = 0;
};

using ChatAnswer = std::variant<Response, EventStream>;

class Chat {
public:
    // `now_ms` reads the server's clock for work that runs later.
    Chat(ChatStore store, ChatSettings settings, std::size_t stream_queue_bytes, Schedule schedule,
        std::function<std::int64_t()> now_ms);

    // Whether the path is one of the chat's.
    static bool serves(std::string_view path);
    ChatAnswer handle(ChatRequest const& request);
    // The agent whose screen the path's socket watches ("/api/chat/agents/{id}/screen/live").
    static std::optional<std::string_view> screen_socket_agent(std::string_view path);
    // Takes the screen's socket when its subprotocols, `protocols` as the request's header has
    // them, offer the screen's protocol and a ticket for the agent. No cookie counts here.
    std::variant<Response, Upgrade> watch_screen(std::string_view protocols, std::string_view agent_id, std::int64_t now_ms);

    // The agents as the chat page lists them.
    nlohmann::json agents() const;

private:
    struct Run {
        std::int64_t user_id = 0;
        std::string title;
        ChatMessage reply;
        std::vector<std::string> pieces;
        std::size_t next = 0;
    };
    // A thread while it streams a reply or has readers.
    struct Live {
        std::int64_t sequence = 0;
        std::optional<Run> run;
        std::vector<std::weak_ptr<EventQueue>> readers;
    };

    ChatAnswer agent_route(ChatRequest const& request, std::string_view agent_id, std::string_view rest);
    ChatAnswer threads_route(ChatRequest const& request);
    ChatAnswer thread_route(ChatRequest const& request, ChatThread const& thread, std::string_view rest);
    Response computers_route(ChatRequest const& request, std::string_view id);

    Response post_message(ChatRequest const& request, ChatThread const& thread);
    Response abort(ChatThread const& thread, std::int64_t now_ms);
    Response remove(ChatThread const& thread);
    EventStream events(ChatThread const& thread);

    // The thread's messages, a streaming reply as far as it has come, and the sequence they reflect.
    void add_messages(nlohmann::json& out, ChatThread const& thread);
    Live& live(ChatThread const& thread);
    // Numbers the event with the thread's next sequence and queues it for every reader.
    void emit(std::string const& thread_id, Live& live, std::string_view kind, nlohmann::json data);
    void step(std::string const& thread_id, std::string const& reply_id);
    // Ends the thread's run as "completed" or "aborted".
    void finish(std::string const& thread_id, Live& live, std::string_view status, std::int64_t now_ms);
    void forget_if_idle(std::string const& thread_id);
    bool is_running(std::string const& thread_id) const;
    nlohmann::json thread_json(ChatThread const& thread) const;

    ChatStore m_store;
    ChatSettings m_settings;
    std::size_t m_stream_queue_bytes;
    Schedule m_schedule;
    std::function<std::int64_t()> m_now_ms;
    Screens m_screens;
    std::unordered_map<std::string, Live> m_live; // by thread id
};

} // namespace quenderly::server
