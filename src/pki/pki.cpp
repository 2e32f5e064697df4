/*
 * Makes a P-256 certificate authority with name constraints built from a scope, signs server
 * certificates with it, tells whether an existing authority still fits its scope, and replaces a
 * file with one its owner alone can read. Making a CA and issuing a server certificate follow one
 * path: new key, started certificate, issuer, extensions, signature last, then PEM texts. The
 * scope's constraints are built once for a new CA and again when one is checked, and the encoded
 * bytes are compared, so a change in how they are built turns existing CAs away. Nothing is kept
 * between calls but OpenSSL's per-thread error queue, which crypto_failure empties.
 */
#include "pki/pki.h"

#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quenderly::pki {

namespace {

// The free function is a template argument, not a stored pointer, so each OpenSSL type gets its
// own stateless deleter. unique_ptr skips the deleter for null, so a failed allocation can be
// wrapped first and tested afterwards.
template<typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};

using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Certificate = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Names = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using Name = std::unique_ptr<GENERAL_NAME, Deleter<GENERAL_NAME, GENERAL_NAME_free>>;
using Constraints = std::unique_ptr<NAME_CONSTRAINTS, Deleter<NAME_CONSTRAINTS, NAME_CONSTRAINTS_free>>;

// is_current_ca measures against this too: lowering it makes CAs issued with the longer lifetime
// fail that check.
constexpr long ca_lifetime_seconds = 365L * 24 * 3600;
constexpr long server_lifetime_seconds = 825L * 24 * 3600; // the longest that browsers accept
// Certificates start a minute early: clocks drift.
constexpr long backdating_seconds = 60;

// OpenSSL keeps its reasons on a per-thread queue; take them all so the next call starts clean.
tl::unexpected<Error> crypto_failure(std::string_view what)
{
    // ERR_get_error takes the oldest reason off the queue and gives 0 once it is empty, which ends
    // the loop. The text grows as "what: first reason: second reason".
    std::string detail(what);
    while (unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        detail += ": ";
        detail += text;
    }
    return fail(ErrorCode::Crypto, std::move(detail));
}

Result<Key> make_key()
{
    Key key(EVP_EC_gen("P-256"));
    if (!key)
        return crypto_failure("could not make a P-256 key");
    return key;
}

// The pointer leads into the BIO's own buffer, so the bytes are copied out before the caller's Bio
// frees it.
Result<std::string> drain(BIO* bio)
{
    char* data = nullptr;
    long length = BIO_get_mem_data(bio, &data);
    if (length < 0)
        return crypto_failure("could not read a memory buffer");
    return std::string(data, static_cast<std::size_t>(length));
}

// With no cipher and no passphrase the PEM is unencrypted: whoever has the string has the key.
Result<std::string> key_to_pem(EVP_PKEY* key)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return crypto_failure("could not write a private key");
    return drain(bio.get());
}

Result<std::string> certificate_to_pem(X509* certificate)
{
    Bio bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_X509(bio.get(), certificate) != 1)
        return crypto_failure("could not write a certificate");
    return drain(bio.get());
}

// The BIO reads straight from the string without copying it, so the string has to outlive the BIO,
// as it does here. A BIO that could not be made ends in the same error as a PEM that could not be
// read.
Result<Key> key_from_pem(std::string const& pem)
{
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Key key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!key)
        return crypto_failure("could not read the CA key");
    return key;
}

// Reads the first certificate in the text; further ones after it are ignored.
Result<Certificate> certificate_from_pem(std::string const& pem)
{
    Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Certificate certificate(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!certificate)
        return crypto_failure("could not read the CA certificate");
    return certificate;
}

// A fresh certificate with a random positive 159-bit serial, valid from a minute ago (clocks
// drift) for the given time, with the subject's CN set. Issuer, extensions and signature follow.
Result<Certificate> start_certificate(EVP_PKEY* subject_key, std::string_view common_name, long lifetime_seconds)
{
    Certificate certificate(X509_new());
    if (!certificate || X509_set_version(certificate.get(), X509_VERSION_3) != 1)
        return crypto_failure("could not make a certificate");

    unsigned char serial[20];
    if (RAND_bytes(serial, sizeof serial) != 1)
        return crypto_failure("no random serial number");
    // A DER integer with its top bit set is negative, or needs a leading zero byte that would make
    // 21 bytes, one more than X.509 allows for a serial. Clearing the bit, 0xff becoming 0x7f,
    // keeps it positive and within 20.
    serial[0] &= 0x7f;
    std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> number(BN_bin2bn(serial, sizeof serial, nullptr));
    // The number is written into the serial that the certificate already owns, so there is no
    // second object to free.
    if (!number || !BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(certificate.get())))
        return crypto_failure("could not set the serial number");

    // Both ends from one reading of the clock: two readings a second apart would make the span a
    // second longer than the lifetime, and the CA check would take it for a foreign one.
    std::time_t now = std::time(nullptr);
    // With the clock at 1,000,000 a CA runs from 999,940 to 32,536,000: a span of 31,536,060
    // seconds, exactly the most that is_current_ca accepts.
    if (!X509_time_adj_ex(X509_getm_notBefore(certificate.get()), 0, -backdating_seconds, &now)
        || !X509_time_adj_ex(X509_getm_notAfter(certificate.get()), 0, lifetime_seconds, &now))
        return crypto_failure("could not set the validity");

    // This is the certificate's own name object, so the entry is added in place. The length is
    // passed because a string_view need not end in a null byte.
    X509_NAME* name = X509_get_subject_name(certificate.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<unsigned char const*>(common_name.data()),
            static_cast<int>(common_name.size()), -1, 0) != 1)
        return crypto_failure("could not set the subject");
    // The certificate takes its own reference, so the caller still owns the key. This has to come
    // before the "hash" key identifier is added, which is computed from the public key set here.
    if (X509_set_pubkey(certificate.get(), subject_key) != 1)
        return crypto_failure("could not set the public key");
    return certificate;
}

// Parses the value in OpenSSL's configuration syntax, where a leading "critical," marks the
// extension critical. The context names the issuer and subject certificates that values such as
// "hash" and "keyid" read from. X509_add_ext stores a copy, so the one made here is freed on
// either outcome.
Result<void> add_extension(X509* certificate, X509V3_CTX* context, int nid, char const* value)
{
    std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>> extension(
        X509V3_EXT_conf_nid(nullptr, context, nid, value));
    if (!extension || X509_add_ext(certificate, extension.get(), -1) != 1)
        return crypto_failure(std::string("could not add the extension ") + OBJ_nid2sn(nid));
    return {};
}

Result<Name> dns_name(std::string const& dns)
{
    Name name(GENERAL_NAME_new());
    // A raw pointer, because the name takes the string over below. Until then the failure path has
    // to free it, and freeing null does nothing.
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!name || !text || ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
        ASN1_IA5STRING_free(text);
        return crypto_failure("could not make a DNS name");
    }
    GENERAL_NAME_set0_value(name.get(), GEN_DNS, text);
    return name;
}

// An IP address name from its bytes: the address itself in a certificate, address and mask in
// a name constraint.
Result<Name> ip_name(std::string_view bytes)
{
    Name name(GENERAL_NAME_new());
    // Owned as in dns_name: freed here on failure, by the name once it is set.
    ASN1_OCTET_STRING* octets = ASN1_OCTET_STRING_new();
    if (!name || !octets
        || ASN1_OCTET_STRING_set(octets, reinterpret_cast<unsigned char const*>(bytes.data()), static_cast<int>(bytes.size())) != 1) {
        ASN1_OCTET_STRING_free(octets);
        return crypto_failure("could not make an IP address name");
    }
    GENERAL_NAME_set0_value(name.get(), GEN_IPADD, octets);
    return name;
}

// The bytes of an IPv4 or IPv6 address text; a2i_IPADDRESS refuses anything else, host names
// included.
std::optional<std::string> address_bytes(std::string const& text)
{
    std::unique_ptr<ASN1_OCTET_STRING, Deleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>> address(a2i_IPADDRESS(text.c_str()));
    if (!address) {
        // The caller reports the bad text in its own words, so OpenSSL's reason is dropped here;
        // left on the queue, it would turn up in the next unrelated crypto_failure.
        ERR_clear_error();
        return std::nullopt;
    }
    return std::string(reinterpret_cast<char const*>(ASN1_STRING_get0_data(address.get())), static_cast<std::size_t>(ASN1_STRING_length(address.get())));
}

// "127.0.0.0/8" as a name constraint holds it: the address bytes followed by the mask's.
std::optional<std::string> range_bytes(std::string const& range)
{
    auto slash = range.find('/');
    if (slash == std::string::npos)
        return std::nullopt;
    auto address = address_bytes(range.substr(0, slash));
    unsigned prefix = 0;
    auto const* end = range.data() + range.size();
    auto [stop, error] = std::from_chars(range.data() + slash + 1, end, prefix);
    // The prefix must be digits up to the end of the text and fit the address: "/8x", "/" and
    // "/33" on IPv4 are refused, "/32" and "/0" pass. The address is tested first because its size
    // is read last.
    if (!address || error != std::errc {} || stop != end || prefix > address->size() * 8)
        return std::nullopt;
    std::string mask(address->size(), '\0');
    for (unsigned bit = 0; bit < prefix; ++bit)
        mask[bit / 8] = static_cast<char>(mask[bit / 8] | (0x80 >> (bit % 8)));
    for (std::size_t i = 0; i < address->size(); ++i)
        (*address)[i] = static_cast<char>((*address)[i] & mask[i]);
    return *address + mask;
}

Result<void> add_alternative_names(X509* certificate, std::vector<std::string> const& dns_names,
    std::vector<std::string> const& ip_addresses)
{
    Names names(sk_GENERAL_NAME_new_null());
    if (!names)
        return crypto_failure("could not make the alternative names");
    auto push = [&](Result<Name> name) -> Result<void> {
        if (!name)
            return tl::unexpected(name.error());
        if (sk_GENERAL_NAME_push(names.get(), name->get()) == 0)
            return crypto_failure("could not add an alternative name");
        // The stack owns the name only once the push has succeeded; releasing it earlier would
        // leak it on failure, and not at all would free it twice.
        name->release();
        return {};
    };
    for (auto const& dns : dns_names) {
        if (auto pushed = push(dns_name(dns)); !pushed)
            return pushed;
    }
    for (auto const& ip : ip_addresses) {
        auto bytes = address_bytes(ip);
        if (!bytes)
            return fail(ErrorCode::Invalid, "not an IP address: " + ip);
        if (auto pushed = push(ip_name(*bytes)); !pushed)
            return pushed;
    }
    // Encodes the names into the certificate, so the stack is still freed here. The 0 leaves the
    // extension non-critical, and X509V3_ADD_DEFAULT fails if the certificate already has one.
    if (X509_add1_ext_i2d(certificate, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return crypto_failure("could not add the alternative names");
    return {};
}

// Name constraints that permit the scope and nothing else.
Result<Constraints> permitted_only(Scope const& scope)
{
    // DNS names go in first, then IP ranges, each in the scope's order. That order ends up in the
    // encoding that is_current_ca compares.
    Constraints constraints(NAME_CONSTRAINTS_new());
    if (!constraints || !(constraints->permittedSubtrees = sk_GENERAL_SUBTREE_new_null()))
        return crypto_failure("could not make the name constraints");
    auto permit = [&](Result<Name> name) -> Result<void> {
        if (!name)
            return tl::unexpected(name.error());
        GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
        if (!subtree)
            return crypto_failure("could not make a name constraint");
        // A new subtree comes with an empty base name already allocated, which would leak if it
        // were merely overwritten. From the next line on the subtree owns the name, so freeing the
        // subtree on failure frees both.
        GENERAL_NAME_free(subtree->base);
        subtree->base = name->release();
        if (sk_GENERAL_SUBTREE_push(constraints->permittedSubtrees, subtree) == 0) {
            GENERAL_SUBTREE_free(subtree);
            return crypto_failure("could not add a name constraint");
        }
        return {};
    };
    for (auto const& dns : scope.dns_names) {
        if (auto permitted = permit(dns_name(dns)); !permitted)
            return tl::unexpected(permitted.error());
    }
    for (auto const& range : scope.ip_ranges) {
        auto bytes = range_bytes(range);
        if (!bytes)
            return fail(ErrorCode::Invalid, "not an IP address range: " + range);
        if (auto permitted = permit(ip_name(*bytes)); !permitted)
            return tl::unexpected(permitted.error());
    }
    return constraints;
}

// Encodes through the same ASN.1 template as the extension in make_ca, which is what makes the
// bytes comparable. OpenSSL allocates the buffer because `der` starts null, so it is freed here
// after the copy.
Result<std::string> constraints_der(NAME_CONSTRAINTS* constraints)
{
    unsigned char* der = nullptr;
    int length = ASN1_item_i2d(reinterpret_cast<ASN1_VALUE*>(constraints), &der, ASN1_ITEM_rptr(NAME_CONSTRAINTS));
    if (length <= 0)
        return crypto_failure("could not encode the name constraints");
    std::string bytes(reinterpret_cast<char const*>(der), static_cast<std::size_t>(length));
    OPENSSL_free(der);
    return bytes;
}

// Seconds from `from` to `to`; now when `from` is null.
long seconds_between(ASN1_TIME const* from, ASN1_TIME const* to)
{
    int days = 0;
    int seconds = 0;
    if (ASN1_TIME_diff(&days, &seconds, from, to) != 1)
        return 0;
    // Days and seconds carry the same sign, so the sum is negative when `to` lies before `from`. A
    // day and a minute apart gives 86,460.
    return days * 24L * 3600 + seconds;
}

} // namespace

Result<KeyAndCertificate> make_ca(std::string_view common_name, Scope const& scope)
{
    // Built before the key, so a range that does not parse fails before any key is generated.
    auto constraints = permitted_only(scope);
    if (!constraints)
        return tl::unexpected(constraints.error());
    auto key = make_key();
    if (!key)
        return tl::unexpected(key.error());
    auto certificate = start_certificate(key->get(), common_name, ca_lifetime_seconds);
    if (!certificate)
        return tl::unexpected(certificate.error());
    X509* ca = certificate->get();
    // Issuer equal to subject is what marks the certificate as self-signed. The name is copied, so
    // the CN has to be set already.
    if (X509_set_issuer_name(ca, X509_get_subject_name(ca)) != 1)
        return crypto_failure("could not set the issuer");

    X509V3_CTX context;
    X509V3_set_ctx(&context, ca, ca, nullptr, nullptr, 0);
    // pathlen:0 lets this CA sign server certificates but no further CA beneath it. The subject
    // key identifier is needed later, when issue_server_certificate copies it into the
    // certificates it signs.
    for (auto [nid, value] : { std::pair { NID_basic_constraints, "critical,CA:TRUE,pathlen:0" },
             std::pair { NID_key_usage, "critical,keyCertSign,cRLSign" },
             std::pair { NID_subject_key_identifier, "hash" } }) {
        if (auto added = add_extension(ca, &context, nid, value); !added)
            return tl::unexpected(added.error());
    }
    // The 1 marks the extension critical: a client that cannot process name constraints has to
    // reject the certificate instead of ignoring them. is_current_ca insists on the flag.
    if (X509_add1_ext_i2d(ca, NID_name_constraints, constraints->get(), 1, X509V3_ADD_DEFAULT) != 1)
        return crypto_failure("could not add the name constraints");
    // The signature covers everything set above, so a field changed after this line would
    // invalidate it. X509_sign returns the signature's length, hence the test for zero or less.
    if (X509_sign(ca, key->get(), EVP_sha256()) <= 0)
        return crypto_failure("could not sign the CA certificate");

    auto key_pem = key_to_pem(key->get());
    auto certificate_pem = certificate_to_pem(ca);
    if (!key_pem)
        return tl::unexpected(key_pem.error());
    if (!certificate_pem)
        return tl::unexpected(certificate_pem.error());
    return KeyAndCertificate { std::move(*key_pem), std::move(*certificate_pem) };
}

Result<KeyAndCertificate> issue_server_certificate(KeyAndCertificate const& ca,
    std::vector<std::string> const& dns_names, std::vector<std::string> const& ip_addresses)
{
    if (dns_names.empty() && ip_addresses.empty())
        return fail(ErrorCode::Invalid, "a server certificate needs at least one name");
    auto ca_key = key_from_pem(ca.key_pem);
    if (!ca_key)
        return tl::unexpected(ca_key.error());
    auto ca_certificate = certificate_from_pem(ca.certificate_pem);
    if (!ca_certificate)
        return tl::unexpected(ca_certificate.error());
    // Without this a mismatched pair would still produce a certificate, but one whose signature
    // does not verify against the CA certificate.
    if (X509_check_private_key(ca_certificate->get(), ca_key->get()) != 1)
        return crypto_failure("the CA key does not belong to the CA certificate");

    auto key = make_key();
    if (!key)
        return tl::unexpected(key.error());
    // The CN takes the first DNS name, or the first address when there are no DNS names; one of
    // the lists is known to be non-empty here. All names, this one included, go into the
    // alternative names.
    auto const& first_name = dns_names.empty() ? ip_addresses.front() : dns_names.front();
    auto certificate = start_certificate(key->get(), first_name, server_lifetime_seconds);
    if (!certificate)
        return tl::unexpected(certificate.error());
    X509* server = certificate->get();
    // Clients find the issuer by this name, so it has to equal the CA's subject exactly.
    if (X509_set_issuer_name(server, X509_get_subject_name(ca_certificate->get())) != 1)
        return crypto_failure("could not set the issuer");
    // Past its CA's end a certificate is useless; say so rather than promise more.
    ASN1_TIME const* ca_end = X509_get0_notAfter(ca_certificate->get());
    // The server lifetime of 825 days outlasts the 365 of a CA from make_ca: with 300 days left on
    // the CA, the certificate gets those 300.
    if (ASN1_TIME_compare(ca_end, X509_get0_notAfter(server)) < 0 && X509_set1_notAfter(server, ca_end) != 1)
        return crypto_failure("could not set the validity");

    if (auto names = add_alternative_names(server, dns_names, ip_addresses); !names)
        return tl::unexpected(names.error());
    X509V3_CTX context;
    // Issuer first, then subject: "hash" is computed from the server's key, while "keyid" is
    // copied from the CA's subject key identifier. "keyid:always" makes issuing fail when the CA
    // has none.
    X509V3_set_ctx(&context, ca_certificate->get(), server, nullptr, nullptr, 0);
    for (auto [nid, value] : { std::pair { NID_basic_constraints, "critical,CA:FALSE" },
             std::pair { NID_key_usage, "critical,digitalSignature" },
             std::pair { NID_ext_key_usage, "serverAuth" },
             std::pair { NID_subject_key_identifier, "hash" },
             std::pair { NID_authority_key_identifier, "keyid:always" } }) {
        if (auto added = add_extension(server, &context, nid, value); !added)
            return tl::unexpected(added.error());
    }
    // Signed with the CA's key, not the new one; the new key is only returned to the caller.
    if (X509_sign(server, ca_key->get(), EVP_sha256()) <= 0)
        return crypto_failure("could not sign the server certificate");

    auto key_pem = key_to_pem(key->get());
    auto certificate_pem = certificate_to_pem(server);
    if (!key_pem)
        return tl::unexpected(key_pem.error());
    if (!certificate_pem)
        return tl::unexpected(certificate_pem.error());
    return KeyAndCertificate { std::move(*key_pem), std::move(*certificate_pem) };
}

bool is_current_ca(KeyAndCertificate const& ca, Scope const& scope, std::chrono::seconds left)
{
    auto certificate = certificate_from_pem(ca.certificate_pem);
    auto key = key_from_pem(ca.key_pem);
    auto expected = permitted_only(scope);
    // Anything unreadable, a bad range in the scope included, counts as not current; the caller
    // gets no reason, so the error queue is cleared.
    if (!certificate || !key || !expected) {
        ERR_clear_error();
        return false;
    }
    X509* cert = certificate->get();
    // X509_check_ca has other non-zero results for older kinds of CA certificate; 1 means that the
    // basic constraints say CA:TRUE.
    if (X509_check_private_key(cert, key->get()) != 1 || X509_check_ca(cert) != 1) {
        ERR_clear_error();
        return false;
    }
    int index = X509_get_ext_by_NID(cert, NID_name_constraints, -1);
    X509_EXTENSION* extension = index < 0 ? nullptr : X509_get_ext(cert, index);
    if (!extension || X509_EXTENSION_get_critical(extension) != 1)
        return false;
    ASN1_OCTET_STRING const* present = X509_EXTENSION_get_data(extension);
    auto wanted = constraints_der(expected->get());
    if (!wanted)
        return false;
    // Compared byte for byte, so the same names listed in another order count as a different
    // scope. `present` still belongs to the certificate and is not freed.
    if (std::string_view(reinterpret_cast<char const*>(ASN1_STRING_get0_data(present)), static_cast<std::size_t>(ASN1_STRING_length(present)))
        != *wanted)
        return false;
    // Allows the backdated minute on top of the lifetime; a CA from make_ca lands exactly on the
    // limit, so the comparison has to be strict.
    if (seconds_between(X509_get0_notBefore(cert), X509_get0_notAfter(cert)) > ca_lifetime_seconds + backdating_seconds)
        return false;
    // Null stands for the current time. With `left` at 30 days, 2,592,000 seconds, a CA with one
    // second less is refused; an expired one gives a negative number and fails even for zero.
    return seconds_between(nullptr, X509_get0_notAfter(cert)) >= left.count();
}

Result<void> write_private_file(std::filesystem::path const& path, std::string_view contents)
{
    // Reads errno when called, so it has to run before any clean-up call that could overwrite it.
    auto io_failure = [&](std::string_view what) {
        return fail(ErrorCode::Io, std::string(what) + " " + path.string() + ": " + std::strerror(errno));
    };
    // Write beside the target and rename over it, so a reader never sees half a key and the
    // mode is 0600 from the first byte, whatever the old file's mode was.
    auto temporary = path;
    // Appending to the full path keeps the temporary file in the target's directory, hence on the
    // same file system, which rename needs.
    temporary += ".tmp";
    ::unlink(temporary.c_str());
    // open applies the mode only to a file it creates. O_EXCL makes it fail if the name exists
    // again after the unlink, so the contents never go into a file with another mode.
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return io_failure("could not create");
    std::string_view rest = contents;
    while (!rest.empty()) {
        // write may take only part: 4096 of 5000 bytes leaves 904 for the next round. A signal
        // that interrupts it before any byte is written just repeats the call.
        ssize_t written = ::write(fd, rest.data(), rest.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0) {
            auto failure = io_failure("could not write");
            ::close(fd);
            ::unlink(temporary.c_str());
            return failure;
        }
        rest.remove_prefix(static_cast<std::size_t>(written));
    }
    // Flushed before the rename, so that after a crash the target's name does not lead to a file
    // whose contents never reached the disk.
    bool synced = ::fsync(fd) == 0;
    auto sync_failure = synced ? Result<void> {} : io_failure("could not write");
    // The descriptor is closed either way, but a close error counts only if the sync succeeded, so
    // the first reason is the one reported.
    if (::close(fd) != 0 && synced)
        sync_failure = io_failure("could not write");
    if (!sync_failure) {
        ::unlink(temporary.c_str());
        return sync_failure;
    }
    // Up to here the old file is untouched, and if the rename fails it stays as it was.
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        auto failure = io_failure("could not replace");
        ::unlink(temporary.c_str());
        return failure;
    }
    return {};
}

} // namespace quenderly::pki
