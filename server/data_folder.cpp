#include "server/data_folder.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/asio/ip/address.hpp>

#include "common/base64.h"
#include "pki/pki.h"
#include "server/crypto.h"

namespace quenderly::server {

namespace {

constexpr std::size_t secret_size = 32;

Result<std::string> read_file(std::filesystem::path const& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return fail(ErrorCode::Io, "could not read " + path.string());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return fail(ErrorCode::Io, "could not read " + path.string());
    return text.str();
}

Result<void> write_public_file(std::filesystem::path const& path, std::string_view contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << contents;
    out.close();
    if (!out)
        return fail(ErrorCode::Io, "could not write " + path.string());
    return {};
}

Result<void> make_folder(std::filesystem::path const& folder)
{
    std::error_code error;
    if (std::filesystem::create_directories(folder, error))
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
    if (error)
        return fail(ErrorCode::Io, "could not make " + folder.string() + ": " + error.message());
    return {};
}

// The secret that signs session cookies. Made once; a new one would sign everyone out.
Result<std::string> load_secret(std::filesystem::path const& path)
{
    if (std::filesystem::exists(path)) {
        auto text = read_file(path);
        if (!text)
            return tl::unexpected(text.error());
        while (!text->empty() && (text->back() == '\n' || text->back() == '\r'))
            text->pop_back();
        auto secret = base64::decode(*text);
        if (!secret || secret->size() != secret_size)
            return fail(ErrorCode::Invalid, path.string() + " does not hold a secret; remove it to make a new one (this signs everyone out)");
        return *secret;
    }
    auto secret = crypto::random_bytes(secret_size);
    if (auto written = pki::write_private_file(path, base64::encode(secret) + "\n"); !written)
        return tl::unexpected(written.error());
    return secret;
}

Result<pki::KeyAndCertificate> load_or_make_ca(std::filesystem::path const& folder, std::string_view host)
{
    auto certificate_path = folder / "ca.pem";
    auto key_path = folder / "ca-key.pem";
    if (std::filesystem::exists(certificate_path) && std::filesystem::exists(key_path)) {
        auto certificate = read_file(certificate_path);
        auto key = read_file(key_path);
        if (!certificate)
            return tl::unexpected(certificate.error());
        if (!key)
            return tl::unexpected(key.error());
        return pki::KeyAndCertificate { std::move(*key), std::move(*certificate) };
    }
    auto ca = pki::make_ca("Vantrel development CA for " + std::string(host));
    if (!ca)
        return ca;
    if (auto written = pki::write_private_file(key_path, ca->key_pem); !written)
        return tl::unexpected(written.error());
    if (auto written = write_public_file(certificate_path, ca->certificate_pem); !written)
        return tl::unexpected(written.error());
    return ca;
}

} // namespace

Result<Store> open_store(std::filesystem::path const& data_dir)
{
    if (auto made = make_folder(data_dir); !made)
        return tl::unexpected(made.error());
    return Store::open(data_dir / "vantrel.db");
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
        auto key = read_file(*settings.key_file);
        if (!key)
            return tl::unexpected(key.error());
        return Prepared { std::move(*store), std::move(*secret), std::move(*certificate), std::move(*key), {} };
    }

    auto host = settings.public_host();
    auto ca = load_or_make_ca(settings.data_dir, host);
    if (!ca)
        return tl::unexpected(ca.error());
    std::vector<std::string> addresses { "127.0.0.1", "::1" };
    // A server on another address (a LAN address, say) is reached by that address too.
    boost::system::error_code parse_error;
    auto listening = boost::asio::ip::make_address(settings.address, parse_error);
    if (!parse_error && !listening.is_unspecified() && !listening.is_loopback())
        addresses.push_back(listening.to_string());
    auto issued = pki::issue_server_certificate(*ca, { host, "localhost" }, addresses);
    if (!issued)
        return tl::unexpected(issued.error());
    if (auto written = pki::write_private_file(settings.data_dir / "server-key.pem", issued->key_pem); !written)
        return tl::unexpected(written.error());
    if (auto written = write_public_file(settings.data_dir / "server.pem", issued->certificate_pem); !written)
        return tl::unexpected(written.error());
    return Prepared { std::move(*store), std::move(*secret), std::move(issued->certificate_pem), std::move(issued->key_pem),
        settings.data_dir / "ca.pem" };
}

Result<void> add_user(std::filesystem::path const& data_dir, std::string_view name, std::string_view password)
{
    auto allowed = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-'; };
    if (name.empty() || name.size() > 64 || !std::ranges::all_of(name, allowed))
        return fail(ErrorCode::Invalid, "a user name is 1 to 64 characters of A-Z, a-z, 0-9, \".\", \"_\" and \"-\"");
    if (password.empty())
        return fail(ErrorCode::Invalid, "the password must not be empty");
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
