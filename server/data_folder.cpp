/*
 * Gets the data folder ready for a server start and adds users to its database.
 * prepare_data_folder opens the database, loads or makes the session secret, then takes the
 * certificate named in the settings or issues one from a local CA kept in the folder. The first
 * step that fails ends the work and its error is returned. New secrets need random bytes, so
 * crypto::init() must have run before prepare_data_folder; add_user calls it itself. Both go
 * through open_store, which tightens permissions before the database is opened.
 */
#include "server/data_folder.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>


#include "app_config/app_config.h"
#include "common/base64.h"
#include "common/diag.h"
#include "pki/pki.h"
#include "server/computer_store.h"
#include "server/crypto.h"

namespace quenderly::server {

namespace {

constexpr std::size_t secret_size = 32;
// A CA this close to its end is replaced, so that users have time to trust the next one.
constexpr std::chrono::seconds ca_renewal_margin { 30L * 24 * 3600 };

// Used both to make a CA and to judge a stored one, so the two can't drift apart.
pki::Scope local_ca_scope()
{
    pki::Scope scope;
    // The first character of each entry is dropped. In X.509 a DNS constraint covers the name
    // itself and the names below it.
    for (auto domain : app_config::service_domains)
        scope.dns_names.emplace_back(domain.substr(1));
    scope.dns_names.emplace_back("localhost");
    scope.ip_ranges = { "127.0.0.0/8", "::1/128" };
    return scope;
}

Result<std::string> read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail(ErrorCode::Io, "could not read " + path.string());
    std::ostringstream text;
    // An empty file gives an empty string: inserting nothing sets the fail bit on `text`, which
    // isn't looked at.
    text << in.rdbuf();
    if (in.bad())
        return fail(ErrorCode::Io, "could not read " + path.string());
    return text.str();
}

Result<void> write_public_file(std::filesystem::path const& path, std::string_view contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    // Closed before the check, because buffered bytes may only reach the disk now and a full disk
    // would otherwise go unnoticed. A failed open ends in the same check.
    out.close();
    if (!out)
        return fail(ErrorCode::Io, "could not write " + path.string());
    return {};
}

// The folder holds password hashes and keys: owner-only, also when it was made looser before.
Result<void> make_private_folder(std::filesystem::path const& folder)
{
    std::error_code error;
    // An existing folder is no error here, so the permissions are set either way. Parents that get
    // created on the way keep their default mode.
    std::filesystem::create_directories(folder, error);
    if (!error)
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    if (error)
        return fail(ErrorCode::Io, "could not make " + folder.string() + " private: " + error.message());
    return {};
}

// SQLite gives its WAL and shared-memory files the database file's mode, so the database is made
// (or tightened to) 0600 before SQLite opens it. Such files left by an earlier run are tightened
// too.
Result<void> make_private_database(std::filesystem::path const& file)
{
    // The mode argument counts only when open creates the file, so fchmod is what tightens an
    // existing one. O_NOFOLLOW makes the open fail when the file itself is a symbolic link.
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 || ::fchmod(fd, 0600) != 0) {
        // The message is built before close, which may overwrite errno.
        auto failure = fail(ErrorCode::Io, "could not make " + file.string() + " private: " + std::strerror(errno));
        if (fd >= 0)
            ::close(fd);
        return failure;
    }
    ::close(fd);
    for (auto suffix : { "-wal", "-shm" }) {
        auto companion = file;
        // `+=` appends without a separator, giving "vantrel.db-wal"; `/` would name something
        // inside the database file.
        companion += suffix;
        // The companions are often absent, for instance on the first run, so ENOENT is not a
        // failure.
        if (::chmod(companion.c_str(), 0600) != 0 && errno != ENOENT)
            return fail(ErrorCode::Io, "could not make " + companion.string() + " private: " + std::strerror(errno));
    }
    return {};
}

// The secret that signs session cookies. Made once; a new one would sign everyone out.
Result<std::string> load_secret(std::filesystem::path const& path)
{
    if (std::filesystem::exists(path)) {
        auto text = read_file(path);
        if (!text)
            return tl::unexpected(text.error());
        // The file ends in the newline written below, or in CRLF after an edit; neither belongs to
        // the Base64.
        while (!text->empty() && (text->back() == '\n' || text->back() == '\r'))
            text->pop_back();
        auto secret = base64::decode(*text);
        // A damaged file stops the start instead of being replaced, since a new secret has a cost
        // that the operator should choose. A valid one is 44 Base64 characters that decode to 32
        // bytes.
        if (!secret || secret->size() != secret_size)
            return fail(ErrorCode::Invalid, path.string() + " does not hold a secret; remove it to make a new one (this signs everyone out)");
        return *secret;
    }
    auto secret = crypto::random_bytes(secret_size);
    // Saved before it is returned: a secret that couldn't be stored would be lost at the next
    // start, along with the sessions it signed.
    if (auto written = pki::write_private_file(path, base64::encode(secret) + "\n"); !written)
        return tl::unexpected(written.error());
    return secret;
}

// The CA in the folder, or a new one when there is none or it is not one that this version makes
// (one without name constraints could vouch for any site), or it ends soon.
Result<pki::KeyAndCertificate> load_or_make_ca(std::filesystem::path const& folder, std::string_view host)
{
    auto certificate_path = folder / "ca.pem";
    auto key_path = folder / "ca-key.pem";
    // Certificate and key are of use only together. When either is missing, a new pair is made and
    // overwrites the one that is left.
    bool had_one = std::filesystem::exists(certificate_path) && std::filesystem::exists(key_path);
    if (had_one) {
        auto certificate = read_file(certificate_path);
        auto key = read_file(key_path);
        if (!certificate)
            return tl::unexpected(certificate.error());
        if (!key)
            return tl::unexpected(key.error());
        pki::KeyAndCertificate ca { std::move(*key), std::move(*certificate) };
        if (pki::is_current_ca(ca, local_ca_scope(), ca_renewal_margin))
            return ca;
    }
    auto ca = make_local_ca("Vantrel development CA for " + std::string(host));
    if (!ca)
        return ca;
    if (had_one)
        diag::raw_line("vantrel-server: replaced the CA in " + certificate_path.string()
            + ": it could vouch for other sites or was about to end. Trust the new one instead.");
    if (auto written = pki::write_private_file(key_path, ca->key_pem); !written)
        return tl::unexpected(written.error());
    if (auto written = write_public_file(certificate_path, ca->certificate_pem); !written)
        return tl::unexpected(written.error());
    return ca;
}

} // namespace

Result<pki::KeyAndCertificate> make_local_ca(std::string_view common_name)
{
    return pki::make_ca(common_name, local_ca_scope());
}

Result<Store> open_store(std::filesystem::path const& data_dir)
{
    if (auto made = make_private_folder(data_dir); !made)
        return tl::unexpected(made.error());
    auto file = data_dir / "vantrel.db";
    // Must come before Store::open, which would otherwise create the file with SQLite's default
    // mode.
    if (auto made = make_private_database(file); !made)
        return tl::unexpected(made.error());
    auto store = Store::open(file);
    if (!store)
        return store;
    // ComputerStore works on the same database, so it is prepared before a caller gets the store.
    if (auto made = ComputerStore::prepare(store->database()); !made)
        return tl::unexpected(made.error());
    return store;
}

Result<Prepared> prepare_data_folder(Settings const& settings)
{
    auto store = open_store(settings.data_dir);
    if (!store)
        return tl::unexpected(store.error());
    auto secret = load_secret(settings.data_dir / "secret");
    if (!secret)
        return tl::unexpected(secret.error());

    if (settings.certificate_file) {
        auto certificate = read_file(*settings.certificate_file);
        if (!certificate)
            return tl::unexpected(certificate.error());
        // Relies on key_file being set whenever certificate_file is. On this path no CA is loaded
        // or made.
        auto key = read_file(*settings.key_file);
        if (!key)
            return tl::unexpected(key.error());
        return Prepared { std::move(*store), std::move(*secret), std::move(*certificate), std::move(*key), {} };
    }

    auto host = settings.public_host();
    auto ca = load_or_make_ca(settings.data_dir, host);
    if (!ca)
        return tl::unexpected(ca.error());
    // Only names the CA may vouch for: a server on another address is reached by its host name.
    auto issued = pki::issue_server_certificate(*ca, { host, "localhost" }, { "127.0.0.1", "::1" });
    if (!issued)
        return tl::unexpected(issued.error());
    // These files are overwritten at each start on this path. The server gets the PEM texts from
    // memory through Prepared, not by reading them back.
    if (auto written = pki::write_private_file(settings.data_dir / "server-key.pem", issued->key_pem); !written)
        return tl::unexpected(written.error());
    if (auto written = write_public_file(settings.data_dir / "server.pem", issued->certificate_pem); !written)
        return tl::unexpected(written.error());
    return Prepared { std::move(*store), std::move(*secret), std::move(issued->certificate_pem), std::move(issued->key_pem),
        settings.data_dir / "ca.pem" };
}

Result<void> add_user(std::filesystem::path const& data_dir, std::string_view name, std::string_view password)
{
    // isalnum is undefined for negative values, which a plain char can hold for bytes above 127,
    // hence the cast.
    auto allowed = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'; };
    if (name.empty() || name.size() > 64 || !std::ranges::all_of(name, allowed))
        return fail(ErrorCode::Invalid, "a user name is 1 to 64 characters of A-Z, a-z, 0-9, \".\", \"_\" and \"-\"");
    if (password.empty())
        return fail(ErrorCode::Invalid, "the password must not be empty");
    // Comes after the name and password checks, so that bad input creates no folder or database,
    // and before hash_password, which needs libsodium.
    if (auto ready = crypto::init(); !ready)
        return ready;
    auto store = open_store(data_dir);
    if (!store)
        return tl::unexpected(store.error());
    auto hash = crypto::hash_password(password);
    if (!hash)
        return tl::unexpected(hash.error());
    auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return store->add_user(name, *hash, now);
}

} // namespace quenderly::server
