// Internal to src/net: connections kept open between requests, by origin. At most `per_origin`
// wait for one origin (a newer one pushes out the oldest), and each is closed once it has waited
// `idle_for`. Safe to use from any thread. Link: destroying it closes the connection;
// `native_handle()` gives its socket.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace quenderly::net::detail {

template<typename Link>
class IdlePool : public std::enable_shared_from_this<IdlePool<Link>> {
public:
    IdlePool(std::size_t per_origin, std::chrono::milliseconds idle_for)
        : m_per_origin(per_origin)
        , m_idle_for(idle_for)
    {
    }

    // The most recently kept connection to origin that the server has not closed or written to
    // meanwhile; null when there is none.
    std::unique_ptr<Link> take(std::string const& origin)
    {
        for (;;) {
            Entry entry;
            {
                std::lock_guard lock(m_mutex);
                auto const found = m_idle.find(origin);
                if (found == m_idle.end())
                    return nullptr;
                entry = std::move(found->second.back());
                found->second.pop_back();
                if (found->second.empty())
                    m_idle.erase(found);
            }
            if (is_quiet(entry.link->native_handle()))
                return std::move(entry.link);
        }
    }

    // Keeps link for a later request to origin; its idle time is counted on executor.
    void keep(std::string const& origin, std::unique_ptr<Link> link, boost::asio::any_io_executor const& executor)
    {
        if (m_per_origin == 0)
            return;
        Entry entry { .id = 0, .link = std::move(link), .timer = std::make_unique<boost::asio::steady_timer>(executor, m_idle_for) };
        Entry pushed_out;
        {
            std::lock_guard lock(m_mutex);
            entry.id = ++m_last_id;
            entry.timer->async_wait([weak = this->weak_from_this(), origin, id = entry.id](boost::system::error_code error) {
                if (auto self = weak.lock(); self && !error)
                    self->expire(origin, id);
            });
            auto& waiting = m_idle[origin];
            if (waiting.size() >= m_per_origin) {
                pushed_out = std::move(waiting.front());
                waiting.pop_front();
            }
            waiting.push_back(std::move(entry));
        }
    }

private:
    struct Entry {
        std::uint64_t id { 0 };
        std::unique_ptr<Link> link;
        std::unique_ptr<boost::asio::steady_timer> timer;
    };

    // Nothing to read: a closed connection reads as its end, and a server never speaks first.
    static bool is_quiet(int socket)
    {
        pollfd probe { socket, POLLIN, 0 };
        return ::poll(&probe, 1, 0) == 0;
    }

    void expire(std::string const& origin, std::uint64_t id)
    {
        Entry expired;
        std::lock_guard lock(m_mutex);
        auto const found = m_idle.find(origin);
        if (found == m_idle.end())
            return;
        for (auto at = found->second.begin(); at != found->second.end(); ++at) {
            if (at->id == id) {
                expired = std::move(*at);
                found->second.erase(at);
                break;
            }
        }
        if (found->second.empty())
            m_idle.erase(found);
    }

    std::size_t m_per_origin;
    std::chrono::milliseconds m_idle_for;
    std::mutex m_mutex;
    std::map<std::string, std::deque<Entry>> m_idle;
    std::uint64_t m_last_id { 0 };
};

} // namespace quenderly::net::detail
