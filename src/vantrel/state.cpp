#include "vantrel/vantrel.h"

namespace quenderly::vantrel {

namespace {

net::ClientOptions client_options(net::Resolver const& resolver)
{
    net::ClientOptions options;
    options.resolver = resolver;
    options.connect_timeout = std::chrono::seconds(15);
    options.request_timeout = std::chrono::milliseconds(0);
    return options;
}

} // namespace

bool Stream::send_to_page(std::function<void()> const& send)
{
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
    m_cancellation.cancel();
}

bool Stream::is_closed() const
{
    std::lock_guard lock(m_sending);
    return m_closed;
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

std::pair<std::uint64_t, std::shared_ptr<Stream>> Vantrel::open()
{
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

void Vantrel::close(std::uint64_t id)
{
    std::shared_ptr<Stream> stream;
    {
        std::lock_guard lock(m_streams_mutex);
        auto found = m_streams.find(id);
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
