/*
 * Starts a program with posix_spawn, hands its pipes to the caller and later ends it along with
 * its process group. Child::spawn checks the Spec, builds argv and envp, and records the file
 * actions the new process runs before the program starts. After that m_pid tells whether there is
 * still a child to look after: -1 means it was reaped or moved to another handle, and the methods
 * test for that first. reap takes the status only after it has killed the group, and the
 * destructor and move assignment go through finish, so no handle drops a running child.
 */
#include "process/process.h"

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

namespace quenderly::process {

namespace {

std::string system_error_text(int error)
{
    return std::system_category().message(error);
}

// The system calls take C strings, which end at the first NUL, so text with one inside would be
// cut short without any error.
bool has_nul(std::string_view text)
{
    return text.find('\0') != std::string_view::npos;
}

// The environment as "name=value" texts: later pairs replace earlier ones in place.
Result<std::vector<std::string>> environment_of(Spec const& spec)
{
    std::vector<std::string> entries;
    // Views into the names held by spec.env, which outlives this call. An index here is the same
    // index in entries, so A=1, B=2, A=3 ends as A=3, B=2.
    std::vector<std::string_view> names;
    for (auto const& [name, value] : spec.env) {
        if (name.empty())
            return fail(ErrorCode::Invalid, "an environment variable has an empty name");
        // The first "=" ends the name in the finished text: name "A=B" with value "c" would reach
        // the child as A with the value "B=c".
        if (name.find('=') != std::string::npos)
            return fail(ErrorCode::Invalid, fmt::format("the environment variable name \"{}\" holds \"=\"", name));
        if (has_nul(name) || has_nul(value))
            return fail(ErrorCode::Invalid, "an environment variable holds a NUL byte");
        auto entry = name + "=" + value;
        std::size_t index = 0;
        while (index < names.size() && names[index] != name)
            ++index;
        if (index < names.size()) {
            entries[index] = std::move(entry);
        } else {
            names.push_back(name);
            entries.push_back(std::move(entry));
        }
    }
    return entries;
}

// Builds the null-terminated array that posix_spawn expects. The pointers lead into texts, so that
// vector must stay alive and unchanged until the spawn is done.
std::vector<char*> pointers_to(std::vector<std::string>& texts)
{
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (auto& text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// posix_spawn's attribute and file-action objects, destroyed whatever happens.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    // Set only once the matching init has succeeded, because destroying an object that was never
    // initialized is undefined.
    bool attributes_ready { false };
    bool actions_ready { false };

    ~SpawnSetup()
    {
        if (actions_ready)
            posix_spawn_file_actions_destroy(&actions);
        if (attributes_ready)
            posix_spawnattr_destroy(&attributes);
    }
};

// Returns an error number, 0 for success, as the posix_spawn functions do instead of setting
// errno. The new session also makes the child the leader of a group whose id equals its pid, which
// reap relies on for killpg().
int prepare_attributes(SpawnSetup& setup)
{
    if (int error = posix_spawnattr_init(&setup.attributes))
        return error;
    setup.attributes_ready = true;
    // Blocked and ignored signals are inherited through exec. Without the empty mask and the
    // default actions, a child of a parent that ignores SIGPIPE would ignore it too.
    sigset_t none;
    sigset_t all;
    sigemptyset(&none);
    sigfillset(&all);
    // A new session rather than only a new group: under a terminal, a login shell in a background
    // group would stop on SIGTTIN.
    short flags = POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (int error = posix_spawnattr_setflags(&setup.attributes, flags))
        return error;
    if (int error = posix_spawnattr_setsigmask(&setup.attributes, &none))
        return error;
    return posix_spawnattr_setsigdefault(&setup.attributes, &all);
}

struct Pipe {
    Fd read;
    Fd write;
};

Result<Pipe> make_pipe()
{
    // Close-on-exec is set as the pipe is made, so a program started by another thread at that
    // moment doesn't inherit an end and hold the pipe open.
    std::array<int, 2> ends {};
    if (::pipe2(ends.data(), O_CLOEXEC) != 0)
        return fail(ErrorCode::Io, system_error_text(errno));
    return Pipe { Fd(ends[0]), Fd(ends[1]) };
}

} // namespace

Fd& Fd::operator=(Fd&& other) noexcept
{
    if (this != &other) {
        // Closes the descriptor held so far, which would otherwise leak. The exchange then leaves
        // other empty, so just one object closes the new one.
        close();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

void Fd::close()
{
    if (m_fd >= 0)
        ::close(std::exchange(m_fd, -1)); // Linux frees the descriptor even when close reports EINTR.
}

std::string ExitStatus::text() const
{
    if (code)
        return fmt::format("exit code {}", *code);
    if (signal == 0)
        return "unknown status";
    // Gives the name without its prefix, such as "KILL" for 9, so the text reads "signal 9
    // (SIGKILL)". It is null for a number without a name.
    char const* name = ::sigabbrev_np(signal);
    return name ? fmt::format("signal {} (SIG{})", signal, name) : fmt::format("signal {}", signal);
}

Result<Child> Child::spawn(Spec const& spec)
{
    if (has_nul(spec.program) || has_nul(spec.cwd))
        return fail(ErrorCode::Invalid, "the program path or working directory holds a NUL byte");
    for (auto const& arg : spec.args) {
        if (has_nul(arg))
            return fail(ErrorCode::Invalid, "an argument holds a NUL byte");
    }
    auto environment = environment_of(spec);
    if (!environment)
        return tl::unexpected(environment.error());

    // By convention argv[0] names the program; here it is the path as given in the Spec.
    std::vector<std::string> arguments { spec.program };
    arguments.insert(arguments.end(), spec.args.begin(), spec.args.end());
    auto argv = pointers_to(arguments);
    auto envp = pointers_to(*environment);

    SpawnSetup setup;
    if (int error = prepare_attributes(setup))
        return fail(ErrorCode::Io, system_error_text(error));
    if (int error = posix_spawn_file_actions_init(&setup.actions))
        return fail(ErrorCode::Io, system_error_text(error));
    setup.actions_ready = true;

    // The child's ends stay here until the spawn is done; the parent's ends go to the handle.
    std::array<Fd, 3> child_ends;
    std::array<Fd, 3> parent_ends;
    std::array<Stream, 3> streams { spec.input, spec.output, spec.error };
    // The actions run in the order they are added. The dup2 calls must precede the closefrom added
    // below, which closes the pipe ends they copy from.
    for (int fd = 0; fd < 3; ++fd) {
        int error = 0;
        if (streams[fd] == Stream::Null) {
            error = posix_spawn_file_actions_addopen(&setup.actions, fd, "/dev/null", O_RDWR, 0);
        } else {
            auto pipe = make_pipe();
            if (!pipe)
                return tl::unexpected(pipe.error());
            bool child_reads = fd == STDIN_FILENO;
            child_ends[fd] = std::move(child_reads ? pipe->read : pipe->write);
            parent_ends[fd] = std::move(child_reads ? pipe->write : pipe->read);
            // The copy made by dup2 is not close-on-exec, so it stays open in the new program
            // while the original end does not.
            error = posix_spawn_file_actions_adddup2(&setup.actions, child_ends[fd].get(), fd);
        }
        if (error)
            return fail(ErrorCode::Io, system_error_text(error));
    }
    // This runs before the program is executed, so a relative program path is looked up from the
    // new folder.
    if (!spec.cwd.empty()) {
        if (int error = posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd.c_str()))
            return fail(ErrorCode::Io, system_error_text(error));
    }
    // Descriptors of other libraries (sockets among them) need not be close-on-exec.
    if (int error = posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3))
        return fail(ErrorCode::Io, system_error_text(error));

    pid_t pid = -1;
    if (int error = posix_spawn(&pid, spec.program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data()))
        return fail(ErrorCode::Io, system_error_text(error));

    // From here the handle is responsible for the process. child_ends close as this function
    // returns; if the parent kept a write end, reading the child's output would never reach the
    // end.
    Child child(pid);
    child.input = std::move(parent_ends[0]);
    child.output = std::move(parent_ends[1]);
    child.error = std::move(parent_ends[2]);
    return child;
}

Child::Child(Child&& other) noexcept
    : input(std::move(other.input))
    , output(std::move(other.output))
    , error(std::move(other.error))
    , m_pid(std::exchange(other.m_pid, -1))
{
}

Child& Child::operator=(Child&& other) noexcept
{
    if (this != &other) {
        // The child held so far is killed and reaped first; overwriting m_pid would leave it
        // running with no handle to collect it.
        if (m_pid != -1)
            finish();
        input = std::move(other.input);
        output = std::move(other.output);
        error = std::move(other.error);
        m_pid = std::exchange(other.m_pid, -1);
    }
    return *this;
}

// Blocks until the killed child has been collected. Call reap first when the program should end by
// itself.
Child::~Child()
{
    if (m_pid != -1)
        finish();
}

bool Child::has_exited() const
{
    if (m_pid == -1)
        return true;
    // WNOWAIT leaves an exited child for reap to collect. With WNOHANG the call also succeeds
    // while the child is still running, and then si_pid stays 0, so the pid comparison decides.
    siginfo_t info {};
    if (::waitid(P_PID, static_cast<id_t>(m_pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        return false;
    return info.si_pid == m_pid;
}

void Child::kill() const
{
    if (m_pid != -1)
        ::kill(m_pid, SIGKILL);
}

// Waits for the child to exit by itself, however long that takes, and only then kills what is left
// of its group. Processes that moved to another group are not reached. A second call finds m_pid
// at -1 and returns an empty status at once.
ExitStatus Child::reap()
{
    if (m_pid == -1)
        return {};
    auto pid = std::exchange(m_pid, -1);
    siginfo_t info {};
    int seen;
    // Waits without collecting, so that the pid, and with it the group id, stays taken until
    // killpg() has run.
    do
        seen = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
    while (seen != 0 && errno == EINTR);
    if (seen != 0)
        return {}; // Reaped by someone else: its group id may already name another group.
    // The unreaped child still holds its id, so the group cannot have been reused yet.
    ::killpg(pid, SIGKILL);
    int status = 0;
    pid_t reaped;
    do
        reaped = ::waitpid(pid, &status, 0);
    while (reaped < 0 && errno == EINTR);
    if (reaped != pid)
        return {};
    if (WIFEXITED(status))
        return { .code = WEXITSTATUS(status), .signal = 0 };
    if (WIFSIGNALED(status))
        return { .code = std::nullopt, .signal = WTERMSIG(status) };
    return {};
}

// The order matters: reap alone would wait for as long as the child cares to run.
ExitStatus Child::finish()
{
    kill();
    return reap();
}

} // namespace quenderly::process
