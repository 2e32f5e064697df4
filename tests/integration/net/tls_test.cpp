/*
 * Checks which servers HttpClient accepts over TLS, and what it reports when it refuses one or
 * gets no handshake. A test starts a server with a chosen identity, sends a request, then looks at
 * the client's result and, in most cases, at the requests the server recorded. The tests that
 * check certificates call test_pki() first, because it points SSL_CERT_FILE at the trusted CA
 * before their clients are made.
 */
#include <memory>
#include <stdexcept>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "test_pki.h"
#include "test_support.h"

namespace quenderly::net::testing {
namespace {

using namespace std::chrono_literals;

// Resolves every name to loopback, so a test can use a made-up host without DNS while the
// certificate is still checked against the host in the URL.
ClientOptions loopback_names()
{
    return { .resolver = [](std::string_view) -> Result<std::vector<std::string>> {
        return std::vector<std::string> { "127.0.0.1" };
    } };
}

ScriptedServer::Script answer(std::string body)
{
    // The body is captured by value because the script runs on the server's thread after answer()
    // has returned.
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
    // The server records a request before the script replies, so having the response means that
    // the record is there.
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    // The TLS name is the bare host, while the Host header below also carries the port.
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
    // Each case has one thing wrong: the first has the right names from an unknown CA, the second
    // a trusted CA but a host the certificate does not list. The expected reason thus shows which
    // check failed.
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
        // With the handshake refused, the script does not run, so no request may have been
        // recorded.
        EXPECT_TRUE(server.requests().empty());
    }
}

// A certificate from the trusted CA that names `host` only as its subject's common name, the way
// certificates did before subject alternative names.
pki::KeyAndCertificate common_name_only(pki::KeyAndCertificate const& ca, std::string const& host)
{
    auto read_key = [](std::string const& pem) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
        return std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    };
    std::unique_ptr<BIO, decltype(&BIO_free)> ca_bio(BIO_new_mem_buf(ca.certificate_pem.data(), static_cast<int>(ca.certificate_pem.size())), BIO_free);
    std::unique_ptr<X509, decltype(&X509_free)> issuer(PEM_read_bio_X509(ca_bio.get(), nullptr, nullptr, nullptr), X509_free);
    auto ca_key = read_key(ca.key_pem);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<X509, decltype(&X509_free)> certificate(X509_new(), X509_free);
    // Text that does not parse gives a null pointer, as does a failed allocation, so one check
    // covers every object before it is used.
    if (!issuer || !ca_key || !key || !certificate)
        throw std::runtime_error("could not make the common-name-only certificate");
    X509_set_version(certificate.get(), X509_VERSION_3);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), 4242);
    // Valid from a minute ago for an hour from now, so a check made right after signing does not
    // fall before the start.
    X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -60);
    X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 3600);
    // The only place where the host appears. The first -1 takes the length from the terminating
    // zero; the second appends the entry at the end of the name.
    X509_NAME_add_entry_by_txt(X509_get_subject_name(certificate.get()), "CN", MBSTRING_UTF8,
        reinterpret_cast<unsigned char const*>(host.c_str()), -1, -1, 0);
    // Must equal the CA's subject, since the client finds the issuer of a certificate by that
    // name.
    X509_set_issuer_name(certificate.get(), X509_get_subject_name(issuer.get()));
    X509_set_pubkey(certificate.get(), key.get());
    X509V3_CTX context;
    // The authority key identifier below is taken from the issuer given here, so the context has
    // to be set up before the extensions are made.
    X509V3_set_ctx(&context, issuer.get(), certificate.get(), nullptr, nullptr, 0);
    // Leaves out a subject alternative name, which is the point of this certificate; adding one
    // here would defeat the test that uses it.
    for (auto [nid, value] : { std::pair { NID_basic_constraints, "critical,CA:FALSE" },
             std::pair { NID_ext_key_usage, "serverAuth" }, std::pair { NID_authority_key_identifier, "keyid:always" } }) {
        std::unique_ptr<X509_EXTENSION, decltype(&X509_EXTENSION_free)> extension(
            X509V3_EXT_conf_nid(nullptr, &context, nid, value), X509_EXTENSION_free);
        // The certificate stores a copy, so the extension can be freed at the end of each round.
        X509_add_ext(certificate.get(), extension.get(), -1);
    }
    // Signing comes last because the signature covers all the fields and extensions set above; a
    // later change would make it invalid.
    if (X509_sign(certificate.get(), ca_key.get(), EVP_sha256()) <= 0)
        throw std::runtime_error("could not sign the common-name-only certificate");
    auto to_pem = [](auto write) {
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        write(bio.get());
        char* data = nullptr;
        long size = BIO_get_mem_data(bio.get(), &data);
        // The pointer leads into the BIO's own memory, so the text is copied out before the BIO is
        // freed.
        return std::string(data, static_cast<std::size_t>(size));
    };
    // The key goes first, then the certificate. Both are strings, so swapping them would still
    // compile.
    return {
        to_pem([&](BIO* bio) { PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr); }),
        to_pem([&](BIO* bio) { PEM_write_bio_X509(bio, certificate.get()); }),
    };
}

TEST(HttpClientTls, RefusesAHostNamedOnlyInTheCommonName)
{
    auto const& pki = test_pki();
    // Issuer and dates are good and the common name matches, so only the lack of an alternative
    // name can cause the refusal. A client that fell back to the common name would get the answer
    // and fail this test.
    ScriptedServer server(answer("never seen"), common_name_only(pki.ca, dashboard_host));
    auto response = HttpClient(loopback_names()).send({ .url = url("https", dashboard_host, server.port(), "/") });
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().code, ErrorCode::Network);
    EXPECT_NE(response.error().detail.find("hostname mismatch"), std::string::npos) << response.error().detail;
    EXPECT_TRUE(server.requests().empty());
}

TEST(HttpClientTls, ServerThatNeverHandshakesTimesOutWhileConnecting)
{
    // Without an identity the server speaks plain TCP: it accepts the connection, then reads the
    // client's handshake bytes and discards them. Connecting the socket succeeds, so the 150 ms
    // connect limit must also cover the TLS handshake.
    ScriptedServer silent([](Peer& peer) { peer.wait_for_close(); });
    auto response = HttpClient().send({ .url = url("https", "127.0.0.1", silent.port(), "/"), .connect_timeout = 150ms });
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().code, ErrorCode::Timeout);
    EXPECT_NE(response.error().detail.find("connecting"), std::string::npos) << response.error().detail;
}

} // namespace
} // namespace quenderly::net::testing
