// The computer service's line reader. The input's first two bytes choose a line cap, whether
// overlong lines are dropped or cut, and the sizes of the pieces the rest arrives in; the lines
// must be exactly those of the whole text under that cap. The whole input is then read as the
// service's standard output and as its standard error: every line they make us write must be
// valid UTF-8, and the error lines are copied as they came, each cut at its cap.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/utf8.h"
#include "service/lines.h"
#include "service/shared.h"

namespace {

using namespace quenderly;
using namespace quenderly::service;

constexpr std::string_view copy_prefix = "computer-service: ";
constexpr std::size_t error_line_cap = 64 * 1024;

[[noreturn]] void fault(std::string const& what)
{
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

// The lines of text as a reader without pieces sees them.
std::vector<std::string> expected_lines(std::string_view text, std::size_t cap, Overlong overlong)
{
    std::vector<std::string> lines;
    while (!text.empty()) {
        auto const end = text.find('\n');
        std::string line(text.substr(0, end));
        if (line.size() > cap) {
            if (overlong == Overlong::Cut)
                lines.push_back(line.substr(0, cap));
        } else if (end != std::string_view::npos) {
            if (line.ends_with('\r'))
                line.pop_back();
            lines.push_back(line);
        } else {
            lines.push_back(line);
        }
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// A file descriptor holding bytes, read from its start.
int memory_file(std::string_view bytes)
{
    int fd = ::memfd_create("fuzz", MFD_CLOEXEC);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) || ::lseek(fd, 0, SEEK_SET) != 0)
        fault("could not make a memory file");
    return fd;
}

// What run writes to our standard error.
template<typename Run>
std::string standard_error_of(Run const& run)
{
    int caught = ::memfd_create("stderr", MFD_CLOEXEC);
    int saved = ::dup(STDERR_FILENO);
    ::dup2(caught, STDERR_FILENO);
    run();
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    std::string text(static_cast<std::size_t>(::lseek(caught, 0, SEEK_END)), '\0');
    if (::pread(caught, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
        fault("could not read the caught standard error");
    ::close(caught);
    return text;
}

void check_pieces(std::string_view text, std::size_t cap, Overlong overlong, std::size_t piece_step)
{
    Lines lines(cap, overlong);
    std::vector<std::string> seen;
    auto const on_line = [&](std::string const& line) { seen.push_back(line); };
    // A dropped line's diagnostic is not what this checks.
    standard_error_of([&] {
        for (std::size_t at = 0, size = 1; at < text.size(); at += size, size = size % piece_step + 1) {
            size = std::min(size, text.size() - at);
            lines.feed(text.substr(at, size), on_line);
        }
        lines.finish(on_line);
    });
    for (auto const& line : seen) {
        if (line.size() > cap || line.find('\n') != std::string::npos)
            fault("a line over its cap of " + std::to_string(cap) + " or with a line feed: \"" + line + "\"");
    }
    if (seen != expected_lines(text, cap, overlong))
        fault("the pieces made other lines than the whole text");
}

class QuietHost final : public Host {
public:
    nlohmann::json config() override { return nullptr; }
    Result<std::string> sign(std::string const&) override { return std::string("signature"); }
    bool settings(nlohmann::json const&) override { return false; }
    void refused() override { }
    void started(nlohmann::json const&) override { }
};

// Each line written is valid UTF-8 and ends in a line feed.
void check_written(std::string_view text)
{
    while (!text.empty()) {
        auto const end = text.find('\n');
        if (end == std::string_view::npos)
            fault("wrote a line without its line feed");
        if (utf8::check(text.substr(0, end)))
            fault("wrote a line that is not UTF-8");
        text.remove_prefix(end + 1);
    }
}

void check_reader(std::string_view text)
{
    int stop[2];
    if (::pipe2(stop, O_CLOEXEC) != 0)
        fault("no pipe");
    static Shared shared(steady_clock());
    QuietHost host;
    int output = memory_file(text);
    check_written(standard_error_of([&] { read(shared, host, output, stop[0]); }));
    ::close(output);
    int error = memory_file(text);
    auto const copied = standard_error_of([&] { copy_errors(error, stop[0]); });
    check_written(copied);
    std::string expected;
    for (auto const& line : expected_lines(text, error_line_cap, Overlong::Cut))
        expected += std::string(copy_prefix) + utf8::lossy(line) + "\n";
    if (copied != expected)
        fault("the error lines were not copied as they came");
    ::close(error);
    ::close(stop[0]);
    ::close(stop[1]);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size)
{
    if (size < 2)
        return 0;
    std::string_view text(reinterpret_cast<char const*>(data) + 2, size - 2);
    auto const cap = std::size_t(data[0] % 64);
    auto const overlong = data[1] & 1 ? Overlong::Cut : Overlong::Drop;
    auto const piece_step = std::size_t(data[1] >> 1) + 1;
    check_pieces(text, cap, overlong, piece_step);
    check_reader(text);
    return 0;
}
