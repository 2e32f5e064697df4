#include "update/bundle.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <app_config/app_config.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/diag.h"
#include "common/utf8.h"
#include "process/process.h"
#include "seal/seal.h"
#include "update/archive.h"
#include "update/remove_tree.h"

extern char** environ;

namespace quenderly::update {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view designated_prefix = "designated => ";

// Every tree the unpacker makes is one the seal tool walks: the bundle's name is a level of the
// archive's paths but not of the seal's.
static_assert(app_config::unpacked_limit_depth <= seal::max_depth + 1);

tl::unexpected<Error> system_error(int error)
{
    return fail(ErrorCode::Io, std::strerror(error));
}

std::vector<std::pair<std::string, std::string>> own_environment()
{
    std::vector<std::pair<std::string, std::string>> env;
    for (char** item = environ; item && *item; ++item) {
        std::string_view const text = *item;
        auto const equals = text.find('=');
        if (equals != std::string_view::npos && equals > 0)
            env.emplace_back(text.substr(0, equals), text.substr(equals + 1));
    }
    return env;
}

struct ToolRun {
    process::ExitStatus status;
    std::string out;
    std::string err;
};

// Reads both pipes as they fill, so a tool that writes much to one never blocks on it.
void read_both(process::Fd& out, process::Fd& err, std::string& out_text, std::string& err_text)
{
    std::array<pollfd, 2> fds { pollfd { out.get(), POLLIN, 0 }, pollfd { err.get(), POLLIN, 0 } };
    std::array<std::string*, 2> texts { &out_text, &err_text };
    char buffer[16384];
    while (fds[0].fd >= 0 || fds[1].fd >= 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0)
                continue;
            auto const got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                fds[i].fd = -1;  // poll skips negative descriptors
            else
                texts[i]->append(buffer, static_cast<std::size_t>(got));
        }
    }
}

// Runs the running bundle's own seal tool, by its absolute path, with this program's environment.
Result<ToolRun> run_tool(fs::path const& bundle, std::vector<std::string> args)
{
    process::Spec spec;
    spec.program = (bundle / seal_tool_name).string();
    spec.args = std::move(args);
    spec.env = own_environment();
    spec.output = process::Stream::Piped;
    spec.error = process::Stream::Piped;
    auto child = process::Child::spawn(spec);
    if (!child)
        return tl::unexpected(child.error());
    ToolRun run;
    read_both(child->output, child->error, run.out, run.err);
    run.status = child->reap();
    return run;
}

std::optional<std::string> requirement_in(std::string_view bytes)
{
    std::string_view text;
    auto const decoded = utf8::lossy(bytes);
    text = decoded;
    while (!text.empty()) {
        auto const end = text.find('\n');
        auto line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        while (line.starts_with("# "))
            line.remove_prefix(2);
        if (line.starts_with(designated_prefix))
            return std::string(line.substr(designated_prefix.size()));
    }
    return std::nullopt;
}

Result<std::string> read_requirement(fs::path const& bundle)
{
    auto run = run_tool(bundle, { "-d", "-r-", bundle.string() });
    if (!run)
        return tl::unexpected(run.error());
    if (run->status.code != 0)
        return fail(ErrorCode::Refused, "Couldn't read the running app's designated requirement.");
    if (auto found = requirement_in(run->out))
        return std::move(*found);
    if (auto found = requirement_in(run->err))
        return std::move(*found);
    return fail(ErrorCode::Refused, "The running app has no designated requirement.");
}

// A new, private folder, removed with everything in it when dropped.
class ScratchFolder {
public:
    static Result<ScratchFolder> make(fs::path const& parent, std::string const& prefix)
    {
        std::string pattern = (parent / (prefix + "-XXXXXX")).string();
        if (!::mkdtemp(pattern.data()))
            return system_error(errno);
        return ScratchFolder(pattern);
    }
    ScratchFolder(ScratchFolder&& other) noexcept
        : m_path(std::exchange(other.m_path, {}))
    {
    }
    ScratchFolder& operator=(ScratchFolder&&) = delete;
    ~ScratchFolder()
    {
        if (!m_path.empty())
            remove_tree(m_path);
    }

    fs::path const& path() const { return m_path; }

private:
    explicit ScratchFolder(fs::path path)
        : m_path(std::move(path))
    {
    }
    fs::path m_path;
};

struct Staged {
    ScratchFolder scratch;
    fs::path app;
};

// Unpacks archive in a new folder under parent and has the seal tool verify the bundle in it.
Result<Staged> stage(fs::path const& bundle, std::string_view archive, std::string const& requirement,
    fs::path const& parent, std::string const& prefix)
{
    auto scratch = ScratchFolder::make(parent, prefix);
    if (!scratch)
        return tl::unexpected(scratch.error());
    int const into = ::open(scratch->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (into < 0)
        return system_error(errno);
    auto name = unpack(archive, into,
        { .bytes = app_config::unpacked_limit_bytes,
            .entries = app_config::unpacked_limit_entries,
            .depth = app_config::unpacked_limit_depth,
            .path_bytes = app_config::unpacked_limit_path_bytes });
    ::close(into);
    if (!name)
        return tl::unexpected(name.error());
    auto app = scratch->path() / *name;
    auto run = run_tool(bundle, { "--verify", "--deep", "--strict", "-R", "=" + requirement, app.string() });
    if (!run)
        return tl::unexpected(run.error());
    if (run->status.code != 0) {
        std::string_view message = run->err;
        auto const first = message.find_first_not_of(" \t\r\n\f\v");
        message = first == std::string_view::npos ? std::string_view() : message.substr(first);
        message = message.substr(0, message.find_last_not_of(" \t\r\n\f\v") + 1);
        // A tool that died before it could write its reason still gets one.
        auto const reason = message.empty()
            ? fmt::format("{} ended with {} and gave no reason", seal_tool_name, run->status.text())
            : utf8::lossy(message);
        return fail(ErrorCode::Refused, "The update isn't signed as this app: " + reason);
    }
    return Staged { std::move(*scratch), std::move(app) };
}

// What a flush writes to disk: the folder itself, or everything of its file system. The staged
// tree goes with one syncfs: an fsync of each of its files was several times slower for a bundle
// of thousands of files (bench/run --update). syncfs reports a failed write-back since Linux 5.8.
enum class Flush { Folder, FileSystem };

// "<folder>: <the system's error text>" when the flush fails.
std::optional<std::string> flush(fs::path const& folder, Flush what)
{
    process::Fd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd && (what == Flush::Folder ? ::fsync(fd.get()) : ::syncfs(fd.get())) == 0)
        return std::nullopt;
    int const error = errno;
    return fmt::format("{}: {}", diag::escaped(folder.string()), std::strerror(error));
}

} // namespace

Result<void> verify_bundle(fs::path const& bundle, std::string_view archive)
{
    auto requirement = read_requirement(bundle);
    if (!requirement)
        return tl::unexpected(requirement.error());
    std::error_code no_temporary;
    auto const temporary = fs::temp_directory_path(no_temporary);
    if (no_temporary)
        return fail(ErrorCode::Io, no_temporary.message());
    auto staged = stage(bundle, archive, *requirement, temporary, "quenderly-update");
    if (!staged)
        return tl::unexpected(staged.error());
    return {};
}

Result<void> install_bundle(fs::path const& bundle, std::string_view archive)
{
    auto requirement = read_requirement(bundle);
    if (!requirement)
        return tl::unexpected(requirement.error());
    auto const parent = bundle.parent_path();
    auto staged = stage(bundle, archive, *requirement, parent, "." + bundle.filename().string() + ".update");
    if (!staged)
        return tl::unexpected(staged.error());
    if (auto const failed = flush(staged->scratch.path(), Flush::FileSystem))
        return fail(ErrorCode::Io, "The update could not be written to disk: " + *failed);
    // One exchange, never two renames: at every moment the bundle's path holds a whole app.
    if (::renameat2(AT_FDCWD, staged->app.c_str(), AT_FDCWD, bundle.c_str(), RENAME_EXCHANGE) != 0)
        return fail(ErrorCode::Io, fmt::format("The app could not be swapped with the update: {}", std::strerror(errno)));
    // The old tree now lies in the scratch folder, which goes when it is dropped. The update is
    // in place whatever the flush says: a failure only means a crash could still undo the swap.
    if (auto const failed = flush(parent, Flush::Folder))
        diag::print("the update is installed, but a crash may still undo it: {}", *failed);
    return {};
}

} // namespace quenderly::update
