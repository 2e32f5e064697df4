#include <algorithm>
#include <array>
#include <cerrno>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include "common/diag.h"
#include "common/utf8.h"
#include "service/lines.h"
#include "service/shared.h"

namespace quenderly::service {

namespace {

constexpr std::size_t output_line_cap = 32 * 1024 * 1024;
constexpr std::size_t error_line_cap = 64 * 1024;
// Deeper values count as not JSON: the JSON library copies and writes values recursively.
constexpr int nesting_limit = 512;
constexpr std::string_view copy_prefix = "computer-service: ";

// Reads lines until end of file or a stop. After a stop it still reads what the pipe held then
// (at most its capacity), so the last words of an ended child are not lost, but it never waits
// for a descendant that escaped with the pipe.
template<typename OnLine>
void read_lines(int fd, int stop, Lines& lines, OnLine const& on_line)
{
    std::array<char, 8192> buffer {};
    std::optional<std::size_t> drain_left;
    for (;;) {
        auto wanted = buffer.size();
        if (drain_left) {
            if (*drain_left == 0 || process::wait_readable(fd, -1, std::chrono::steady_clock::now()) != process::Ready::Data)
                break;
            wanted = std::min(wanted, *drain_left);
        } else {
            auto ready = process::wait_readable(fd, stop, std::nullopt);
            if (ready == process::Ready::Stopped) {
                int capacity = ::fcntl(fd, F_GETPIPE_SZ);
                drain_left = capacity > 0 ? static_cast<std::size_t>(capacity) : 65536u;
                continue;
            }
            if (ready != process::Ready::Data)
                break;
        }
        auto got = ::read(fd, buffer.data(), wanted);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;
        if (drain_left)
            *drain_left -= static_cast<std::size_t>(got);
        lines.feed({ buffer.data(), static_cast<std::size_t>(got) }, on_line);
    }
    lines.finish(on_line);
}

bool nested_too_deeply(std::string_view text)
{
    int depth = 0;
    bool in_string = false;
    bool escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > nesting_limit)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

void copy_line(std::string_view text)
{
    std::string line(copy_prefix);
    line.append(text);
    diag::raw_line(line);
}

bool is_call_id(json const& id)
{
    return id.is_number_unsigned() || (id.is_number_integer() && id.get<std::int64_t>() >= 0);
}

void sign(Shared& shared, Host& host, json const& line)
{
    json answer { { "t", "signed" }, { "id", line.contains("id") ? line["id"] : json(nullptr) } };
    auto nonce = line.find("nonce");
    if (nonce == line.end() || !nonce->is_string()) {
        answer["error"] = "no nonce";
    } else if (auto signature = host.sign(nonce->get<std::string>())) {
        answer["signature"] = *signature;
    } else {
        answer["error"] = signature.error().detail;
    }
    shared.send(answer, Wait::Yes);
}

void dispatch(Shared& shared, Host& host, std::string const& raw)
{
    // The parser accepts only UTF-8, so a line that is not is copied as not JSON, with
    // replacement characters; lossy leaves valid text as it is. It also takes a NUL byte, which
    // no JSON text holds, for the end of its input, and would read the line's start as all of it.
    auto line = raw.find('\0') != std::string::npos || nested_too_deeply(raw) ? json(json::value_t::discarded)
                                                                              : json::parse(raw, nullptr, false);
    if (line.is_discarded())
        return copy_line(utf8::lossy(raw));
    auto type = line.is_object() ? line.find("t") : line.end();
    if (type == line.end() || !type->is_string())
        return copy_line(raw);
    auto const& name = type->get_ref<std::string const&>();
    if (name == "sign") {
        sign(shared, host, line);
    } else if (name == "called") {
        // Anything but a waiting call's id is dropped without a word.
        auto id = line.find("id");
        if (id != line.end() && is_call_id(*id)) {
            auto number = id->get<std::uint64_t>();
            shared.answer(number, std::move(line));
        }
    } else if (name == "started") {
        host.started(line);
    } else if (name == "settings") {
        if (host.settings(line))
            shared.send(host.config(), Wait::Yes);
    } else if (name == "link" && line.value("state", json()) == "refused") {
        host.refused();
    } else {
        copy_line(raw);
    }
}

} // namespace

void read(Shared& shared, Host& host, int output, int stop)
{
    Lines lines(output_line_cap, Overlong::Drop);
    read_lines(output, stop, lines, [&](std::string const& line) { dispatch(shared, host, line); });
}

void copy_errors(int error, int stop)
{
    Lines lines(error_line_cap, Overlong::Cut);
    read_lines(error, stop, lines, [](std::string const& line) { copy_line(utf8::lossy(line)); });
}

} // namespace quenderly::service
