/*
 * Keeps the table of the chat page's open streams and makes the two network clients when first
 * asked for. A stream enters the table under a fresh id, and later sends and closes find it by
 * that id. Closing takes the entry out first, then shuts the stream's way to the page and cancels
 * its network task.
 */
#include "vantrel/vantrel.h"

namespace quenderly::vantrel {

namespace {

net::ClientOptions client_options(net::Resolver const& resolver)
{
    net::ClientOptions options;
    options.resolver = resolver;
    options.connect_timeout = std::chrono::seconds(15);
    // send() sets this again on each request: forward() passes a limit, an event stream passes
    // none and gets zero.
    options.request_timeout = std::chrono::milliseconds(0);
    // The chat page's answers reach it in bursts through the main loop, so the connections of all
    // its requests in flight wait together before its next requests take them; one pushed out
    // means a new TLS handshake.
    options.idle_per_origin = 16;
    return options;
}

} // namespace

bool Stream::send_to_page(std::function<void()> const& send)
{
    // Held while send runs, so once close() has returned no send is running or can start. send
    // must not close this same stream, as the mutex is not recursive.
    std::lock_guard lock(m_sending);
    if (m_closed)
        return false;
    send();
    return true;
}

void Stream::close()
{
    {
        std::lock_guard lock(m_sending);
        m_closed = true;
    }
    // With m_sending released, a callback that the cancellation sets off can still take it and
    // find the stream closed.
    m_cancellation.cancel();
}

bool Stream::is_closed() const
{
    std::lock_guard lock(m_sending);
    return m_closed;
}

void Stream::attach(net::Socket socket)
{
    std::lock_guard lock(m_socket_mutex);
    m_socket.emplace(std::move(socket));
}

bool Stream::send_to_vantrel(net::SocketMessage message) const
{
    std::lock_guard lock(m_socket_mutex);
    // False before attach() has run, and for an event stream, which gets no socket.
    return m_socket && m_socket->send(std::move(message));
}

Vantrel::Vantrel(net::Resolver resolver, Limits limits)
    : m_resolver(std::move(resolver))
    , m_limits(limits)
{
}

net::HttpClient const& Vantrel::client() const
{
    std::call_once(m_client_made, [this] { m_client.emplace(client_options(m_resolver)); });
    return *m_client;
}

net::WebSocketClient const& Vantrel::sockets() const
{
    std::call_once(m_sockets_made, [this] {
        m_sockets.emplace(net::SocketOptions {
            .resolver = m_resolver,
            .connect_timeout = m_limits.socket_handshake_time,
            .message_limit = m_limits.socket_message_bytes,
            .queue_limit = m_limits.socket_queue_bytes,
        });
    });
    return *m_sockets;
}

std::pair<std::uint64_t, std::shared_ptr<Stream>> Vantrel::open()
{
    // Ids are not reused, so a task that ends late cannot close a newer stream.
    auto const id = m_next_id.fetch_add(1);
    auto stream = std::make_shared<Stream>();
    std::lock_guard lock(m_streams_mutex);
    m_streams.emplace(id, stream);
    return { id, std::move(stream) };
}

bool Vantrel::is_open(std::uint64_t id) const
{
    std::lock_guard lock(m_streams_mutex);
    return m_streams.contains(id);
}

Result<void> Vantrel::send_on(std::uint64_t id, net::SocketMessage message) const
{
    std::lock_guard lock(m_streams_mutex);
    auto found = m_streams.find(id);
    if (found == m_streams.end() || !found->second->send_to_vantrel(std::move(message)))
        return fail(ErrorCode::NotFound, "That socket is closed.");
    return {};
}

void Vantrel::close(std::uint64_t id)
{
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard lock(m_streams_mutex);
        auto found = m_streams.find(id);
        // The page's close and the task's own end may both come here; the second finds nothing.
        if (found == m_streams.end())
            return;
        stream = std::move(found->second);
        m_streams.erase(found);
    }
    // Outside the table's lock: closing waits for a send to the page in progress.
    stream->close();
}

void Vantrel::end_all()
{
    std::map<std::uint64_t, std::shared_ptr<Stream>> drained;
    {
        std::lock_guard lock(m_streams_mutex);
        // Entries leave before they are closed, so a task ending meanwhile can take the lock and
        // finds its id gone.
        drained.swap(m_streams);
    }
    for (auto& [id, stream] : drained)
        stream->close();
}

void close(framework::App const& app, std::uint64_t id)
{
    app.state<Vantrel>().close(id);
}

void end_all(framework::App const& app)
{
    app.state<Vantrel>().end_all();
}

} // namespace quenderly::vantrel
