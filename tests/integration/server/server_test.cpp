// The server as a whole: its answers to odd requests, its pages' hooks for the desktop app, its
// command line, and the executable's start and stop.
#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include "server/options.h"
#include "vantrel_fixture.h"

// POSIX has a program declare environ itself. Process hands it to posix_spawn, so the server it
// starts sees this process's environment as it stands at that moment.
extern char** environ;

namespace quenderly::server::testing {
namespace {

class VantrelServer : public ::testing::Test {
protected:
    Vantrel vantrel;
};

TEST_F(VantrelServer, UnknownAddressesAndMethodsAreJsonErrors)
{
    struct Case {
        char const* method;
        char const* path;
        std::uint16_t status;
        char const* error;
        // A null pointer means the answer must carry no Allow header at all, as in the 404 rows.
        // Otherwise the text is compared whole, so the order of the methods and the spacing count
        // too.
        char const* allow;
    };
    Case const cases[] = {
        { "GET", "/nothing-here", 404, "not_found", nullptr },
        { "GET", "/assets/missing.js", 404, "not_found", nullptr },
        { "GET", "/api/v1/auth/device", 405, "method_not_allowed", "POST" },
        { "PUT", "/", 405, "method_not_allowed", "GET, HEAD" },
        { "DELETE", "/login", 405, "method_not_allowed", "GET, HEAD, POST" },
        { "GET", "/api/auth/desktop-exchange", 405, "method_not_allowed", "POST" },
        { "GET", "/logout", 405, "method_not_allowed", "POST" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(std::string(c.method) + " " + c.path);
        auto answer = vantrel.send(c.method, c.path);
        EXPECT_EQ(answer.status, c.status);
        // A missing "error" key reads as an empty string, so such a row fails in the comparison.
        EXPECT_EQ(json_of(answer).value("error", ""), c.error);
        EXPECT_EQ(answer.header("Allow"), c.allow ? std::optional<std::string>(c.allow) : std::nullopt);
    }
}

TEST_F(VantrelServer, OversizedBodiesAreRefused)
{
    // The body is 65 * 1024 = 66,560 spaces. That is not valid JSON either, so getting 413 and not
    // a complaint about the syntax shows that size is judged before content.
    auto answer = vantrel.send("POST", "/api/v1/auth/device", { { "Content-Type", "application/json" } }, std::string(65 * 1024, ' '));
    EXPECT_EQ(answer.status, 413);
    EXPECT_EQ(json_of(answer).value("error", ""), "body_too_large");
    // The server is still there for the next one.
    EXPECT_EQ(vantrel.send("HEAD", "/").status, 302);
}

TEST_F(VantrelServer, DashboardCarriesItsOwnStyleAndScript)
{
    auto cookie = vantrel.sign_in("alice", alice_password);
    auto page = vantrel.get("/", cookie);
    // Without a session "/" answers 302 and there is no dashboard to search, so the test ends here
    // if signing in did not work.
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    for (auto piece : { "href=\"/assets/vantrel.css\"", "src=\"/assets/dashboard.js\"", "id=\"link-request\"", "id=\"approve\"",
             "id=\"deny\"", "id=\"local-chat\" class=\"panel\" hidden", "id=\"computers\"", "action=\"/logout\"" })
        EXPECT_NE(page.body.find(piece), std::string::npos) << piece;
    // The shell's page object talks over its own scheme; the policy must let it.
    EXPECT_NE(page.header("Content-Security-Policy").value_or("").find("connect-src 'self' ipc:"), std::string::npos);

    // The script and the style sheet are fetched without the cookie: they must be served to
    // visitors who have no session.
    auto script = vantrel.get("/assets/dashboard.js");
    EXPECT_EQ(script.status, 200);
    EXPECT_EQ(script.header("Content-Type"), "text/javascript; charset=utf-8");
    // The script is searched as text, not run. These are the names it shares with the page, the
    // shell and the server, so renaming one on this side alone fails here. The matches are exact,
    // down to spaces and quotes.
    for (auto piece : { "data-desktop-computer-request", "window.quenderlyShell", "\"show_local_chat\", { shown: { link: null } }",
             "\"hide_local_chat\"", "\"quenderly:navigate\"", "/api/v1/auth/device/decision" })
        EXPECT_NE(script.body.find(piece), std::string::npos) << piece;
    auto style = vantrel.get("/assets/vantrel.css");
    EXPECT_EQ(style.status, 200);
    EXPECT_EQ(style.header("Content-Type"), "text/css; charset=utf-8");
}

TEST_F(VantrelServer, RequestTextIsEscapedInPages)
{
    // The query decodes to /"><script>. It begins with a single slash, so it can pass for a path
    // on this host and is written back into the form's hidden value, where the quote would end the
    // attribute if it were left bare.
    auto page = vantrel.get("/login?next=%2F%22%3E%3Cscript%3E");
    ASSERT_EQ(page.status, 200);
    // This looks for the bare tag; a script element with attributes, such as one with src, would
    // not match it.
    EXPECT_EQ(page.body.find("<script>"), std::string::npos);
    EXPECT_NE(page.body.find("value=\"/&quot;&gt;&lt;script&gt;\""), std::string::npos);
}

TEST_F(VantrelServer, StopClosesConnectionsThatNeverSpoke)
{
    // A client that connects and says nothing must not hold the server open.
    int idle = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(vantrel.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(idle, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    // This request arrives after the silent one has connected, so it also shows that a waiting
    // connection does not keep others from being answered.
    EXPECT_EQ(vantrel.send("HEAD", "/").status, 302) << "served beside the idle connection";
    vantrel.server().stop();
    char byte = 0;
    // recv gives 0 when the other end has closed in order, and -1 on a reset. It has no timeout,
    // so a connection left open would show as a test that hangs here, not as a failed comparison.
    EXPECT_EQ(::recv(idle, &byte, 1, 0), 0) << "the server hung up";
    ::close(idle);
}

struct CommandCase {
    // The words leave out the program's name: the first one is already an option or a command.
    std::vector<char const*> words;
    // RefusesWhatCannotWork dereferences this without a check, so a row there must set it.
    std::optional<std::string> error; // the beginning of the error text
};

TEST(VantrelCommandLine, ParsesServeOptions)
{
    // The list mixes "--port=0" with options whose value is the next word. "--no-desktop-sign-in"
    // takes no value, and "--chat-pacing" right behind it shows that it does not swallow the word
    // that follows.
    char const* words[] = { "--address", "::1", "--port=0", "--data", "/tmp/v", "--label", "globex", "--domain", "quenderly.dev",
        "--cert", "c.pem", "--key", "k.pem", "--no-desktop-sign-in", "--chat-pacing", "320" };
    auto command = parse_command_line(words);
    ASSERT_TRUE(command.has_value()) << command.error().detail;
    // std::get throws if the command is of another kind, so this also checks that options alone
    // mean serving. The reference points into command, which must outlive it.
    auto const& settings = std::get<Serve>(*command).settings;
    EXPECT_EQ(settings.address, "::1");
    EXPECT_EQ(settings.port, 0);
    EXPECT_EQ(settings.data_dir, "/tmp/v");
    // The public host is put together from both options: "web.", the label "globex", a dot and the
    // domain "quenderly.dev". The defaults below give the same shape with "acme" and
    // "quenderly.space".
    EXPECT_EQ(settings.public_host(), "web.globex.quenderly.dev");
    EXPECT_EQ(settings.certificate_file, "c.pem");
    EXPECT_EQ(settings.key_file, "k.pem");
    EXPECT_EQ(settings.desktop_sign_in, DesktopSignIn::Off);
    EXPECT_EQ(settings.chat.pacing, std::chrono::milliseconds(320));

    auto defaults = parse_command_line({});
    ASSERT_TRUE(defaults.has_value());
    EXPECT_EQ(std::get<Serve>(*defaults).settings.public_host(), "web.acme.quenderly.space");
}

TEST(VantrelCommandLine, RefusesWhatCannotWork)
{
    // Several rows sit just outside a limit: 65536 is one more than a 16-bit port can hold, and -1
    // and 60001 lie on either side of 0 to 60000. "80ms" shows that a number with anything behind
    // it is refused, and "-1" that a value may begin with a dash without being taken for an
    // option.
    CommandCase const cases[] = {
        { { "--port", "65536" }, "--port wants" },
        { { "--port" }, "--port needs a value" },
        { { "--chat-pacing", "-1" }, "--chat-pacing wants a number from 0 to 60000" },
        { { "--chat-pacing", "60001" }, "--chat-pacing wants" },
        { { "--chat-pacing", "80ms" }, "--chat-pacing wants" },
        { { "--domain", "example.com" }, "the domain must be one of .quenderly.com, .quenderly.space, .quenderly.dev" },
        { { "--label", "Acme" }, "the label must be" },
        { { "--label", "a.b" }, "the label must be" },
        { { "--cert", "c.pem" }, "give --cert and --key together" },
        { { "--verbose" }, "unknown option \"--verbose\"" },
        { { "add-user" }, "add-user needs a name" },
        { { "add-user", "a", "b" }, "add-user takes one name" },
    };
    for (auto const& c : cases) {
        // The trace shows just the first word, which several rows share; the error text printed on
        // a failure tells them apart.
        SCOPED_TRACE(c.words.empty() ? "" : c.words.front());
        auto command = parse_command_line(c.words);
        ASSERT_FALSE(command.has_value());
        EXPECT_TRUE(command.error().detail.starts_with(*c.error)) << command.error().detail;
    }
}

TEST(VantrelCommandLine, HelpAndAddUser)
{
    for (auto word : { "--help", "-h", "help" }) {
        char const* words[] = { word };
        EXPECT_TRUE(std::holds_alternative<ShowHelp>(parse_command_line(words).value())) << word;
    }
    // The option stands between the command and the name, so the parser has to take "/tmp/v" as
    // the value of --data and still find "alice" as the one name.
    char const* add[] = { "add-user", "--data", "/tmp/v", "alice" };
    auto command = parse_command_line(add);
    ASSERT_TRUE(command.has_value());
    EXPECT_EQ(std::get<AddUser>(*command).data_dir, "/tmp/v");
    EXPECT_EQ(std::get<AddUser>(*command).name, "alice");
    for (auto option : { "--address", "--port", "--data", "--cert", "--key", "--label", "--domain", "--no-desktop-sign-in", "--chat-pacing", "add-user" })
        EXPECT_NE(usage().find(option), std::string::npos) << option;
}

TEST(VantrelAddUser, RefusesBadNamesAndTakenOnes)
{
    auto folder = fresh_folder();
    // This first call has to succeed, because the "carol" row below relies on the name being taken
    // in this folder.
    EXPECT_TRUE(add_user(folder, "carol", "pw").has_value());
    struct Case {
        char const* name;
        char const* password;
        ErrorCode code;
    };
    // A taken name is Refused even with another password, so adding a user cannot serve to change
    // one. Names and passwords that could not be used at all are Invalid.
    Case const cases[] = {
        { "carol", "other", ErrorCode::Refused },
        { "", "pw", ErrorCode::Invalid },
        { "with space", "pw", ErrorCode::Invalid },
        { "dave", "", ErrorCode::Invalid },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto added = add_user(folder, c.name, c.password);
        ASSERT_FALSE(added.has_value());
        EXPECT_EQ(added.error().code, c.code);
    }
    std::filesystem::remove_all(folder);
}

// Runs build/vantrel-server as a user would and gives its standard output's first line.
class Process {
public:
    // The arguments are taken by value because argv points into these strings, which have to stay
    // in place until posix_spawn returns.
    explicit Process(std::vector<std::string> arguments)
    {
        int out[2];
        if (::pipe(out) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child carries out these actions in the order they were added: first its standard
        // output becomes the pipe's write end, then it drops the read end, which belongs to the
        // parent.
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string program = QUENDERLY_BINARY_DIR "/vantrel-server";
        std::vector<char*> argv { program.data() };
        for (auto& argument : arguments)
            argv.push_back(argument.data());
        argv.push_back(nullptr);
        // posix_spawn returns the error number itself, so anything but 0 means that no server was
        // started.
        if (posix_spawn(&m_pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
            throw std::runtime_error("could not start " + program);
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        // The parent keeps the read end alone. Had it kept the write end open as well,
        // first_line() would wait forever for a server that died before printing anything.
        m_out = out[0];
    }
    ~Process()
    {
        // This applies when a failed assertion left the test before stop() was called. The check
        // matters: kill with -1 would signal every process this user may signal.
        if (m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
        ::close(m_out);
    }

    std::string first_line()
    {
        // Reading byte by byte takes nothing beyond the line break. The call blocks until the
        // server prints its line, so it doubles as the wait for the start. If the server exits
        // first, the result is whatever came before the end, perhaps nothing.
        std::string line;
        char c = 0;
        while (::read(m_out, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }

    // Sends the signal and gives the exit status.
    int stop(int signal)
    {
        ::kill(m_pid, signal);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
        // The process has been reaped and its number may be given out again, so the destructor
        // must no longer signal it.
        m_pid = -1;
        // A death by signal is reported as shells do it: SIGTERM, 15 on Linux, would give 143. The
        // 0 that the test expects therefore means that the server caught the signal and exited by
        // itself.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t m_pid { -1 };
    int m_out { -1 };
};

TEST(VantrelExecutable, MakesATrustableCaServesAndStopsCleanlyOnSignals)
{
    auto folder = fresh_folder();
    test_ca();
    for (int signal : { SIGTERM, SIGINT }) {
        SCOPED_TRACE(signal);
        // Port 0 lets the system pick a free port, which is why the test has to read the real one
        // from the printed line. Both rounds use the same folder, so the second start meets the
        // files of the first.
        Process server({ "--port", "0", "--data", folder.string() });
        auto line = server.first_line();
        ASSERT_TRUE(line.starts_with("vantrel-server: listening on https://127.0.0.1:")) << line;
        auto port = std::stoi(line.substr(line.find("127.0.0.1:") + 10));
        // Not on 443, the public address a browser opens names the port.
        EXPECT_TRUE(line.ends_with(" as https://web.acme.quenderly.space:" + std::to_string(port))) << line;

        // Its own CA, trusted explicitly here, vouches for the public host.
        auto ca_file = folder / "ca.pem";
        ASSERT_TRUE(std::filesystem::exists(ca_file));
        EXPECT_EQ(std::filesystem::status(folder / "ca-key.pem").permissions() & std::filesystem::perms::group_read,
            std::filesystem::perms::none);
        EXPECT_EQ(std::filesystem::status(folder / "secret").permissions() & std::filesystem::perms::others_read,
            std::filesystem::perms::none);
        auto const* test_ca_file = std::getenv("SSL_CERT_FILE");
        // The value is copied before setenv runs, because changing the variable may invalidate the
        // pointer that getenv gave.
        std::string restore = test_ca_file ? test_ca_file : "";
        ::setenv("SSL_CERT_FILE", ca_file.c_str(), 1);
        net::ClientOptions options;
        // Every name resolves to loopback, so the connection reaches the local server while the
        // certificate is still checked against the public host in the address.
        options.resolver = [](std::string_view) -> Result<std::vector<std::string>> { return std::vector<std::string> { "127.0.0.1" }; };
        // The variable points at the server's CA just while the client is built and is put back
        // before send(). The test thus counts on the client taking in its trusted CAs in the
        // constructor.
        net::HttpClient client(options);
        ::setenv("SSL_CERT_FILE", restore.c_str(), 1);
        auto answer = client.send({ "HEAD", fmt::format("https://{}:{}/", host, port) });
        ASSERT_TRUE(answer.has_value()) << answer.error().detail;
        EXPECT_EQ(answer->status, 302);

        EXPECT_EQ(server.stop(signal), 0);
    }
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace quenderly::server::testing
