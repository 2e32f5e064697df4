/*
 * Sends a JSON body to a URL through a curl child process and returns the JSON that curl prints.
 * The body goes into curl's standard input first; then one poll loop drains both output streams
 * while watching a descriptor that lets the caller end the wait. The child is reaped and its exit
 * code read only after both streams have ended, and the output is parsed only when that code is 0.
 */
#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "common/utf8.h"
#include "common/write_all.h"
#include "computer/exchange.h"
#include "process/process.h"

extern char** environ;

namespace quenderly::computer {
namespace {

constexpr char const* curl = "/usr/bin/curl";
// curl's own messages are one line; more is not worth keeping.
constexpr std::size_t error_cap = 64 * 1024;
// Deeper answers count as not JSON: copying and printing such values recurses once per level.
constexpr std::size_t nesting_limit = 512;

// Without --fail, an HTTP error status still exits with 0 and its body is parsed like another
// answer. The 30 seconds bound the whole transfer, which matters because `collect` polls without a
// timeout.
std::vector<std::string> curl_arguments(std::string const& url)
{
    // "-q" must come first: it keeps curl from reading ~/.curlrc, which may add -L, -k or a proxy.
    return { "-q", "--silent", "--show-error", "--max-time", "30", "--header", "accept: application/json", "--header",
        "content-type: application/json", "--data-binary", "@-", url };
}

std::vector<std::pair<std::string, std::string>> own_environment()
{
    std::vector<std::pair<std::string, std::string>> env;
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        // Splits at the first '=': "A=b=c" gives "A" and "b=c". Entries without '=' or with an
        // empty name are skipped.
        auto equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0)
            continue;
        env.emplace_back(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return env;
}

std::string system_error(int error)
{
    return std::strerror(error);
}

std::string_view trim(std::string_view text)
{
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

enum class Collected { Done, TooLarge, Stopped, Failed };

// Reads curl's output and error streams to their ends, the output up to answer_cap.
Collected collect(process::Child& child, std::string& output, std::string& error, int stop, int& failure)
{
    bool output_open = true;
    bool error_open = true;
    std::array<char, 16 * 1024> buffer {};
    while (output_open || error_open) {
        // poll ignores a descriptor of -1 and leaves its revents 0, so an ended stream drops out
        // while the other is still read.
        std::array<pollfd, 3> fds { {
            { output_open ? child.output.get() : -1, POLLIN, 0 },
            { error_open ? child.error.get() : -1, POLLIN, 0 },
            { stop, POLLIN, 0 },
        } };
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            failure = errno;
            return Collected::Failed;
        }
        // Looked at before the reads, so a stop wins over data that became ready in the same
        // round.
        if (fds[2].revents != 0)
            return Collected::Stopped;
        for (int which = 0; which < 2; ++which) {
            // A closed pipe may report only POLLHUP, so any event leads to a read; reading 0 bytes
            // then marks the end.
            if (fds[which].revents == 0)
                continue;
            auto got = ::read(fds[which].fd, buffer.data(), buffer.size());
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0) {
                failure = errno;
                return Collected::Failed;
            }
            bool& open = which == 0 ? output_open : error_open;
            if (got == 0) {
                open = false;
                continue;
            }
            auto& into = which == 0 ? output : error;
            into.append(buffer.data(), static_cast<std::size_t>(got));
            if (which == 0 && output.size() > answer_cap)
                return Collected::TooLarge;
            // The excess is cut but reading goes on: a full pipe that nobody drains would block
            // curl.
            if (which == 1 && error.size() > error_cap)
                error.resize(error_cap);
        }
    }
    return Collected::Done;
}

std::optional<nlohmann::json> parse_answer(std::string const& text)
{
    bool too_deep = false;
    auto limit_depth = [&](int depth, nlohmann::json::parse_event_t, nlohmann::json&) {
        if (static_cast<std::size_t>(depth) > nesting_limit)
            too_deep = true;
        return !too_deep;
    };
    auto parsed = nlohmann::json::parse(text, limit_depth, false);
    // The flag is needed beside the discarded check: a value rejected deep inside merely drops out
    // of its container, and the rest could still pass as an answer.
    if (too_deep || parsed.is_discarded())
        return std::nullopt;
    return parsed;
}

} // namespace

Result<nlohmann::json> post(url::URL const& url, nlohmann::json const& body, int stop)
{
    process::Spec spec;
    spec.program = curl;
    spec.args = curl_arguments(url.serialize());
    spec.env = own_environment();
    spec.input = process::Stream::Piped;
    spec.output = process::Stream::Piped;
    spec.error = process::Stream::Piped;
    auto child = process::Child::spawn(spec);
    if (!child)
        return fail(ErrorCode::Io, child.error().detail);

    // Bytes that aren't UTF-8 become U+FFFD; the default handler would throw.
    auto text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    bool written = write_all(child->input.get(), text);
    // Saved before the close and finish below can change errno.
    int write_error = errno;
    // curl reads "@-" to its end before sending, so the body can be written whole before any
    // output is read, and this close lets curl go on.
    child->input.close();
    if (!written) {
        child->finish();
        return fail(ErrorCode::Io, system_error(write_error));
    }

    std::string output;
    std::string error;
    int failure = 0;
    auto collected = collect(*child, output, error, stop, failure);
    if (collected != Collected::Done) {
        child->finish();
        switch (collected) {
        case Collected::TooLarge:
            return fail(ErrorCode::Invalid, "the answer is too large");
        case Collected::Stopped:
            return fail(ErrorCode::Refused, "stopped");
        default:
            return fail(ErrorCode::Io, system_error(failure));
        }
    }
    auto status = child->reap();
    if (status.code != 0)
        return fail(ErrorCode::Network, std::string(trim(utf8::lossy(error))));
    auto answer = parse_answer(output);
    if (!answer)
        return fail(ErrorCode::Invalid, "the answer isn't JSON");
    return std::move(*answer);
}

} // namespace quenderly::computer
