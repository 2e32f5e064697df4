// Slows password guessing down. A try is charged to its key (an account name, a client) when it
// starts and refunded when the password was right. Past a free allowance each charge makes the
// key wait before its next try, twice as long as the charge before, up to a ceiling. Keys left
// alone for an hour are forgotten, and the table holds a bounded number of keys. One thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quenderly::server {

class Backoff {
public:
    struct Rule {
        int free_tries;
        std::int64_t first_wait_ms;
        std::int64_t longest_wait_ms;
    };

    explicit Backoff(Rule rule, std::size_t max_keys = 10'000);

    // Milliseconds until `key` may try again; 0 when it may now.
    std::int64_t wait_ms(std::string_view key, std::int64_t now) const;
    void charge(std::string_view key, std::int64_t now);
    // Takes back one charge: the try turned out right, or never happened.
    void refund(std::string_view key);
    // Clears the key's record: its owner has proved who they are.
    void clear(std::string_view key);

private:
    struct Tries {
        int charged = 0;
        std::int64_t last_charge = 0;
    };

    bool is_stale(Tries const& tries, std::int64_t now) const;
    void make_room(std::int64_t now);

    Rule m_rule;
    std::size_t m_max_keys;
    std::unordered_map<std::string, Tries> m_tries;
};

} // namespace quenderly::server
