/*
 * Forwards each call to the network side's state through a weak pointer locked just for that call,
 * so a handle left over after the state is gone does nothing.
 */
#include "server/websocket.h"

#include <utility>

namespace quenderly::server {

WebSocket::WebSocket(std::weak_ptr<State> state)
    : m_state(std::move(state))
{
}

void WebSocket::send(std::string bytes, MessageKind kind) const
{
    if (auto state = m_state.lock())
        state->send(std::move(bytes), kind);
}

void WebSocket::close(std::uint16_t code, std::string reason) const
{
    if (auto state = m_state.lock())
        state->close(code, std::move(reason));
}

bool WebSocket::is_open() const
{
    auto state = m_state.lock();
    return state && state->is_open();
}

bool WebSocket::operator==(WebSocket const& other) const
{
    // Compares ownership, as locking would give null for any two ended sockets and make them
    // equal.
    return !m_state.owner_before(other.m_state) && !other.m_state.owner_before(m_state);
}

} // namespace quenderly::server
