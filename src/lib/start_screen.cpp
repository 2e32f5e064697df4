/*
 * Answers the start screen's commands and keeps what later steps need to know. Opening an address
 * parses it, checks that the server answers unless the user is going back, records an Opening
 * selection and only then navigates the caller; the sign-in flow reads that selection afterwards.
 * The last Vantrel shown goes through a small file, whose text is checked again on every read, so
 * a damaged file counts as none. AskedFor hands out copies made under its locks, so callers never
 * hold a reference into it.
 */
#include "lib/start_screen.h"

#include <cerrno>
#include <iterator>
#include <string>
#include <system_error>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

#include <app_config/app_config.h>
#include <fmt/format.h>
#include <glib.h>

#include "common/diag.h"
#include "framework/app.h"
#include "framework/window.h"
#include "lib/menu.h"
#include "policy/policy.h"

namespace quenderly::lib {
namespace {

constexpr std::string_view unreachable
    = "Couldn't open that Vantrel. Check the address and your connection, then try again.";

std::string system_error_text(int error)
{
    return std::generic_category().message(error);
}

std::optional<std::string> read_utf8_file(std::filesystem::path const& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    std::string text;
    char buffer[4096];
    for (;;) {
        // A read interrupted by a signal is retried; other errors discard what was read so far, so
        // a partial text is never returned.
        auto got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    // Checked once the whole file is in, because a character may be split between two reads. A NUL
    // byte also fails this check.
    if (!g_utf8_validate_len(text.data(), text.size(), nullptr))
        return std::nullopt;
    return text;
}

// Replaces the file's content in place (no temporary file), creating it when missing.
Result<void> write_file(std::filesystem::path const& path, std::string_view text)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        return fail(ErrorCode::Io, system_error_text(errno));
    // write may accept only part of the text. If it takes 20 of 30 bytes, remove_prefix leaves the
    // last 10 for the next round.
    while (!text.empty()) {
        auto written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0) {
            // Saved first, because close may overwrite errno.
            int error = errno;
            ::close(fd);
            return fail(ErrorCode::Io, system_error_text(error));
        }
        text.remove_prefix(static_cast<std::size_t>(written));
    }
    // close can be the first to report a failed write, so its error counts. It is not retried, as
    // the descriptor may already be released.
    if (::close(fd) != 0)
        return fail(ErrorCode::Io, system_error_text(errno));
    return {};
}

std::string_view trim_ascii_space(std::string_view text)
{
    constexpr std::string_view space = " \t\n\v\f\r";
    // Text of white space alone gives an empty view. For " ab\n" first is 1 and the last match is
    // 2, so the length is 2 - 1 + 1 = 2. The result points into the caller's text and must not
    // outlive it.
    auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Whether the Vantrel answers at all. Statuses that say the server is not a Vantrel's, or is
// failing, count as no answer; everything else, sign-in walls and redirects included, counts as
// reachable: redirects are not followed.
bool reachable(url::URL const& origin_root, ProbeOptions const& options)
{
    net::HttpClient client(net::ClientOptions {
        .resolver = options.resolver,
        .connect_timeout = options.timeout,
        .request_timeout = options.timeout,
    });
    auto response = client.send(net::Request { .method = "HEAD", .url = origin_root.serialize() });
    // No response at all, a timeout included, counts as unreachable.
    if (!response)
        return false;
    auto status = response->status;
    // So 200, 302 and 401 pass, while 404, 410 and 503 do not.
    return status != 404 && status != 410 && (status < 500 || status > 599);
}

} // namespace

void AskedFor::set(std::optional<Selection> selection)
{
    std::lock_guard lock(m_selection_mutex);
    m_selection = std::move(selection);
}

std::optional<Selection> AskedFor::selection() const
{
    std::lock_guard lock(m_selection_mutex);
    return m_selection;
}

std::optional<Selection> AskedFor::take()
{
    std::lock_guard lock(m_selection_mutex);
    // Reads and clears under one lock, so two threads cannot both take the same selection.
    return std::exchange(m_selection, std::nullopt);
}

void AskedFor::set_return_page(std::optional<url::URL> page)
{
    std::lock_guard lock(m_return_page_mutex);
    m_return_page = std::move(page);
}

url::URL AskedFor::back_to(url::URL const& origin_root) const
{
    std::lock_guard lock(m_return_page_mutex);
    // Compares origin roots, not whole pages, so a deep page of the same Vantrel is returned as it
    // was stored. A page of another Vantrel stays stored and the caller's root is used.
    if (m_return_page) {
        auto root = policy::origin_root(*m_return_page);
        if (root && root->serialize() == origin_root.serialize())
            return *m_return_page;
    }
    return origin_root;
}

std::optional<std::filesystem::path> last_origin_path(framework::App const& app)
{
    auto const& config = app.paths().config;
    // Without a folder, last_origin finds nothing and remember_origin quietly does nothing.
    if (config.empty())
        return std::nullopt;
    return config / "last-origin";
}

std::optional<url::URL> last_origin(framework::App const& app)
{
    auto path = last_origin_path(app);
    if (!path)
        return std::nullopt;
    auto text = read_utf8_file(*path);
    if (!text)
        return std::nullopt;
    // Trimming accepts a file that ends in a newline. Text that parses but is not a dashboard
    // address is treated like a missing file.
    auto origin = url::parse(trim_ascii_space(*text));
    if (!origin || !policy::is_dashboard(*origin))
        return std::nullopt;
    return std::move(*origin);
}

void remember_origin(framework::App const& app, url::URL const& page)
{
    auto path = last_origin_path(app);
    if (!path)
        return;
    auto root = policy::origin_root(page);
    if (!root)
        return;
    // The stored side is parsed and serialised again, so both texts have the same form and stray
    // white space in the file causes no rewrite. A missing or invalid file gives none and is
    // written afresh.
    auto text = root->serialize();
    if (auto stored = last_origin(app); stored && stored->serialize() == text)
        return;

    std::error_code error;
    // An existing folder is not an error here; only a real failure ends the attempt.
    std::filesystem::create_directories(path->parent_path(), error);
    if (error) {
        diag::print("could not remember {}: {}", text, error.message());
        return;
    }
    if (auto written = write_file(*path, text); !written)
        diag::print("could not remember {}: {}", text, written.error().detail);
}

nlohmann::ordered_json start_state(framework::App const& app)
{
    auto last = last_origin(app);
    // ordered_json keeps the keys as listed. With no remembered Vantrel, "last" is present as a
    // JSON null.
    return nlohmann::ordered_json {
        { "last", last ? nlohmann::ordered_json(last->serialize()) : nlohmann::ordered_json(nullptr) },
        { "findVantrel", fmt::format("https://app{}/", app_config::service_domains[0]) },
        { "phone", false },
        { "switchShortcut", switch_vantrel_shortcut(app) },
    };
}

Result<void> open_address(framework::App const& app, framework::Webview const& caller, std::string_view address,
    Back back, ProbeOptions const& options)
{
    auto origin_root = policy::parse_address(address);
    if (!origin_root)
        return tl::unexpected(origin_root.error());

    auto& asked_for = app.state<AskedFor>();
    url::URL target = *origin_root;
    // Going back skips the request, so only a newly opened address waits for the network or fails
    // as unreachable.
    if (back == Back::Yes)
        target = asked_for.back_to(*origin_root);
    else if (!reachable(*origin_root, options))
        return fail(ErrorCode::Network, std::string(unreachable));

    // Set after the check, so an unreachable address leaves the earlier selection alone, and
    // before the navigation, whose sign-in redirect may come at once and must find it. It holds
    // the root rather than target, because sign_in_needed compares roots.
    asked_for.set(Selection { Selection::Kind::Opening, *origin_root });
    return caller.navigate(target.serialize());
}

} // namespace quenderly::lib
