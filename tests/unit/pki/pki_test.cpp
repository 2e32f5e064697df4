/*
 * Creates certificate authorities and server certificates and has OpenSSL judge them as a TLS
 * client would. The fixture makes one CA for its suite, and the tests read its PEM text into X509
 * objects, issue certificates from it and compare the verdicts with expected codes. Helpers
 * convert between PEM and X509, run the verification and build a CA without name constraints. Two
 * tests outside the fixture cover the parsing of address ranges and the writing of private files.
 */
#include "pki/pki.h"

#include <chrono>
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

// A deleter type instead of a function pointer, so a Certificate can be made from a raw pointer
// alone.
struct X509Free {
    void operator()(X509* c) const { X509_free(c); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// Gives a null Certificate when the text holds no readable certificate, so tests that expect a
// good one assert it before use.
Certificate read_certificate(std::string const& pem)
{
    // The BIO reads straight from the string's memory without copying it, so pem has to live until
    // the read is done.
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    return Certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// Verifies `leaf` against `ca` the way a TLS client checks a server: chain, name constraints,
// purpose and, when given, the host name or IP address.
int verify(X509* ca, X509* leaf, std::string const& host = {}, std::string const& ip = {})
{
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
    // The store takes its own reference, so the caller keeps ownership of ca. It is the one trust
    // anchor here.
    X509_STORE_add_cert(store.get(), ca);
    // Declared after the store and so freed before it, which matters because the context uses the
    // store without owning it.
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    // No intermediate certificates are passed, so ca itself must have signed the leaf.
    X509_STORE_CTX_init(context.get(), store.get(), leaf, nullptr);
    // The context owns this parameter object, so it must not be freed here.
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

pki::Scope const scope { { "acme.example", "localhost" }, { "127.0.0.0/8", "::1/128" } };

std::string certificate_to_pem(X509* certificate)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, which has no terminating zero and goes away
    // with the BIO. The text is therefore copied by length before returning.
    long length = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(length));
}

// The same CA as an earlier version made it: no name constraints, signed again with its key.
pki::KeyAndCertificate without_constraints(pki::KeyAndCertificate const& ca)
{
    auto certificate = read_certificate(ca.certificate_pem);
    // Deleting an extension hands it over to the caller, who must free it. The -1 starts the
    // search at the first extension.
    X509_EXTENSION_free(X509_delete_ext(certificate.get(), X509_get_ext_by_NID(certificate.get(), NID_name_constraints, -1)));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(ca.key_pem.data(), static_cast<int>(ca.key_pem.size())), BIO_free);
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    // Removing the extension changes the signed bytes, so the old signature no longer fits.
    // Signing again leaves the absent constraints as the difference, rather than a broken
    // signature.
    X509_sign(certificate.get(), key.get(), EVP_sha256());
    return { ca.key_pem, certificate_to_pem(certificate.get()) };
}

class Pki : public ::testing::Test {
protected:
    // The CA is made once and shared. A failed assertion returns before s_ca is set, leaving it
    // null.
    static void SetUpTestSuite()
    {
        auto ca = pki::make_ca("Test CA", scope);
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
    // OpenSSL returns 1 for a certificate whose basic constraints mark it as a CA, and other
    // nonzero values for weaker evidence, so the test compares with 1 and not with true.
    EXPECT_EQ(X509_check_ca(ca.get()), 1);
    // Without a key usage extension OpenSSL reports every bit as set. This check would then pass
    // but the next would fail, so the two together also prove that the extension is there.
    EXPECT_TRUE(X509_get_key_usage(ca.get()) & KU_KEY_CERT_SIGN);
    EXPECT_FALSE(X509_get_key_usage(ca.get()) & KU_DIGITAL_SIGNATURE);
    // This header marks an unencrypted PKCS#8 key. The headers of encrypted or algorithm-specific
    // keys do not contain the same words.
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
    // The same scope as the fixture's CA, so that the scope cannot be why verification fails.
    auto other = pki::make_ca("Other CA", scope);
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
    // The second case has a valid DNS name beside the bad address, which shows that one bad entry
    // spoils the whole request.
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

    auto other = pki::make_ca("Other CA", scope);
    ASSERT_TRUE(other.has_value());
    // Key and certificate are each valid but come from different CAs. Trouble with the CA material
    // gives Crypto, while the bad requests above give Invalid.
    auto mismatched = pki::issue_server_certificate({ other->key_pem, s_ca->certificate_pem }, { "localhost" }, {});
    ASSERT_FALSE(mismatched.has_value());
    EXPECT_EQ(mismatched.error().code, ErrorCode::Crypto);

    auto garbage = pki::issue_server_certificate({ "not a key", "not a certificate" }, { "localhost" }, {});
    ASSERT_FALSE(garbage.has_value());
    EXPECT_EQ(garbage.error().code, ErrorCode::Crypto);
}

TEST_F(Pki, CaVouchesOnlyForItsScope)
{
    auto ca = read_certificate(s_ca->certificate_pem);
    // The search gives -1 when the extension is absent, so the index is checked before it is used.
    int index = X509_get_ext_by_NID(ca.get(), NID_name_constraints, -1);
    ASSERT_GE(index, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(ca.get(), index)), 1) << "clients that cannot read it must refuse the CA";

    struct Case {
        char const* name;
        std::vector<std::string> dns;
        std::vector<std::string> ips;
        int verdict;
    };
    // A permitted domain covers itself and names below it, compared by whole labels:
    // "web.acme.example" passes and "notacme.example" does not. Each name in a certificate must be
    // permitted, so one foreign name fails the certificate as a whole.
    Case const cases[] = {
        { "a host under the domain", { "web.acme.example" }, {}, X509_V_OK },
        { "the domain itself", { "acme.example" }, {}, X509_V_OK },
        { "localhost and loopback", { "localhost" }, { "127.0.0.5", "::1" }, X509_V_OK },
        { "another site", { "bank.example" }, {}, X509_V_ERR_PERMITTED_VIOLATION },
        { "a name ending like the domain", { "notacme.example" }, {}, X509_V_ERR_PERMITTED_VIOLATION },
        { "the domain under another", { "acme.example.evil.test" }, {}, X509_V_ERR_PERMITTED_VIOLATION },
        { "one foreign name among good ones", { "web.acme.example", "bank.example" }, {}, X509_V_ERR_PERMITTED_VIOLATION },
        { "a LAN address", { "web.acme.example" }, { "192.168.1.10" }, X509_V_ERR_PERMITTED_VIOLATION },
        { "another IPv6 address", {}, { "::2" }, X509_V_ERR_PERMITTED_VIOLATION },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        auto issued = pki::issue_server_certificate(*s_ca, c.dns, c.ips);
        // Issuing succeeds even for names outside the scope. The limit takes effect when the chain
        // is verified against the CA's constraints.
        ASSERT_TRUE(issued.has_value()) << issued.error().detail;
        auto leaf = read_certificate(issued->certificate_pem);
        // No host or address is passed, so a refusal cannot be a plain name mismatch.
        EXPECT_EQ(verify(ca.get(), leaf.get()), c.verdict);
    }
}

TEST_F(Pki, CaLastsAYearAndItsCertificatesNoLonger)
{
    auto ca = read_certificate(s_ca->certificate_pem);
    int days = 0;
    int seconds = 0;
    // Gives the span as whole days plus leftover seconds. The limit of 366 leaves room for a leap
    // year.
    ASSERT_EQ(ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(ca.get()), X509_get0_notAfter(ca.get())), 1);
    EXPECT_LE(days, 366);
    auto leaf = read_certificate(pki::issue_server_certificate(*s_ca, { "localhost" }, {}).value().certificate_pem);
    // A result of 0 means that both end at the same moment, which is allowed.
    EXPECT_LE(ASN1_TIME_compare(X509_get0_notAfter(leaf.get()), X509_get0_notAfter(ca.get())), 0);
}

TEST_F(Pki, KnowsACaOfItsOwnMakingFromOthers)
{
    using namespace std::chrono_literals;
    auto other = pki::make_ca("Other CA", scope);
    ASSERT_TRUE(other.has_value());
    struct Case {
        char const* name;
        pki::KeyAndCertificate ca;
        pki::Scope scope;
        std::chrono::seconds left;
        bool current;
    };
    // The first case is the accepted one, and the next four each change one thing about it. A
    // narrower scope is refused too, so the scopes have to match and not merely overlap. Asking
    // for 400 days fails because the CA lasts 366 at most.
    Case const cases[] = {
        { "made for this scope", *s_ca, scope, 30 * 24h, true },
        { "made for another scope", *s_ca, { { "acme.example" }, {} }, 30 * 24h, false },
        { "without name constraints", without_constraints(*s_ca), scope, 30 * 24h, false },
        { "ending sooner than asked", *s_ca, scope, 400 * 24h, false },
        { "with another CA's key", { other->key_pem, s_ca->certificate_pem }, scope, 30 * 24h, false },
        { "not PEM", { "key", "certificate" }, scope, 0s, false },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(pki::is_current_ca(c.ca, c.scope, c.left), c.current);
    }
}

TEST(PkiScope, RefusesRangesThatDoNotParse)
{
    // The prefix length is required, must consist of digits to the end, and may not exceed the
    // address's bits: 32 for IPv4 and 128 for IPv6.
    for (auto range : { "10.0.0.0", "10.0.0.0/33", "::1/129", "10.0.0.0/", "10.0.0.0/8x", "localhost/8" }) {
        SCOPED_TRACE(range);
        auto ca = pki::make_ca("Test CA", { {}, { range } });
        ASSERT_FALSE(ca.has_value());
        EXPECT_EQ(ca.error().code, ErrorCode::Invalid);
    }
}

TEST(PrivateFile, IsOwnerOnlyAndReplacesAWorldReadableFile)
{
    // The process id keeps test runs at the same time out of each other's folder.
    auto folder = std::filesystem::temp_directory_path() / ("pki_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    auto path = folder / "key.pem";
    {
        // The inner block closes the stream, so the old contents are on disk before the file is
        // replaced. They are longer than "secret", so a write that did not shorten the file would
        // leave a tail behind.
        std::ofstream old(path);
        old << "old contents that are longer than the new ones";
    }
    // Opens the old file to everyone, so the check below fails if its permissions carry over to
    // the new one.
    std::filesystem::permissions(path, std::filesystem::perms::all);

    ASSERT_TRUE(pki::write_private_file(path, "secret").has_value());
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "secret");
    EXPECT_FALSE(std::filesystem::exists(folder / "key.pem.tmp"));

    // The parent folder is not created on demand, and its absence is reported as Io.
    auto missing = pki::write_private_file(folder / "no such folder" / "key.pem", "x");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().code, ErrorCode::Io);
    std::filesystem::remove_all(folder);
}

} // namespace
