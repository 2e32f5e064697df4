// The chat's tables: threads and their messages, per user, beside the rest of the server's
// database, and the user's own view of the computers they linked. Same thread rules as Store.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "server/store.h"

namespace quenderly::server {

struct ChatThread {
    std::string id;
    std::int64_t user_id = 0;
    std::string agent_id;
    std::string title;
    bool archived = false;
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    std::int64_t sequence = 0; // the last event the thread's stream numbered
};

struct ChatMessage {
    std::string id;
    std::string thread_id;
    std::string role;   // "user" or "assistant"
    std::string content;
    std::string status; // "completed", "streaming" or "aborted"
    std::string model;
    std::int64_t created_at = 0;
};

class ChatStore {
public:
    // Makes the tables when missing. A reply that was still streaming when the server last
    // stopped can never finish: it counts as aborted.
    static Result<ChatStore> open(Store const& store);

    Result<void> add_thread(ChatThread const& thread);
    // The user's threads that are not archived, the most recently changed first.
    Result<std::vector<ChatThread>> threads(std::int64_t user_id, std::string_view agent_id, std::int64_t limit);
    // None when it is missing or another user's.
    Result<std::optional<ChatThread>> thread(std::int64_t user_id, std::string_view id);
    Result<void> rename_thread(std::string_view id, std::string_view title, std::int64_t now);
    Result<void> archive_thread(std::string_view id, std::int64_t now);
    Result<void> remove_thread(std::string_view id);
    Result<void> set_sequence(std::string_view id, std::int64_t sequence, std::int64_t now);

    // Adds the message, or replaces it when its id is known.
    Result<void> put_message(ChatMessage const& message);
    // In the order they were added.
    Result<std::vector<ChatMessage>> messages(std::string_view thread_id);

    // The computers this user linked.
    Result<std::vector<Computer>> computers(std::int64_t user_id);
    // None when it is missing or linked by someone else.
    Result<std::optional<Computer>> rename_computer(std::int64_t user_id, std::string_view id, std::string_view name);

private:
    explicit ChatStore(sqlite3* db)
        : m_db(db)
    {
    }
    sqlite3* m_db;
};

} // namespace quenderly::server
