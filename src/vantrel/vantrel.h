// The bridge between the local chat page and the Vantrel that the main window shows: its state
// (one HTTP client, the table of running streams and their ids) and the pass-through that carries
// the page's "/api/" requests to the Vantrel with the dashboard's session.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/app.h"
#include "framework/commands.h"
#include "framework/scheme.h"
#include "framework/window.h"
#include "net/http_client.h"
#include "net/websocket_client.h"
#include "url/url.h"

namespace quenderly::vantrel {

// Where a pass-through answer stops being awaited: larger or slower answers become
// "vantrel_unreachable" instead of holding the page's request for ever.
struct Limits {
    std::size_t answer_bytes { 64 * 1024 * 1024 };
    std::chrono::milliseconds answer_time { std::chrono::minutes(5) };
    // A socket's connection and handshake together; a Vantrel that never finishes them ends
    // the socket with 1006.
    std::chrono::milliseconds socket_handshake_time { std::chrono::seconds(15) };
    // The largest message a socket takes from the Vantrel, and what may wait to go to it; past
    // either the socket ends.
    std::size_t socket_message_bytes { 16 * 1024 * 1024 };
    std::size_t socket_queue_bytes { 32 * 1024 * 1024 };
};

// What ends one running event stream or socket, and what keeps it from reaching the page once
// it is ended. Shared by the table entry and the stream's task.
class Stream {
public:
    // Runs send (which hands something to the page) unless the stream is closed; false when it
    // is. A close waits for a send in progress, so nothing reaches the page after close returns.
    bool send_to_page(std::function<void()> const& send);
    // Stops the stream's network work at its next step and every later send_to_page. Idempotent.
    void close();
    bool is_closed() const;
    // Handed to the stream's request so that close() cancels it.
    net::Cancellation const& cancellation() const { return m_cancellation; }

    // A socket's way to the Vantrel, given once it is connecting.
    void attach(net::Socket socket);
    // Queues the page's message on the socket; false for an event stream or an ended socket.
    bool send_to_vantrel(net::SocketMessage message) const;

private:
    mutable std::mutex m_sending;
    bool m_closed { false };  // under m_sending
    net::Cancellation m_cancellation;
    mutable std::mutex m_socket_mutex;
    std::optional<net::Socket> m_socket;  // under m_socket_mutex
};

// The bridge's state, registered once at set-up and alive until exit. Safe on any thread.
class Vantrel {
public:
    // The client follows no redirects, gives up connecting after 15 s, has no overall time-out
    // and no user agent of its own. Tests pass their resolver (and shorter limits); empty: the
    // system's resolver.
    explicit Vantrel(net::Resolver resolver = {}, Limits limits = {});

    // Made on first use: its TLS trust store costs memory that a run without the chat never needs.
    net::HttpClient const& client() const;
    // Made on first use, like the HTTP client; its connection and handshake end after 15 s.
    net::WebSocketClient const& sockets() const;
    Limits const& limits() const { return m_limits; }

    // Takes the next id (1, 2, 3 … shared by event streams and sockets, never reused) and enters
    // a new stream under it, before its task starts, so that a task that ends at once cannot
    // leave an entry behind.
    std::pair<std::uint64_t, std::shared_ptr<Stream>> open();
    // Whether the id has an entry.
    bool is_open(std::uint64_t id) const;
    // Queues the message on the socket with that id: "That socket is closed." for an unknown or
    // ended id, or an event stream's.
    Result<void> send_on(std::uint64_t id, net::SocketMessage message) const;
    // What close and end_all below do; a stream's task also closes its own id when it ends.
    void close(std::uint64_t id);
    void end_all();

private:
    net::Resolver m_resolver;
    mutable std::once_flag m_client_made;
    mutable std::optional<net::HttpClient> m_client;
    mutable std::once_flag m_sockets_made;
    mutable std::optional<net::WebSocketClient> m_sockets;
    Limits m_limits;
    mutable std::mutex m_streams_mutex;  // held only for an insert, a lookup, a removal or a drain
    std::map<std::uint64_t, std::shared_ptr<Stream>> m_streams;
    std::atomic<std::uint64_t> m_next_id { 1 };
};

// Starts an event stream of the Vantrel's path for the page's channel, which gets {"kind":"open",
// "status"} (502 when the bridge could not pass the request), {"kind":"text","text"} for each
// piece of a 200 answer's body as it arrives, then {"kind":"end"}. Never fails. Main thread.
std::uint64_t events(framework::App const& app, std::string const& path, framework::Channel channel);

// Starts a WebSocket to the Vantrel's path (always wss, with the Vantrel's origin, no cookies)
// for the page's channel, which gets {"kind":"open","protocol"}, {"kind":"text","text"} and raw
// bytes for the server's messages, then {"code","kind":"close","reason"} once, last. Fails,
// taking no id, with "The window shows no Vantrel for this chat.", "Not a Vantrel API
// address." or "failed to parse header value". Main thread.
Result<std::uint64_t> socket(framework::App const& app, std::string const& path,
    std::vector<std::string> const& protocols, framework::Channel channel);

// Queues the page's message on socket id; "That socket is closed." when there is none. Any thread.
Result<void> send_on(framework::App const& app, std::uint64_t id, net::SocketMessage message);

// The socket id and the message of the page's "vantrel_socket_send": the "socket" header as a
// decimal number ("Which socket?"), raw bytes ("A frame is bytes."), a text message when "kind"
// is exactly "text" (then UTF-8, else the decoder's text), a binary one otherwise.
Result<std::pair<std::uint64_t, net::SocketMessage>> read_frame(framework::Headers const& headers,
    framework::Arguments const& args);

// Ends one stream or socket; nothing more of it reaches the page. An unknown id changes nothing.
// Any thread.
void close(framework::App const& app, std::uint64_t id);
// Ends every stream and socket; nothing more of them reaches the page. Any thread.
void end_all(framework::App const& app);

// A request of the chat page for the Vantrel.
struct Request {
    std::string method;
    std::string path;  // path and query as the page asked, beginning with "/"
    framework::Headers headers;
    std::string body;
};

// The head of the Vantrel's answer, or one of the bridge's own error answers (`failed`), which
// comes whole: its body is here and no pieces follow.
struct Head {
    framework::SchemeResponse answer;
    bool failed { false };
};

// How send hands the answer over, all on workers of the async runtime, one call at a time, in
// this order: on_head once, on_piece for each piece of the body, on_end once, last (success also
// when a callback stopped the request or the answer was an error answer).
struct Reader {
    std::function<net::Flow(Head const& head)> on_head;
    std::function<net::Flow(std::string_view piece)> on_piece;
    std::function<void(Result<void>)> on_end;
};

// Sends the request to the chat's Vantrel with the dashboard's cookies and the Vantrel's origin,
// and hands its answer over as it comes; the cookies the Vantrel sets are in the dashboard's
// store before the head is handed over. Never blocks. Main thread.
// The time limit covers the whole exchange (none: unlimited, as event streams need).
void send(framework::App const& app, Request request, Reader reader, net::Cancellation cancellation = {},
    std::optional<std::chrono::milliseconds> time_limit = std::nullopt);

// The page's answer to one of its "/api/" requests: the Vantrel's answer as adapted for the page,
// or an error answer; done runs once on a worker of the async runtime. Main thread.
void forward(framework::App const& app, framework::SchemeRequest request,
    std::function<void(framework::SchemeResponse)> done);

// The absolute URL under the Vantrel's own "/api/" that the path names, or none.
std::optional<url::URL> target(url::URL const& root, std::string_view path);

// The dashboard's cookies for the target as a "cookie" header ("" without any), read from the
// main webview's store. done runs on the main thread. Main thread.
void session(framework::App const& app, url::URL const& target, std::function<void(Result<std::string>)> done);

// The cookies of the answer's "set-cookie" headers that the target's host may set, in order.
std::vector<framework::Cookie> sent_cookies(url::URL const& target, net::Headers const& headers);

// Hands sent_cookies to the main webview's store; done runs on the main thread once the store
// has answered for each of them (a refusal is ignored), at once without any. Main thread.
void keep_cookies(framework::App const& app, url::URL const& target, net::Headers const& headers, std::function<void()> done);

// The bridge's error answer: status, "application/json", {"error": code, "message": …}.
framework::SchemeResponse failed(int status, std::string_view code);

// The content type the page may see: types a page could run as a document or script become
// "text/plain"; others pass unchanged.
std::string data_type(std::string_view content_type);

} // namespace quenderly::vantrel
