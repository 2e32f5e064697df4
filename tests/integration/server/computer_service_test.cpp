// The real computer service (the assembled test copy, with the test agent at the adapters' paths)
// against the in-process Vantrel, supervised as the shell supervises it, its sign lines answered
// by a device key.
#include <condition_variable>
#include <mutex>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include "computer_fixture.h"
#include "service/service.h"

namespace quenderly::server::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Follows a computer link from end to end: RealService links a computer, start() launches node
// under a Supervisor, and ShellSide answers its sign requests with the key the test chose,
// counting signatures and refusals. The tests read those counts together with what the dashboard's
// API lists. The service is a process of its own, so they poll through eventually() instead of
// expecting an effect at once. Changing the announced public key, the signing key or the address
// separates a refusal, after which the service stays away, from a plain close, after which it
// tries again.
std::string const service_root = std::string(QUENDERLY_BINARY_DIR) + "/tests/computer-resources/computer";

// Waits (really) for the condition, polling; false when it did not hold in time.
bool eventually(std::function<bool()> const& condition, std::chrono::milliseconds limit = 20s)
{
    // The steady clock does not follow vantrel.advance() or changes of the wall clock. The
    // condition is tested before the deadline, so it runs at least once even with a limit of zero.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The shell's side: the configuration line, signatures with the device key, and what the service
// reports, recorded.
class ShellSide final : public service::Host {
public:
    ShellSide(json config, std::shared_ptr<device_key::DeviceKey const> key)
        : m_config(std::move(config))
        , m_key(std::move(key))
    {
    }

    json config() override { return m_config; }
    Result<std::string> sign(std::string const& nonce) override
    {
        // Counted before signing, so a failed signature counts as well. The tests take a second
        // count as a second connection attempt.
        ++signs;
        return m_key->sign(device_key::Purpose::ComputerLink, nonce);
    }
    bool settings(json const& message) override
    {
        // Recorded only: the configuration this host hands out stays as the test built it.
        std::lock_guard lock(m_mutex);
        m_settings.push_back(message);
        return false;
    }
    void refused() override { ++refusals; }
    void started(json const& message) override
    {
        std::lock_guard lock(m_mutex);
        m_started.push_back(message);
    }

    std::vector<json> settings_seen() const
    {
        // Returns a copy made under the lock, so a test can index it while further messages come
        // in.
        std::lock_guard lock(m_mutex);
        return m_settings;
    }
    std::vector<json> started_seen() const
    {
        std::lock_guard lock(m_mutex);
        return m_started;
    }

    // Atomic because the tests poll the counters while the supervisor may be calling the host.
    std::atomic<int> signs { 0 };
    std::atomic<int> refusals { 0 };

private:
    // Const, so a restarted service would be given the same line again.
    json const m_config;
    std::shared_ptr<device_key::DeviceKey const> m_key;
    mutable std::mutex m_mutex;
    std::vector<json> m_settings;
    std::vector<json> m_started;
};

// Forwards every connection to the Vantrel's port: a Vantrel at another address that passes on
// the real one's challenges.
class Relay {
public:
    explicit Relay(std::uint16_t target)
        : m_target(target)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        // The port stays 0, which lets the kernel pick a free one; getsockname then writes the
        // chosen port back into address.
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(m_listener, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(m_listener, 8) != 0
            || ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("relay: cannot listen");
        m_port = ntohs(address.sin_port);
        // Started last, when the socket already listens and the port is known. A client that
        // connects before the first poll waits in the listen backlog.
        m_thread = std::jthread([this](std::stop_token stop) { run(stop); });
    }

    std::uint16_t port() const { return m_port; }

    ~Relay()
    {
        // The thread must have ended before the descriptors are closed, because run() uses them
        // and m_pairs without a lock.
        m_thread.request_stop();
        m_thread.join();
        ::close(m_listener);
        for (auto [a, b] : m_pairs) {
            ::close(a);
            ::close(b);
        }
    }

private:
    void run(std::stop_token stop)
    {
        while (!stop.stop_requested()) {
            // Rebuilt each round: the listener is at index 0 and pair number n at 2n + 1 and 2n +
            // 2, an order the index arithmetic below relies on.
            std::vector<pollfd> watched { { m_listener, POLLIN, 0 } };
            for (auto [a, b] : m_pairs) {
                watched.push_back({ a, POLLIN, 0 });
                watched.push_back({ b, POLLIN, 0 });
            }
            // The 50 ms limit lets an idle relay notice a stop request; without it the join in the
            // destructor could wait forever.
            if (::poll(watched.data(), watched.size(), 50) <= 0)
                continue;
            // This may append to m_pairs and move its storage, so it comes before the loop takes a
            // reference into it. The new pair is watched from the next round on.
            if (watched[0].revents & POLLIN)
                accept_one();
            for (std::size_t i = 1; i < watched.size(); ++i) {
                if (!(watched[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                // Both ends of a pair lead to the same entry: indexes 3 and 4 give (3 - 1) / 2 = 1
                // and (4 - 1) / 2 = 1.
                auto const& pair = m_pairs[(i - 1) / 2];
                int from = watched[i].fd;
                int to = from == pair.first ? pair.second : pair.first;
                char buffer[16 * 1024];
                // Bytes pass through unread, so TLS runs between the service and the real Vantrel.
                // An end of input is passed on as a half close, which leaves the other direction
                // open for what is still to come.
                auto got = ::recv(from, buffer, sizeof buffer, 0);
                if (got > 0)
                    ::send(to, buffer, static_cast<std::size_t>(got), MSG_NOSIGNAL);
                else
                    ::shutdown(to, SHUT_WR);
            }
        }
    }

    void accept_one()
    {
        int client = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_port = htons(m_target);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (client < 0 || ::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
            ::close(client);
            ::close(server);
            return;
        }
        // From here on m_pairs owns both descriptors, and the destructor closes them.
        m_pairs.emplace_back(client, server);
    }

    std::uint16_t m_target;
    std::uint16_t m_port { 0 };
    int m_listener { -1 };
    std::vector<std::pair<int, int>> m_pairs;
    std::jthread m_thread;
};

class RealService : public ::testing::Test {
protected:
    RealService()
        : alice(vantrel.sign_in("alice", alice_password))
        , computer_id(link_computer(vantrel, *key, alice))
        , home(fresh_folder())
    {
        // The runs name ~/project, and HOME is this folder, so the directory has to exist before
        // the first run.
        std::filesystem::create_directories(home / "project");
    }
    ~RealService() override
    {
        // The supervisor goes first, since its service has its home and working directory in the
        // folder removed next.
        supervisor.reset();
        std::filesystem::remove_all(home);
    }

    // The configuration line as the shell builds it, for a computer whose agents are all the test agent.
    json config(std::string const& api, std::string const& public_key) const
    {
        auto adapters = service_root + "/adapters/node_modules/";
        auto harnesses = json::array();
        for (auto id : { "claude-code", "codex", "gemini-cli", "opencode", "pi", "hermes", "openclaw" }) {
            // Only Claude Code is installed and connected, and so it is the only entry with a
            // path; the others report a null version.
            bool here = std::string_view(id) == "claude-code";
            auto entry = json { { "harness", id }, { "version", here ? json("1.0") : json(nullptr) }, { "installed", here }, { "connected", here } };
            if (here)
                entry["path"] = "/usr/bin/claude";
            harnesses.push_back(entry);
        }
        return {
            { "t", "config" },
            { "access", "anywhere" },
            { "adapters",
                { { "claude-code",
                      { { "executable", adapters + "@agentclientprotocol/claude-agent-acp/dist/index.js" },
                          { "sdkPath", adapters + "@anthropic-ai/claude-agent-sdk/sdk.mjs" } } },
                    { "codex", { { "executable", adapters + "@agentclientprotocol/codex-acp/dist/index.js" } } },
                    { "pi", { { "executable", adapters + "pi-acp/dist/index.js" } } } } },
            { "api", api },
            { "app_version", "0.2.0" },
            { "computer_id", computer_id },
            { "data_dir", (home / ".config" / "computers").string() },
            { "harnesses", harnesses },
            { "name", "Test computer" },
            { "os", "Debian GNU/Linux 12" },
            { "public_key", public_key },
            { "runner", service_root + "/harness-runner/src/server.mjs" },
            { "terminal_sessions", false },
        };
    }

    // Starts the service as the shell does, with this configuration and key.
    std::shared_ptr<ShellSide> start(json line, std::shared_ptr<device_key::DeviceKey const> signer)
    {
        // Shared with the supervisor, so the test can still read the counts and messages after the
        // service has stopped.
        auto shell = std::make_shared<ShellSide>(std::move(line), std::move(signer));
        service::Launch launch;
        launch.program = service_root + "/node/bin/node";
        launch.args = { service_root + "/service/src/main.mjs" };
        // HOME is what turns the ~ of a run's folder into the fixture's own home.
        launch.env = { { "HOME", home.string() }, { "PATH", "/usr/bin:/bin" }, { "SSL_CERT_FILE", std::getenv("SSL_CERT_FILE") } };
        launch.cwd = home.string();
        // emplace destroys an earlier supervisor before it stores the new one, so a fixture holds
        // one at a time.
        supervisor.emplace(service::Supervisor::start(std::move(launch), shell));
        return shell;
    }

    std::string api() const { return fmt::format("https://localhost:{}", vantrel.port()); }

    json listed() const
    {
        auto answer = json_of(vantrel.get("/api/v1/computers", alice));
        for (auto const& computer : answer["computers"]) {
            if (computer["id"] == computer_id)
                return computer;
        }
        // Indexing this null gives null again, which equals neither true nor false, so a check of
        // "online" fails for a computer that is not listed.
        return nullptr;
    }

    net::Response act(std::string method, std::string const& path, json const& body) const
    {
        return vantrel.send(std::move(method), path,
            { { "Content-Type", "application/json" }, { "Origin", vantrel.origin() }, { "Cookie", alice } }, body.dump());
    }

    // Starts a run from the dashboard and waits for its end; the run as the dashboard reads it.
    json run_to_end(std::string const& prompt, json mode = nullptr)
    {
        auto started = act("POST", "/api/v1/computers/" + computer_id + "/runs",
            { { "engine", "claude-code" }, { "folder", "~/project" }, { "prompt", prompt }, { "mode", mode } });
        // EXPECT and not ASSERT, because a fatal assertion needs a function that returns void.
        EXPECT_EQ(started.status, 201) << started.body;
        auto path = "/api/v1/computers/" + computer_id + "/runs/" + json_of(started)["id"].get<std::string>();
        json run;
        EXPECT_TRUE(eventually([&] {
            // Assigned outside the lambda's own scope, so the last answer is both the failure text
            // and the result, even after a timeout. Anything but "sent" and "running" counts as an
            // end.
            run = json_of(vantrel.get(path, alice));
            return run["status"] != "sent" && run["status"] != "running";
        })) << run;
        return run;
    }

    // The text the agent wrote in the run.
    static std::string said(json const& run)
    {
        std::string text;
        for (auto const& entry : run["events"]) {
            auto const& event = entry["event"];
            // Other events, such as tool calls, are skipped, and the chunks are joined in the
            // order of the list: "hel" and "lo" would give "hello".
            if (event.value("type", "") == "update" && event["update"].value("sessionUpdate", "") == "agent_message_chunk")
                text += event["update"]["content"].value("text", "");
        }
        return text;
    }

    // The declaration order matters: signing in needs vantrel, and linking needs vantrel, key and
    // alice. The supervisor is declared last, so it would also be destroyed before the Vantrel.
    Vantrel vantrel;
    TestKey key;
    std::string alice;
    std::string computer_id;
    std::filesystem::path home;
    std::optional<service::Supervisor> supervisor;
};

TEST_F(RealService, ProvesItselfServesRunsAndTakesSettingsWhileOnline)
{
    auto shell = start(config(api(), key->public_key()), key.shared());
    // Being online follows from the proof, while the state comes in a message of its own, so both
    // are awaited.
    ASSERT_TRUE(eventually([&] { return listed()["online"] == true && listed()["state"].is_object(); })) << listed();
    auto state = listed()["state"];
    EXPECT_EQ(state["access"], "anywhere");
    EXPECT_EQ(state["name"], "Test computer");
    // The configuration gave this entry a path as well, and the exact comparison shows that it
    // does not reach the dashboard.
    EXPECT_EQ(state["inventory"][0], json({ { "harness", "claude-code" }, { "installed", true }, { "connected", true }, { "version", "1.0" } }));

    auto run = run_to_end("echo hello");
    EXPECT_EQ(run["status"], "completed") << run;
    EXPECT_EQ(said(run), "hello");
    // Canonical, because the temporary folder may itself be reached through a symbolic link.
    EXPECT_EQ(run["started_in"], std::filesystem::canonical(home / "project").string());
    // The shell hears of a run by another way than the dashboard, so a finished run does not prove
    // that this report has arrived.
    ASSERT_TRUE(eventually([&] { return shell->started_seen().size() == 1; }));
    EXPECT_EQ(shell->started_seen()[0]["folder"], std::filesystem::canonical(home / "project").string());

    // Nobody can be asked on behalf of the dashboard: what the agent asks about is refused.
    auto asked = run_to_end("ask execute", "edit");
    EXPECT_EQ(asked["status"], "completed") << asked;
    EXPECT_EQ(said(asked), "permission: no");

    auto changed = act("PATCH", "/api/v1/computers/" + computer_id, { { "access", "local" } });
    ASSERT_EQ(changed.status, 200) << changed.body;
    ASSERT_TRUE(eventually([&] { return !shell->settings_seen().empty(); }));
    // The message carries the changed setting alone, not the whole set.
    EXPECT_EQ(shell->settings_seen()[0], json({ { "t", "settings" }, { "access", "local" } }));

    supervisor->stop();
    ASSERT_TRUE(eventually([&] { return listed()["online"] == false; }));
    auto offline = act("PATCH", "/api/v1/computers/" + computer_id, { { "access", "off" } });
    EXPECT_EQ(offline.status, 409);
    EXPECT_EQ(json_of(offline)["error"], "computer_offline");
    EXPECT_EQ(shell->refusals, 0);
}

TEST_F(RealService, AnotherKeyIsRefusedOnce)
{
    TestKey other;
    // Key and signature both come from the other key, so the signature is valid and the refusal is
    // about a key that was not linked.
    auto shell = start(config(api(), other->public_key()), other.shared());
    ASSERT_TRUE(eventually([&] { return shell->refusals > 0; }));
    // Waits the full 2.5 seconds when all is well. Counting signatures too catches a new attempt
    // before it has been refused.
    EXPECT_FALSE(eventually([&] { return shell->refusals > 1 || shell->signs > 1; }, 2500ms)) << "no retry after a refusal";
    EXPECT_EQ(listed()["online"], false);
}

TEST_F(RealService, ABadSignatureIsClosedAndRetried)
{
    TestKey other;
    // Announces the linked public key but signs with another one, so the signature does not fit
    // the key it comes with.
    auto shell = start(config(api(), key->public_key()), other.shared());
    ASSERT_TRUE(eventually([&] { return shell->signs >= 2; })) << "tried again after the close";
    EXPECT_EQ(shell->refusals, 0);
    EXPECT_EQ(listed()["online"], false);
}

TEST_F(RealService, AProofPassedOnByAnotherVantrelProvesNothing)
{
    Relay relay(vantrel.port());
    // The signed text names the relay's port, and the Vantrel behind it expects its own, so a
    // genuine key and a genuine challenge still do not match. Both addresses use localhost, so the
    // host name is the same for TLS.
    auto shell = start(config(fmt::format("https://localhost:{}", relay.port()), key->public_key()), key.shared());
    // Signing at all shows that the challenge came through the relay, so the proof failed and not
    // the connection.
    ASSERT_TRUE(eventually([&] { return shell->signs >= 2; })) << "tried again after the close";
    EXPECT_EQ(shell->refusals, 0);
    EXPECT_EQ(listed()["online"], false);
}

} // namespace
} // namespace quenderly::server::testing
