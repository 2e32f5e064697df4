/*
 * Carries the dashboard page across the restart of an update. Before it, remember_page writes the
 * main webview's address to a small file in the config folder; afterwards take_page reads that
 * file, deletes it and returns the address. Both apply the same dashboard policy, so any other
 * address is neither saved nor returned.
 */
#include "update/update.h"
#include "update/updates.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include <fcntl.h>
#include <unistd.h>

#include "common/diag.h"
#include "common/utf8.h"
#include "policy/policy.h"
#include "update/guarded.h"

namespace quenderly::update {

namespace {

namespace fs = std::filesystem;

constexpr char const* page_file_name = "update-page";

std::string system_text(int error)
{
    return std::strerror(error);
}

// Writes text to a new file beside path, then renames it over path.
Result<void> write_replacing(fs::path const& path, std::string const& text)
{
    std::error_code created;
    fs::create_directories(path.parent_path(), created);
    if (created)
        return fail(ErrorCode::Io, created.message());
    // The temporary file lies in the target's own folder because rename cannot cross file systems.
    // A reader of path finds the old text or the whole new one.
    std::string temporary = path.string() + ".XXXXXX";
    int const fd = ::mkstemp(temporary.data());
    if (fd < 0)
        return fail(ErrorCode::Io, system_text(errno));
    auto const written = ::write(fd, text.data(), text.size());
    // A short write sets no errno, so it counts as EIO: 10 bytes written of 40 must not be renamed
    // over a good file.
    int error = written < 0 ? errno : written != static_cast<ssize_t>(text.size()) ? EIO : 0;
    // Closing can be the first call to report a failed write; an earlier error is kept, as it is
    // the cause.
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(temporary.c_str());
        return fail(ErrorCode::Io, system_text(error));
    }
    return {};
}

} // namespace

std::optional<fs::path> page_file(framework::App const& app)
{
    auto const& folder = app.paths().config;
    if (folder.empty())
        return std::nullopt;
    return folder / page_file_name;
}

void remember_page(framework::App const& app)
{
    auto const main = app.webview("main");
    if (!main)
        return;
    auto const href = main->url();
    if (!href)
        return;
    auto const url = url::parse(*href);
    auto const path = page_file(app);
    if (!url || !policy::is_dashboard(*url) || !path)
        return;
    // The restart goes ahead whatever happens here.
    if (auto written = guarded([&] { return write_replacing(*path, url->serialize()); }); !written)
        diag::print("could not remember the page before updating: {}", written.error().detail);
}

std::optional<url::URL> take_page(framework::App const& app)
{
    auto const path = page_file(app);
    if (!path)
        return std::nullopt;
    std::ifstream in(*path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::string const text { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
    if (in.bad() || utf8::lossy(text) != text)
        return std::nullopt;
    std::error_code ignored;
    // Deleted before the address is judged, so text that is refused below is not read again at a
    // later start. A failed delete does not hold the page back.
    fs::remove(*path, ignored);

    auto const first = text.find_first_not_of(" \t\r\n\f\v");
    auto const last = text.find_last_not_of(" \t\r\n\f\v");
    if (first == std::string::npos)
        return std::nullopt;
    // Both ends are inclusive, hence the + 1: in "\nabc \n" first is 1 and last is 3, which gives
    // three characters.
    auto url = url::parse(std::string_view(text).substr(first, last - first + 1));
    if (!url || !policy::is_dashboard(*url))
        return std::nullopt;
    return std::move(*url);
}

} // namespace quenderly::update
