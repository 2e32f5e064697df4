/*
 * Maps the name of a page command to a row of a fixed table and runs that row, either at once or
 * as a task of the async runtime. A row decodes its arguments, where needed checks the caller,
 * calls the operation in its own module and answers through the command's resolver. Operations
 * that finish later take a copy of the resolver and answer from their callback, so a row that
 * hands it over must not answer as well. Errors reach the page as their detail text.
 */
#include "lib/dispatcher.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <nlohmann/json.hpp>

#include "framework/app.h"
#include "here/here.h"
#include "lib/sign_in_flow.h"
#include "lib/start_screen.h"
#include "runtime/runtime.h"
#include "sign_in/state.h"
#include "vantrel/vantrel.h"

namespace quenderly::lib {
namespace {

using framework::App;
using framework::PageCommand;
using Json = nlohmann::json;

// Says where a row's function starts, not where its answer comes from: begin_sign_in runs on the
// main thread and still answers from a callback. Rows whose operation must be called on the main
// thread, such as here_shown and here_ready, need MainThread.
enum class RunsOn {
    MainThread,    // to the end inside dispatch
    Task,          // a task of the async runtime, which owns the command from then on
};

// A page argument by key, decoded with the framework's texts.
template<typename T>
struct Required {
    using Value = T;
    // Only a view of the key is kept; the rows pass string literals, which outlive every decoder.
    std::string_view key;
    Result<Value> operator()(PageCommand const& command) const { return framework::arg<T>(command, key); }
};

// Absent or null gives none.
template<typename T>
struct Optional {
    using Value = std::optional<T>;
    std::string_view key;
    Result<Value> operator()(PageCommand const& command) const { return framework::optional_arg<T>(command, key); }
};

// Decodes the arguments in the order given and stops at the first failure, which is the answer.
template<typename... Decoders>
Result<std::tuple<typename Decoders::Value...>> decode(PageCommand const& command, Decoders const&... decoders)
{
    // Shared by all calls of next below. Once it is set the remaining decoders are skipped, so if
    // both "address" and "back" are bad, the page hears about "address" alone.
    std::optional<Error> failure;
    // The outer optional means "not decoded". It is separate from the none that an Optional
    // argument may rightly hold, which arrives here as a value.
    auto next = [&]<typename Decoder>(Decoder const& decoder) -> std::optional<typename Decoder::Value> {
        if (failure)
            return std::nullopt;
        auto value = decoder(command);
        if (!value) {
            failure = std::move(value.error());
            return std::nullopt;
        }
        return std::move(*value);
    };
    // The elements of a braced list are evaluated in order, so the keys are read in table order.
    std::tuple<std::optional<typename Decoders::Value>...> values { next(decoders)... };
    if (failure)
        return tl::unexpected(std::move(*failure));
    // Without a failure each outer optional is filled, so the dereference is valid. Only that
    // layer comes off: for a missing "back" the tuple still holds an empty std::optional<bool>.
    return std::apply([](auto&... value) { return std::tuple(std::move(*value)...); }, values);
}

// For operations with nothing to return: success reaches the page as null, a failure as a
// rejection.
void answer_null(PageCommand const& command, Result<void> const& result)
{
    if (result)
        command.resolver.resolve(nullptr);
    else
        command.resolver.reject(result.error().detail);
}

void reject(PageCommand const& command, Error const& error)
{
    command.resolver.reject(error.detail);
}

using Run = void (*)(App const& app, PageCommand const& command);

// The chat page's own commands for the Vantrel; false, after answering, for any other caller.
bool from_chat(PageCommand const& command)
{
    // Both the view's label and its current page count here. On false the resolver has been used,
    // so the row must return without answering again.
    if (here::is_here(command.webview))
        return true;
    command.resolver.reject("Only Quenderly for Mac's own chat reaches the Vantrel through the app.");
    return false;
}

struct Row {
    std::string_view name;
    RunsOn runs_on;
    // Decodes the page arguments in order, runs the check and the operation, and answers.
    Run run;
};

// The lambdas capture nothing, so they convert to plain Run pointers and the table can be
// constexpr. Names must be unique: the search stops at the first match, and a second row of the
// same name would never run.
constexpr std::array rows {
    Row { "start_state", RunsOn::MainThread,
        [](App const& app, PageCommand const& command) { command.resolver.resolve_ordered(start_state(app)); } },
    Row { "open_address", RunsOn::Task,
        [](App const& app, PageCommand const& command) {
            auto args = decode(command, Required<std::string> { "address" }, Optional<bool> { "back" });
            if (!args)
                return reject(command, args.error());
            auto const& [address, back] = *args;
            // A "back" that is absent, null or false all come out as Back::No.
            answer_null(command, open_address(app, command.webview, address, back.value_or(false) ? Back::Yes : Back::No));
        } },
    Row { "probe_sign_in", RunsOn::Task,
        [](App const& app, PageCommand const& command) {
            auto args = decode(command, Required<std::string> { "address" });
            if (!args)
                return reject(command, args.error());
            // The callback holds its own copy of the resolver, so it does not depend on the
            // command still being there when the result arrives.
            probe_sign_in(app, command.webview, std::get<0>(*args),
                [resolver = command.resolver](Result<sign_in::Availability> availability) {
                    if (!availability)
                        return resolver.reject(availability.error().detail);
                    resolver.resolve(std::string(sign_in::to_string(*availability)));
                });
        } },
    Row { "begin_sign_in", RunsOn::MainThread,
        [](App const& app, PageCommand const& command) {
            auto args = decode(command, Required<std::string> { "address" });
            if (!args)
                return reject(command, args.error());
            // Null once the browser opened; else why it did not, while the attempt waits all the same.
            begin_sign_in(app, command.webview, std::get<0>(*args), [resolver = command.resolver](Result<Begun> begun) {
                if (!begun)
                    return resolver.reject(begun.error().detail);
                if (!begun->browser_failure)
                    return resolver.resolve(nullptr);
                // The nested braces build an object, not an array, because the inner pair starts
                // with a string: {"browserError": text}. It is resolved rather than rejected since
                // the attempt goes on.
                resolver.resolve(Json { { "browserError", *begun->browser_failure } });
            });
        } },
    Row { "cancel_sign_in", RunsOn::MainThread,
        [](App const& app, PageCommand const& command) {
            cancel_sign_in(app);
            command.resolver.resolve(nullptr);
        } },
    Row { "take_exchange", RunsOn::MainThread,
        [](App const& app, PageCommand const& command) {
            auto exchange = app.state<sign_in::SignIn>().take_exchange();
            // No exchange is answered with null, not with an error. Spelling out the ordered_json
            // type gives both branches of the conditional a common type.
            command.resolver.resolve_ordered(exchange ? sign_in::to_json(*exchange) : nlohmann::ordered_json(nullptr));
        } },
    Row { "show_local_chat", RunsOn::Task,
        [](App const& app, PageCommand const& command) {
            // Here "shown" is a whole record that read_shown decodes; a record whose link is null
            // is valid and shows the chat without one.
            auto shown = framework::arg_with<std::optional<here::Link>>(command, "shown", here::read_shown);
            if (!shown)
                return reject(command, shown.error());
            // show takes over the answer and may give it long after this task has ended, so
            // nothing is resolved here.
            here::show(app, command.webview, std::move(*shown), command.resolver);
        } },
    Row { "hide_local_chat", RunsOn::Task,
        [](App const& app, PageCommand const& command) { answer_null(command, here::hide(app, command.webview)); } },
    Row { "here_shown", RunsOn::MainThread,
        [](App const& app, PageCommand const& command) {
            auto shown = here::shown(app, command.webview);
            if (!shown)
                return reject(command, shown.error());
            command.resolver.resolve_ordered(*shown);
        } },
    Row { "here_ready", RunsOn::MainThread,
        [](App const& app, PageCommand const& command) {
            // The same key as in show_local_chat, but here it carries the number of the generation
            // the page has drawn.
            auto args = decode(command, Required<std::uint64_t> { "shown" });
            if (!args)
                return reject(command, args.error());
            answer_null(command, here::ready(app, command.webview, std::get<0>(*args)));
        } },
    Row { "here_state", RunsOn::Task,
        [](App const& app, PageCommand const& command) { here::state(app, command.webview, command.resolver); } },
    Row { "choose_here", RunsOn::Task,
        [](App const& app, PageCommand const& command) {
            auto args = decode(command, Required<Json> { "change" });
            if (!args)
                return reject(command, args.error());
            here::choose(app, command.webview, std::move(std::get<0>(*args)), command.resolver);
        } },
    Row { "computer_call", RunsOn::Task,
        [](App const& app, PageCommand const& command) {
            auto args = decode(command, Required<std::string> { "engine" }, Required<std::string> { "method" },
                Required<std::string> { "path" }, Optional<std::string> { "query" }, Optional<Json> { "body" });
            if (!args)
                return reject(command, args.error());
            // Bound without const so that the strings and the body can be moved out of the tuple.
            auto& [engine, method, path, query, body] = *args;
            // The braces fill AgentRequest by position. Engine, method and path are all strings,
            // so a swapped pair would still compile; keep them in the order of the struct's
            // fields.
            here::computer_call(app, command.webview,
                { std::move(engine), std::move(method), std::move(path), std::move(query), std::move(body) }, command.resolver);
        } },
    Row { "vantrel_events", RunsOn::MainThread,
        [](App const& app, PageCommand const& command) {
            auto args = decode(command, Required<std::string> { "path" }, Required<framework::Channel> { "channel" });
            if (!args)
                return reject(command, args.error());
            // Decoding comes first, so a malformed command gets the decoder's error whoever sent
            // it. No stream is opened before this check has passed.
            if (!from_chat(command))
                return;
            auto& [path, channel] = *args;
            command.resolver.resolve(vantrel::events(app, path, std::move(channel)));
        } },
    Row { "vantrel_socket", RunsOn::MainThread,
        [](App const& app, PageCommand const& command) {
            auto args = decode(command, Required<std::string> { "path" }, Required<std::vector<std::string>> { "protocols" },
                Required<framework::Channel> { "channel" });
            if (!args)
                return reject(command, args.error());
            if (!from_chat(command))
                return;
            auto& [path, protocols, channel] = *args;
            auto id = vantrel::socket(app, path, protocols, std::move(channel));
            // A socket that cannot be opened is rejected with its reason; otherwise the page gets
            // the id.
            if (!id)
                return reject(command, id.error());
            command.resolver.resolve(*id);
        } },
    Row { "vantrel_socket_send", RunsOn::MainThread,
        [](App const& app, PageCommand const& command) {
            // Checked before anything is read, unlike in the neighbouring rows: a frame from
            // another page is refused without being parsed.
            if (!from_chat(command))
                return;
            // The frame is read from the headers and the raw arguments together, not from named
            // keys, so decode has no part in it. The first half says where to send, the second is
            // what is sent.
            auto frame = vantrel::read_frame(command.headers, command.args);
            if (!frame)
                return reject(command, frame.error());
            answer_null(command, vantrel::send_on(app, frame->first, std::move(frame->second)));
        } },
    Row { "vantrel_close", RunsOn::MainThread,
        [](App const& app, PageCommand const& command) {
            auto args = decode(command, Required<std::uint64_t> { "id" });
            if (!args)
                return reject(command, args.error());
            if (!from_chat(command))
                return;
            vantrel::close(app, std::get<0>(*args));
            // close gives no result to pass on, so the page gets null whatever id it named.
            command.resolver.resolve(nullptr);
        } },
};

Row const* find_row(std::string_view name)
{
    for (auto const& row : rows) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

} // namespace

// False means that no row has this name and the resolver is untouched, so the caller can still
// answer. True means only that the command was taken: it may yet be rejected, or still be running.
bool dispatch(App const& app, PageCommand command)
{
    auto const* row = find_row(command.name);
    if (!row)
        return false;
    switch (row->runs_on) {
    case RunsOn::MainThread:
        // The row sees the command by reference, and it dies when dispatch returns. Whatever runs
        // later must own copies, as the callbacks do with the resolver.
        row->run(app, command);
        break;
    case RunsOn::Task:
        // dispatch returns without waiting, so the task owns the app handle and the command. The
        // function pointer is copied out of the row, which leaves the task independent of the
        // table lookup.
        runtime::global().spawn([app, command = std::move(command), run = row->run] { run(app, command); });
        break;
    }
    return true;
}

} // namespace quenderly::lib
