#include <gtest/gtest.h>

#include "test_pki.h"
#include "test_support.h"

namespace quenderly::net::testing {
namespace {

using namespace std::chrono_literals;

ClientOptions loopback_names()
{
    return { .resolver = [](std::string_view) -> Result<std::vector<std::string>> {
        return std::vector<std::string> { "127.0.0.1" };
    } };
}

ScriptedServer::Script answer(std::string body)
{
    return [body](Peer& peer) {
        peer.read_request();
        peer.write(reply("200 OK", {}, body));
    };
}

TEST(HttpClientTls, VerifiesTheDashboardHostAndSendsItsName)
{
    auto const& pki = test_pki();
    ScriptedServer server(answer("secure"), pki.server);
    auto response = HttpClient(loopback_names()).send({ .url = url("https", dashboard_host, server.port(), "/api/x") });
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->body, "secure");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].server_name, dashboard_host);
    EXPECT_NE(requests[0].head.find(fmt::format("\r\nHost: {}:{}\r\n", dashboard_host, server.port())), std::string::npos);
}

TEST(HttpClientTls, VerifiesAnAddressWithoutSendingItAsAName)
{
    auto const& pki = test_pki();
    ScriptedServer server(answer("by address"), pki.server);
    auto response = HttpClient().send({ .url = url("https", "127.0.0.1", server.port(), "/") });
    ASSERT_TRUE(response) << response.error().detail;
    EXPECT_EQ(response->body, "by address");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].server_name, "");
}

TEST(HttpClientTls, RefusesCertificatesItCannotTrust)
{
    auto const& pki = test_pki();
    struct Case {
        std::string name;
        pki::KeyAndCertificate identity;
        std::string host;
        std::string reason;  // OpenSSL's own words, passed on
    };
    Case const cases[] = {
        { "issued by an unknown CA", pki.stranger, dashboard_host, "unable to get local issuer certificate" },
        { "issued for other names", pki.server, "other.quenderly.space", "hostname mismatch" },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(answer("never seen"), c.identity);
        auto response = HttpClient(loopback_names()).send({ .url = url("https", c.host, server.port(), "/") });
        ASSERT_FALSE(response);
        EXPECT_EQ(response.error().code, ErrorCode::Network);
        auto const& detail = response.error().detail;
        EXPECT_NE(detail.find("certificate"), std::string::npos) << detail;
        EXPECT_NE(detail.find(c.reason), std::string::npos) << detail;
        EXPECT_TRUE(server.requests().empty());
    }
}

TEST(HttpClientTls, ServerThatNeverHandshakesTimesOutWhileConnecting)
{
    ScriptedServer silent([](Peer& peer) { peer.wait_for_close(); });
    auto response = HttpClient().send({ .url = url("https", "127.0.0.1", silent.port(), "/"), .connect_timeout = 150ms });
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().code, ErrorCode::Timeout);
    EXPECT_NE(response.error().detail.find("connecting"), std::string::npos) << response.error().detail;
}

} // namespace
} // namespace quenderly::net::testing
