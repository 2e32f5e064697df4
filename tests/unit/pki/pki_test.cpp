#include "pki/pki.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

namespace {

using namespace quenderly;

struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

Certificate read_certificate(std::string const& pem)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Verifies `leaf` against `ca` the way a TLS client checks a server: chain, purpose and, when
// given, the host name or IP address.
int verify(X509* ca, X509* leaf, std::string const& host = {}, std::string const& ip = {})
{
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    X509_STORE_add_cert(store.get(), ca);
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    X509_STORE_CTX_init(context.get(), store.get(), leaf, nullptr);
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(context.get());
    X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
    if (!host.empty())
        X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size());
    if (!ip.empty())
        X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str());
    if (X509_verify_cert(context.get()) == 1)
        return X509_V_OK;
    return X509_STORE_CTX_get_error(context.get());
}

class Pki : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        auto ca = pki::make_ca("Test CA");
        ASSERT_TRUE(ca.has_value()) << ca.error().detail;
        s_ca = new pki::KeyAndCertificate(*ca);
    }
    static void TearDownTestSuite() { delete s_ca; }

    static pki::KeyAndCertificate* s_ca;
};
pki::KeyAndCertificate* Pki::s_ca = nullptr;

TEST_F(Pki, CaCanSignCertificatesAndNothingElse)
{
    auto ca = read_certificate(s_ca->certificate_pem);
    ASSERT_TRUE(ca);
    EXPECT_EQ(X509_check_ca(ca.get()), 1);
    EXPECT_TRUE(X509_get_key_usage(ca.get()) & KU_KEY_CERT_SIGN);
    EXPECT_FALSE(X509_get_key_usage(ca.get()) & KU_DIGITAL_SIGNATURE);
    EXPECT_NE(s_ca->key_pem.find("BEGIN PRIVATE KEY"), std::string::npos);
}

TEST_F(Pki, ServerCertificateVerifiesForItsNamesOnly)
{
    auto issued = pki::issue_server_certificate(*s_ca, { "web.acme.example", "localhost" }, { "127.0.0.1", "::1" });
    ASSERT_TRUE(issued.has_value()) << issued.error().detail;
    auto ca = read_certificate(s_ca->certificate_pem);
    auto leaf = read_certificate(issued->certificate_pem);
    ASSERT_TRUE(ca && leaf);

    EXPECT_EQ(verify(ca.get(), leaf.get(), "web.acme.example"), X509_V_OK);
    EXPECT_EQ(verify(ca.get(), leaf.get(), "localhost"), X509_V_OK);
    EXPECT_EQ(verify(ca.get(), leaf.get(), {}, "127.0.0.1"), X509_V_OK);
    EXPECT_EQ(verify(ca.get(), leaf.get(), {}, "::1"), X509_V_OK);
    EXPECT_EQ(verify(ca.get(), leaf.get(), "other.example"), X509_V_ERR_HOSTNAME_MISMATCH);
    EXPECT_EQ(verify(ca.get(), leaf.get(), {}, "127.0.0.2"), X509_V_ERR_IP_ADDRESS_MISMATCH);
    // A server certificate must not be usable as a CA for further certificates.
    EXPECT_EQ(X509_check_ca(leaf.get()), 0);
}

TEST_F(Pki, ServerCertificateFromAnotherCaDoesNotVerify)
{
    auto other = pki::make_ca("Other CA");
    ASSERT_TRUE(other.has_value());
    auto issued = pki::issue_server_certificate(*other, { "localhost" }, {});
    ASSERT_TRUE(issued.has_value());
    auto ca = read_certificate(s_ca->certificate_pem);
    auto leaf = read_certificate(issued->certificate_pem);
    EXPECT_NE(verify(ca.get(), leaf.get(), "localhost"), X509_V_OK);
}

TEST_F(Pki, RefusesBadRequests)
{
    struct Case {
        char const* name;
        std::vector<std::string> dns;
        std::vector<std::string> ips;
        ErrorCode code;
    };
    Case const cases[] = {
        { "no names", {}, {}, ErrorCode::Invalid },
        { "host name as IP", { "localhost" }, { "localhost" }, ErrorCode::Invalid },
        { "bad IPv4", {}, { "127.0.0.256" }, ErrorCode::Invalid },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto issued = pki::issue_server_certificate(*s_ca, c.dns, c.ips);
        ASSERT_FALSE(issued.has_value());
        EXPECT_EQ(issued.error().code, c.code);
    }

    auto other = pki::make_ca("Other CA");
    ASSERT_TRUE(other.has_value());
    auto mismatched = pki::issue_server_certificate({ other->key_pem, s_ca->certificate_pem }, { "localhost" }, {});
    ASSERT_FALSE(mismatched.has_value());
    EXPECT_EQ(mismatched.error().code, ErrorCode::Crypto);

    auto garbage = pki::issue_server_certificate({ "not a key", "not a certificate" }, { "localhost" }, {});
    ASSERT_FALSE(garbage.has_value());
    EXPECT_EQ(garbage.error().code, ErrorCode::Crypto);
}

TEST(PrivateFile, IsOwnerOnlyAndReplacesAWorldReadableFile)
{
    auto folder = std::filesystem::temp_directory_path() / ("pki_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto path = folder / "key.pem";
    {
        std::ofstream old(path);
        old << "old contents that are longer than the new ones";
    }
    std::filesystem::permissions(path, std::filesystem::perms::all);

    ASSERT_TRUE(pki::write_private_file(path, "secret").has_value());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "secret");
    EXPECT_FALSE(std::filesystem::exists(folder / "key.pem.tmp"));

    auto missing = pki::write_private_file(folder / "no such folder" / "key.pem", "x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ErrorCode::Io);
    std::filesystem::remove_all(folder);
}

} // namespace
