// Page commands: what a page's `window.quenderlyShell.invoke(command, args)` becomes on the
// native side, the one answer it gets, the decoders for its arguments and the channels through
// which the native side pushes messages back to the page.
//
// Page side (injected into every frame of every webview):
//   quenderlyShell.invoke(command, args)                  args: a JSON object
//   quenderlyShell.invoke(command, bytes, { headers })    bytes: ArrayBuffer or a typed array
//   new quenderlyShell.Channel(message => ...)            passed inside args; a JSON message
//                                                          arrives as its value, bytes as an ArrayBuffer
// invoke returns a promise that resolves with the answer's JSON value or rejects with its
// sentence. Calls travel as POST requests on the "ipc" scheme, so a page's security policy must
// allow `ipc_connect_sources` in connect-src.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "common/result.h"
#include "framework/scheme.h"
#include "framework/window.h"

namespace quenderly::framework {

// The sources a page's connect-src needs for page commands: the scheme and its one origin.
inline constexpr std::string_view ipc_scheme = "ipc";
inline constexpr std::string_view ipc_connect_sources = "ipc: ipc://localhost";
// The largest body a page command may carry: the largest frame the chat sends. A larger one is
// refused with status 413 before the program holds more than this of it.
inline constexpr std::size_t command_body_limit = 16 * 1024 * 1024;
// The most a channel holds for a page that has not run what it was handed (each message in its
// wire form, bytes as Base64): room for the largest frame. A send past it fails, and so does
// every later one; the page learns that the channel is over after what it was handed.
inline constexpr std::size_t channel_queue_limit = 32 * 1024 * 1024;

namespace detail {
struct ResolverState;
struct ChannelState;
}

// The one answer to a page command: a JSON value, or a sentence the page's promise rejects
// with. Any thread; the first answer wins. Dropping every copy unanswered rejects the call.
class Resolver {
public:
    void resolve(nlohmann::json const& value) const;
    // For answers whose object keys must keep the order they were written in.
    void resolve_ordered(nlohmann::ordered_json const& value) const;
    void reject(std::string sentence) const;
    // A value, or the error's detail as the sentence.
    void answer(Result<nlohmann::json> result) const;

    // For the framework's own code: deliver runs once, with the first answer as JSON text, or
    // with if_dropped as the sentence when no answer came.
    Resolver(std::function<void(tl::expected<std::string, std::string>)> deliver, std::string if_dropped);

private:
    std::shared_ptr<detail::ResolverState> m_state;
};

// A channel the page created and passed as an argument. Messages reach the page in the order
// they were sent, from any thread, through the main thread, which runs them in the page. Sending
// fails once the page side is gone (the page was replaced or its webview closed).
class Channel {
public:
    Result<void> send(nlohmann::json const& message) const;
    Result<void> send_bytes(std::string bytes) const;

    // For the framework's own code.
    explicit Channel(std::shared_ptr<detail::ChannelState> state);

private:
    // Shared by the copies of this handle; the page learns that no more messages will come
    // when the last copy is gone.
    std::shared_ptr<detail::ChannelState> m_state;
};

struct RawBody {
    std::string bytes;
};

using Arguments = std::variant<nlohmann::json, RawBody>;

struct PageCommand {
    std::string name;
    Webview webview;   // the calling webview; its window is webview.window_label()
    std::string url;   // the calling webview's URL when the call came in
    Arguments args;    // a JSON object, or raw bytes
    Headers headers;   // the request's header fields (for raw bytes, the page's own headers among them)
    Resolver resolver;
};

// The program's handler of page commands, called on the main thread for each command the
// access table allows. Returns false, without answering, for a name it does not know; the page
// is then told "Command <name> not found".
using CommandHandler = std::function<bool(App const& app, PageCommand command)>;

// Argument decoding. The first failure reads
// "invalid args `<key>` for command `<command>`: <why>", where a missing key gives
// "command <command> missing required key <key>". Raw-byte arguments have no keys.
// Supported types: std::string, bool, std::uint64_t, std::int64_t, double, nlohmann::json (any
// value, null included), std::vector<std::string>, Channel.
template<typename T>
Result<T> arg(PageCommand const& command, std::string_view key);

// Absent or null gives none.
template<typename T>
Result<std::optional<T>> optional_arg(PageCommand const& command, std::string_view key);

// The outer text of an argument error, for decoders of the caller's own.
std::string invalid_args(std::string_view key, std::string_view command, std::string_view why);

namespace detail {
// The argument under key, or nullptr when the arguments have no such key.
nlohmann::json const* find_arg(PageCommand const& command, std::string_view key);
std::string missing_key(PageCommand const& command, std::string_view key);
}

// The same texts, for a type of the caller's own: decode(value) returns a
// tl::expected<T, std::string> that says why the value is no T.
template<typename T, typename Decode>
Result<T> arg_with(PageCommand const& command, std::string_view key, Decode&& decode)
{
    auto const* value = detail::find_arg(command, key);
    if (!value)
        return fail(ErrorCode::Invalid, detail::missing_key(command, key));
    tl::expected<T, std::string> decoded = decode(*value);
    if (!decoded)
        return fail(ErrorCode::Invalid, invalid_args(key, command.name, decoded.error()));
    return std::move(*decoded);
}

} // namespace quenderly::framework
