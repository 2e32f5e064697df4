// The server's data folder as other users of the computer see it, and the local CA as a client
// that trusts it sees it (through the openssl tool).
#include <cstdio>
#include <sys/stat.h>

#include "vantrel_fixture.h"

namespace quenderly::server::testing {
namespace {

unsigned mode_of(std::filesystem::path const& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return 0;
    return info.st_mode & 07777;
}

std::string read_text(std::filesystem::path const& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

struct Run {
    int status;
    std::string output;
};

// A shell command's exit status and its standard output and error together.
Run run(std::string const& command)
{
    Run result { -1, {} };
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (!pipe)
        return result;
    char buffer[4096];
    while (auto got = std::fread(buffer, 1, sizeof buffer, pipe))
        result.output.append(buffer, got);
    int status = ::pclose(pipe);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// The server alone in a folder of its own, without the test CA: it makes its own.
std::unique_ptr<Server> start_in(std::filesystem::path const& folder)
{
    Settings settings;
    settings.port = 0;
    settings.data_dir = folder;
    auto started = Server::start(std::move(settings));
    if (!started)
        throw std::runtime_error("server: " + started.error().detail);
    return std::move(*started);
}

TEST(VantrelDataFolder, IsOwnerOnlyAlsoWhenItWasMadeLooser)
{
    auto folder = fresh_folder();
    {
        Vantrel first(VantrelOptions { .data_dir = folder });
    }
    // As an earlier version left it: everything readable by everyone.
    std::filesystem::permissions(folder, std::filesystem::perms(0755));
    std::filesystem::permissions(folder / "vantrel.db", std::filesystem::perms(0644));
    for (auto name : { "vantrel.db-wal", "vantrel.db-shm" }) {
        std::ofstream(folder / name).close();
        std::filesystem::permissions(folder / name, std::filesystem::perms(0644));
    }

    Vantrel again(VantrelOptions { .data_dir = folder });
    EXPECT_EQ(again.sign_in("alice", alice_password).empty(), false) << "the database still works";
    EXPECT_EQ(mode_of(folder), 0700u);
    for (auto name : { "vantrel.db", "vantrel.db-wal", "vantrel.db-shm", "secret", "server-key.pem" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mode_of(folder / name), 0600u);
    }
    std::filesystem::remove_all(folder);
}

TEST(VantrelDataFolder, NewDatabaseIsOwnerOnlyFromTheStart)
{
    auto parent = fresh_folder();
    auto folder = parent / "new";
    auto server = start_in(folder);
    EXPECT_EQ(mode_of(folder), 0700u);
    for (auto name : { "vantrel.db", "vantrel.db-wal", "vantrel.db-shm" }) {
        SCOPED_TRACE(name);
        EXPECT_EQ(mode_of(folder / name), 0600u);
    }
    server.reset();
    std::filesystem::remove_all(parent);
}

TEST(VantrelLocalCa, VouchesForTheServerAndNoOtherSite)
{
    auto folder = fresh_folder();
    auto server = start_in(folder);
    auto ca = folder / "ca.pem";
    auto verify = [&](std::filesystem::path const& leaf) { return run("openssl verify -CAfile " + ca.string() + " " + leaf.string()); };

    auto own = verify(folder / "server.pem");
    EXPECT_EQ(own.status, 0) << own.output;

    // Whoever holds the CA's key can sign what they like; clients must still refuse it.
    auto foreign = pki::issue_server_certificate({ read_text(folder / "ca-key.pem"), read_text(ca) }, { "bank.example" }, {});
    ASSERT_TRUE(foreign.has_value());
    std::ofstream(folder / "foreign.pem") << foreign->certificate_pem;
    auto refused = verify(folder / "foreign.pem");
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.output.find("permitted subtree violation"), std::string::npos) << refused.output;

    auto constraints = run("openssl x509 -noout -ext nameConstraints -in " + ca.string());
    for (auto piece : { "critical", "DNS:quenderly.space", "DNS:localhost", "IP:127.0.0.0/255.0.0.0" })
        EXPECT_NE(constraints.output.find(piece), std::string::npos) << piece << " in " << constraints.output;
    server.reset();
    std::filesystem::remove_all(folder);
}

TEST(VantrelLocalCa, AnEarlierUnconstrainedCaIsReplacedAtTheNextStart)
{
    auto folder = fresh_folder();
    auto ca = folder / "ca.pem";
    // A ten-year CA without name constraints, as the server made them before.
    auto made = run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3650 -subj '/CN=Vantrel development CA'"
                    " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout "
        + (folder / "ca-key.pem").string() + " -out " + ca.string());
    ASSERT_EQ(made.status, 0) << made.output;
    auto old_ca = read_text(ca);
    std::ofstream(folder / "old-ca.pem") << old_ca;

    auto server = start_in(folder);
    EXPECT_NE(read_text(ca), old_ca);
    auto with_new = run("openssl verify -CAfile " + ca.string() + " " + (folder / "server.pem").string());
    EXPECT_EQ(with_new.status, 0) << with_new.output;
    EXPECT_NE(run("openssl verify -CAfile " + (folder / "old-ca.pem").string() + " " + (folder / "server.pem").string()).status, 0);
    EXPECT_NE(run("openssl x509 -noout -ext nameConstraints -in " + ca.string()).output.find("critical"), std::string::npos);

    // The new one is kept from then on.
    auto replacement = read_text(ca);
    server.reset();
    server = start_in(folder);
    EXPECT_EQ(read_text(ca), replacement);
    server.reset();
    std::filesystem::remove_all(folder);
}

} // namespace
} // namespace quenderly::server::testing
