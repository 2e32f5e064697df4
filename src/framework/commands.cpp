/*
 * Gives each page command one answer and turns its JSON arguments into typed C++ values. Copies of
 * a Resolver share one state whose atomic flag lets a single answer through to the deliver
 * function, and the state's destructor supplies a rejection when none was given. On the argument
 * side, arg and optional_arg find a key with find_arg, hand the value to the Decode specialisation
 * for the wanted type and wrap any complaint with invalid_args. Decoders return just the reason,
 * so the key and command name are added in one place.
 */
#include "framework/commands.h"

#include <atomic>
#include <limits>

#include <fmt/format.h>

#include "framework/detail/channels.h"
#include "framework/detail/core.h"
#include "framework/detail/json.h"

namespace quenderly::framework {

namespace detail {

struct ResolverState {
    std::function<void(tl::expected<std::string, std::string>)> deliver;
    std::string if_dropped;
    std::atomic<bool> answered { false };

    // Runs on whichever thread drops the last copy of the Resolver. It takes the flag with the
    // same exchange as the answering methods, so a call that was answered is not rejected a second
    // time.
    ~ResolverState()
    {
        if (!answered.exchange(true))
            deliver(tl::unexpected(std::move(if_dropped)));
    }
};

} // namespace detail

Resolver::Resolver(std::function<void(tl::expected<std::string, std::string>)> deliver, std::string if_dropped)
    : m_state(std::make_shared<detail::ResolverState>())
{
    // Both fields are set before the handle can be copied or used elsewhere, which is why later
    // readers need no lock for them. deliver must hold a callable, since even an unanswered state
    // calls it.
    m_state->deliver = std::move(deliver);
    m_state->if_dropped = std::move(if_dropped);
}

void Resolver::resolve(nlohmann::json const& value) const
{
    // exchange returns the previous value, so of several racing threads exactly one sees false and
    // delivers. The losers skip the serialisation as well.
    if (!m_state->answered.exchange(true))
        m_state->deliver(detail::dump_json(value));
}

void Resolver::resolve_ordered(nlohmann::ordered_json const& value) const
{
    // -1 asks for compact text, and replace turns invalid UTF-8 into U+FFFD. The default handler
    // would throw here, after the flag was set, and the destructor would then skip its rejection
    // too, leaving the page without an answer.
    if (!m_state->answered.exchange(true))
        m_state->deliver(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

void Resolver::reject(std::string sentence) const
{
    if (!m_state->answered.exchange(true))
        m_state->deliver(tl::unexpected(std::move(sentence)));
}

void Resolver::answer(Result<nlohmann::json> result) const
{
    // Passes on the error's detail alone; its code does not reach the page.
    if (result)
        resolve(*result);
    else
        reject(std::move(result.error().detail));
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view why)
{
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, why);
}

namespace {

using Why = tl::expected<void, std::string>;

// Names a JSON value the way the decoders' errors show it.
std::string describe(nlohmann::json const& value)
{
    switch (value.type()) {
    case nlohmann::json::value_t::null:
        return "null";
    case nlohmann::json::value_t::boolean:
        return fmt::format("boolean `{}`", value.get<bool>());
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
        return fmt::format("integer `{}`", detail::dump_json(value));
    case nlohmann::json::value_t::number_float:
        return fmt::format("floating point `{}`", detail::dump_json(value));
    case nlohmann::json::value_t::string:
        // Dumping the string as JSON adds the quotes and escapes inner ones, so the page sees
        // where the value starts and ends.
        return fmt::format("string {}", detail::dump_json(value));
    case nlohmann::json::value_t::array:
        return "sequence";
    case nlohmann::json::value_t::object:
        return "map";
    default:
        return "bytes";
    }
}

tl::unexpected<std::string> invalid_type(nlohmann::json const& value, std::string_view expected)
{
    return tl::unexpected(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

// Has no general definition, so asking for an unsupported type fails to compile. A new type needs
// a specialisation here and a QUENDERLY_ARG_TYPE line below.
template<typename T>
struct Decode;

template<>
struct Decode<std::string> {
    static tl::expected<std::string, std::string> from(nlohmann::json const& value, PageCommand const&)
    {
        if (!value.is_string())
            return invalid_type(value, "a string");
        return value.get<std::string>();
    }
};

template<>
struct Decode<bool> {
    static tl::expected<bool, std::string> from(nlohmann::json const& value, PageCommand const&)
    {
        if (!value.is_boolean())
            return invalid_type(value, "a boolean");
        return value.get<bool>();
    }
};

template<>
struct Decode<std::uint64_t> {
    static tl::expected<std::uint64_t, std::string> from(nlohmann::json const& value, PageCommand const&)
    {
        // Must come before the is_number_integer test, which is also true for unsigned values:
        // 18446744073709551615 read as int64_t would become -1 and be refused. Parsed non-negative
        // numbers arrive as unsigned; the signed branch also accepts a non-negative value built in
        // code.
        if (value.is_number_unsigned())
            return value.get<std::uint64_t>();
        if (value.is_number_integer()) {
            if (value.get<std::int64_t>() >= 0)
                return static_cast<std::uint64_t>(value.get<std::int64_t>());
            return tl::unexpected(fmt::format("invalid value: {}, expected u64", describe(value)));
        }
        return invalid_type(value, "u64");
    }
};

template<>
struct Decode<std::int64_t> {
    static tl::expected<std::int64_t, std::string> from(nlohmann::json const& value, PageCommand const&)
    {
        if (value.is_number_unsigned()) {
            auto number = value.get<std::uint64_t>();
            // Values above 9223372036854775807 would turn negative in the cast, so
            // 9223372036854775808 is refused as an invalid value rather than an invalid type.
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
                return tl::unexpected(fmt::format("invalid value: {}, expected i64", describe(value)));
            return static_cast<std::int64_t>(number);
        }
        if (value.is_number_integer())
            return value.get<std::int64_t>();
        return invalid_type(value, "i64");
    }
};

template<>
struct Decode<double> {
    static tl::expected<double, std::string> from(nlohmann::json const& value, PageCommand const&)
    {
        // Integers pass as well; beyond 2^53 the conversion may round them to the nearest double.
        if (!value.is_number())
            return invalid_type(value, "f64");
        return value.get<double>();
    }
};

template<>
struct Decode<nlohmann::json> {
    static tl::expected<nlohmann::json, std::string> from(nlohmann::json const& value, PageCommand const&)
    {
        return value;
    }
};

template<>
struct Decode<std::vector<std::string>> {
    static tl::expected<std::vector<std::string>, std::string> from(nlohmann::json const& value, PageCommand const&)
    {
        if (!value.is_array())
            return invalid_type(value, "a sequence");
        std::vector<std::string> items;
        for (auto const& item : value) {
            // The first wrong item ends the decoding and is itself described: ["a", null] gives
            // "invalid type: null, expected a string", not a complaint about a sequence.
            if (!item.is_string())
                return invalid_type(item, "a string");
            items.push_back(item.get<std::string>());
        }
        return items;
    }
};

// The page side writes a channel as {"$channel": "<id>"}.
template<>
struct Decode<Channel> {
    static tl::expected<Channel, std::string> from(nlohmann::json const& value, PageCommand const& command)
    {
        // The order matters: operator[] on a const object requires the key to exist, so contains
        // has to succeed first. An object with a second key is refused even when "$channel" is
        // right.
        if (!value.is_object() || value.size() != 1 || !value.contains("$channel") || !value["$channel"].is_string())
            return invalid_type(value, "a channel");
        // The lock keeps the core alive until the sender has been obtained.
        auto core = command.webview.core().lock();
        if (!core)
            return tl::unexpected(std::string("the application has ended"));
        return core->channels().sender(command.webview.label(), value["$channel"].get<std::string>());
    }
};

} // namespace

namespace detail {

// The returned pointer points into command.args, so it is valid while the command lives and its
// arguments stay unchanged. Raw bytes yield nullptr, which arg reports as a missing key and
// optional_arg as none.
nlohmann::json const* find_arg(PageCommand const& command, std::string_view key)
{
    auto const* object = std::get_if<nlohmann::json>(&command.args);
    if (!object || !object->is_object())
        return nullptr;
    auto found = object->find(key);
    return found == object->end() ? nullptr : &*found;
}

std::string missing_key(PageCommand const& command, std::string_view key)
{
    return invalid_args(key, command.name, fmt::format("command {} missing required key {}", command.name, key));
}

} // namespace detail

template<typename T>
Result<T> arg(PageCommand const& command, std::string_view key)
{
    auto const* value = detail::find_arg(command, key);
    // A null value counts as present and goes on to the decoder, so arg<bool> reports an invalid
    // type for it, not a missing key.
    if (!value)
        return fail(ErrorCode::Invalid, detail::missing_key(command, key));
    auto decoded = Decode<T>::from(*value, command);
    if (!decoded)
        return fail(ErrorCode::Invalid, invalid_args(key, command.name, decoded.error()));
    return std::move(*decoded);
}

template<typename T>
Result<std::optional<T>> optional_arg(PageCommand const& command, std::string_view key)
{
    auto const* value = detail::find_arg(command, key);
    // Null is caught before decoding, so even optional_arg<nlohmann::json> gives none for it. A
    // value of the wrong type is still an error.
    if (!value || value->is_null())
        return std::optional<T> {};
    auto decoded = Decode<T>::from(*value, command);
    if (!decoded)
        return fail(ErrorCode::Invalid, invalid_args(key, command.name, decoded.error()));
    return std::optional<T>(std::move(*decoded));
}

// The template bodies live in this source file, so other sources can link just the types
// instantiated here. The list has to follow the Decode specialisations it uses.
#define QUENDERLY_ARG_TYPE(T)                                                      \
    template Result<T> arg<T>(PageCommand const&, std::string_view);               \
    template Result<std::optional<T>> optional_arg<T>(PageCommand const&, std::string_view);

QUENDERLY_ARG_TYPE(std::string)
QUENDERLY_ARG_TYPE(bool)
QUENDERLY_ARG_TYPE(std::uint64_t)
QUENDERLY_ARG_TYPE(std::int64_t)
QUENDERLY_ARG_TYPE(double)
QUENDERLY_ARG_TYPE(nlohmann::json)
QUENDERLY_ARG_TYPE(std::vector<std::string>)
QUENDERLY_ARG_TYPE(Channel)

#undef QUENDERLY_ARG_TYPE

} // namespace quenderly::framework
