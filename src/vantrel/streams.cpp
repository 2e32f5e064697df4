// Event streams and WebSockets that the bridge opens for the chat page: what arrives goes to the
// page's channel as it comes, until the Vantrel ends it or the page closes it.
#include <charconv>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "here/here.h"
#include "vantrel/text.h"
#include "vantrel/vantrel.h"

namespace quenderly::vantrel {

namespace {

// The page's end of one stream or socket. Sends go through the stream, so nothing reaches the
// page once it is closed; the table's entry owns the stream, this only looks at it.
class ToPage {
public:
    ToPage(std::weak_ptr<Stream> stream, framework::Channel channel)
        : m_stream(std::move(stream))
        , m_channel(std::move(channel))
    {
    }

    // False when the stream is closed or the page no longer takes messages.
    bool send(nlohmann::json const& message) const
    {
        return pass([&] { return m_channel.send(message).has_value(); });
    }

    bool send_bytes(std::string bytes) const
    {
        return pass([&] { return m_channel.send_bytes(std::move(bytes)).has_value(); });
    }

private:
    template<typename Send>
    bool pass(Send const& send) const
    {
        auto stream = m_stream.lock();
        bool taken = false;
        return stream && stream->send_to_page([&] { taken = send(); }) && taken;
    }

    std::weak_ptr<Stream> m_stream;
    framework::Channel m_channel;
};

// The entry goes when its task ends; an entry closed meanwhile is gone already.
void remove_own_entry(framework::App const& app, std::uint64_t id)
{
    app.state<Vantrel>().close(id);
}

struct EventTask {
    ToPage page;
    utf8::StreamDecoder decoder;  // used by one reader callback at a time
};

Reader event_reader(framework::App const& app, std::uint64_t id, std::shared_ptr<EventTask> task)
{
    return Reader {
        .on_head = [task](Head const& head) {
            // Whichever of its error answers the bridge gave, the page hears only that it failed.
            auto const status = head.failed ? 502 : head.answer.status;
            bool const sent = task->page.send({ { "kind", "open" }, { "status", status } });
            return sent && !head.failed && status == 200 ? net::Flow::Continue : net::Flow::Stop;
        },
        .on_piece = [task](std::string_view piece) {
            auto text = task->decoder.feed(piece);
            if (text.empty())
                return net::Flow::Continue;
            return task->page.send({ { "kind", "text" }, { "text", std::move(text) } }) ? net::Flow::Continue : net::Flow::Stop;
        },
        .on_end = [app, id, task](Result<void>) {
            (void)task->page.send({ { "kind", "end" } });
            remove_own_entry(app, id);
        },
    };
}

net::SocketHandler socket_handler(framework::App const& app, std::uint64_t id, ToPage page)
{
    return net::SocketHandler {
        .on_open = [page](std::string const& protocol) {
            (void)page.send({ { "kind", "open" }, { "protocol", is_visible_ascii(protocol) ? protocol : "" } });
        },
        .on_message = [page](net::SocketMessage message) {
            bool const sent = message.kind == net::MessageKind::Text
                ? page.send({ { "kind", "text" }, { "text", std::move(message.bytes) } })
                : page.send_bytes(std::move(message.bytes));
            return sent ? net::Flow::Continue : net::Flow::Stop;
        },
        .on_close = [app, id, page](net::SocketClose close) {
            (void)page.send({ { "code", close.code }, { "kind", "close" }, { "reason", std::move(close.reason) } });
            remove_own_entry(app, id);
        },
    };
}

// The target as a secure WebSocket address, whatever the Vantrel's own scheme.
std::optional<std::string> socket_address(url::URL const& target)
{
    auto const serialized = target.serialize(url::ExcludeFragment::Yes);
    auto switched = url::parse("wss" + serialized.substr(serialized.find(':')));
    if (!switched)
        return std::nullopt;
    return switched->serialize(url::ExcludeFragment::Yes);
}

std::optional<std::uint64_t> socket_id(std::optional<std::string_view> header)
{
    if (!header)
        return std::nullopt;
    auto digits = *header;
    if (digits.starts_with('+'))
        digits.remove_prefix(1);
    std::uint64_t id = 0;
    auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    // from_chars takes no sign of its own, so "+-1" and "++1" fail here too.
    if (digits.empty() || error != std::errc {} || end != digits.data() + digits.size())
        return std::nullopt;
    return id;
}

} // namespace

std::uint64_t events(framework::App const& app, std::string const& path, framework::Channel channel)
{
    auto [id, stream] = app.state<Vantrel>().open();
    auto task = std::make_shared<EventTask>(EventTask { ToPage(stream, std::move(channel)), {} });
    framework::Headers headers { { "accept", "text/event-stream" } };
    send(app, Request { "GET", path, std::move(headers), {} }, event_reader(app, id, std::move(task)), stream->cancellation());
    return id;
}

Result<std::uint64_t> socket(framework::App const& app, std::string const& path,
    std::vector<std::string> const& protocols, framework::Channel channel)
{
    auto root = here::vantrel(app);
    if (!root)
        return fail(ErrorCode::NotFound, "The window shows no Vantrel for this chat.");
    auto aimed = target(*root, path);
    auto address = aimed ? socket_address(*aimed) : std::nullopt;
    if (!address)
        return fail(ErrorCode::Invalid, "Not a Vantrel API address.");
    auto request = net::SocketRequest::to(*address);
    if (!request)
        return tl::unexpected(request.error());
    if (auto added = request->add_header("origin", root->origin().serialize()); !added)
        return tl::unexpected(added.error());
    if (auto offered = request->offer_protocols(protocols); !offered)
        return tl::unexpected(offered.error());

    auto& bridge = app.state<Vantrel>();
    auto [id, stream] = bridge.open();
    auto handler = socket_handler(app, id, ToPage(stream, std::move(channel)));
    stream->attach(bridge.sockets().connect(std::move(*request), std::move(handler), stream->cancellation()));
    return id;
}

Result<void> send_on(framework::App const& app, std::uint64_t id, net::SocketMessage message)
{
    return app.state<Vantrel>().send_on(id, std::move(message));
}

Result<std::pair<std::uint64_t, net::SocketMessage>> read_frame(framework::Headers const& headers,
    framework::Arguments const& args)
{
    auto id = socket_id(headers.get("socket"));
    if (!id)
        return fail(ErrorCode::Invalid, "Which socket?");
    auto const* body = std::get_if<framework::RawBody>(&args);
    if (!body)
        return fail(ErrorCode::Invalid, "A frame is bytes.");
    if (headers.get("kind") != "text")
        return std::pair { *id, net::SocketMessage { net::MessageKind::Binary, body->bytes } };
    if (auto invalid = utf8::check(body->bytes))
        return fail(ErrorCode::Invalid, invalid->message());
    return std::pair { *id, net::SocketMessage { net::MessageKind::Text, body->bytes } };
}

} // namespace quenderly::vantrel
