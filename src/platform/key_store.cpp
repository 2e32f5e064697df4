/*
 * Finds or creates one private key in a PEM file, using POSIX file calls and OpenSSL. A lookup has
 * the folder vetted, opens the file once, checks type, owner and mode on that open descriptor, and
 * passes the bytes to parse_key. Creation encodes a new key in memory, writes and syncs it under a
 * temporary name in the same folder, then links it to the final name; if that name is taken, it
 * goes back to the lookup and returns the stored key. OpenSSL reports errors through a per-thread
 * queue, which is emptied before parsing and before generating.
 */
#include "platform/key_store.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <app_config/app_config.h>

#include "common/private_folder.h"

namespace quenderly::platform {
namespace {

constexpr std::string_view key_file_name = "device-key.pem";
// A PEM P-256 key is about 240 bytes; anything this large is not ours.
constexpr std::size_t max_key_file_size = 64 * 1024;

std::string system_error_text(int error)
{
    return std::generic_category().message(error);
}

struct BioDeleter {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
using BioPtr = std::unique_ptr<BIO, BioDeleter>;

// Closes its descriptor once, when it goes out of scope. Copying is deleted because a second owner
// would close the same number again, perhaps after it was given to another file. A negative value
// is accepted and not closed, so the result of open() can be wrapped first and tested afterwards.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : m_fd(fd)
    {
    }
    FileDescriptor(FileDescriptor const&) = delete;
    FileDescriptor& operator=(FileDescriptor const&) = delete;
    ~FileDescriptor()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    int get() const { return m_fd; }

private:
    int m_fd;
};

// Removes the temporary file on every way out; after a successful link() only its second name goes.
class TemporaryFile {
public:
    explicit TemporaryFile(std::string path)
        : m_path(std::move(path))
    {
    }
    TemporaryFile(TemporaryFile const&) = delete;
    TemporaryFile& operator=(TemporaryFile const&) = delete;
    ~TemporaryFile() { ::unlink(m_path.c_str()); }
    std::string const& path() const { return m_path; }

private:
    std::string m_path;
};

// write() may take fewer bytes than it is offered, so each round drops what was taken and offers
// the rest: if 100 of 240 bytes go out, the next call gets the last 140. EINTR means nothing was
// written, and the same bytes are offered again.
Result<void> write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        auto written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return fail(ErrorCode::Io, system_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

// An encrypted PEM must never make OpenSSL ask for a pass phrase on the terminal.
int refuse_pass_phrase(char*, int, int, void*)
{
    return -1;
}

Result<PrivateKey> parse_key(std::string_view pem, std::filesystem::path const& file)
{
    // take_crypto_error reports the oldest entry, so anything left by earlier calls on this thread
    // has to go first.
    ERR_clear_error();
    // The BIO reads pem in place, so pem must outlive it. The cast to int relies on the caller's
    // size limit, which find() enforces while reading.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    if (!bio)
        return fail(ErrorCode::Crypto, take_crypto_error());
    PrivateKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, refuse_pass_phrase, nullptr));
    if (!key)
        return fail(ErrorCode::Crypto, fmt::format("The device key in {} is damaged: {}", file.string(), take_crypto_error()));
    return key;
}

// Without a cipher or pass phrase the key is written unencrypted; what guards it on disk is the
// mode of the file and its folder.
Result<std::string> to_pkcs8_pem(EVP_PKEY* key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return fail(ErrorCode::Crypto, fmt::format("Can't encode the new device key: {}", take_crypto_error()));
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied into a string before the BIO is
    // freed on return.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

} // namespace

std::string take_crypto_error()
{
    unsigned long first = ERR_get_error();
    while (ERR_get_error() != 0) { }
    if (first == 0)
        return "unknown error";
    char buffer[256];
    ERR_error_string_n(first, buffer, sizeof buffer);
    return buffer;
}

void PrivateKeyDeleter::operator()(EVP_PKEY* key) const
{
    EVP_PKEY_free(key);
}

Result<std::filesystem::path> user_key_folder()
{
    std::filesystem::path data_home;
    // An empty XDG_DATA_HOME is not an absolute path either, so with HOME=/home/u the result
    // starts with /home/u/.local/share.
    char const* xdg_data_home = std::getenv("XDG_DATA_HOME");
    char const* home = std::getenv("HOME");
    // A relative XDG_DATA_HOME is invalid and must be ignored.
    if (xdg_data_home && std::filesystem::path(xdg_data_home).is_absolute())
        data_home = xdg_data_home;
    else if (home && *home)
        data_home = std::filesystem::path(home) / ".local" / "share";
    else
        return fail(ErrorCode::NotFound, "Can't find the user's data directory: neither XDG_DATA_HOME nor HOME is set.");
    return data_home / std::string(app_config::identifier) / "keys";
}

KeyStore::KeyStore(std::filesystem::path folder)
    : m_folder(std::move(folder))
{
}

std::filesystem::path KeyStore::key_file() const
{
    return m_folder / key_file_name;
}

Result<std::optional<PrivateKey>> KeyStore::find() const
{
    auto file = key_file();
    // For a key or folder that was reached but must not be used. Failed system calls on the file
    // give ErrorCode::Io instead, so callers can tell the two apart.
    auto damaged = [&](std::string_view reason) {
        return fail(ErrorCode::Crypto, fmt::format("The device key in {} is damaged: {}", file.string(), reason));
    };
    // A missing folder simply means no key yet, and this is answered before make_private_folder
    // gets to act on the path. Other lstat() errors are left for that call to meet.
    struct stat folder_info {};
    if (::lstat(m_folder.c_str(), &folder_info) != 0 && errno == ENOENT)
        return std::optional<PrivateKey> {};
    // A folder that others could write to may hold a key they put there.
    if (auto folder = files::make_private_folder(m_folder); !folder)
        return damaged(folder.error().detail);

    // Not following links, and not waiting on a FIFO that nobody writes to.
    FileDescriptor fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        int error = errno;
        if (error == ENOENT)
            return std::optional<PrivateKey> {};
        if (error == ELOOP)
            return damaged("it is a symbolic link");
        return fail(ErrorCode::Io, fmt::format("Can't read the device key in {}: {}", file.string(), system_error_text(error)));
    }
    // The checks ask the open descriptor and not the path, so they describe the very file that is
    // read below, even if the name is given to another file meanwhile.
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0)
        return fail(ErrorCode::Io, fmt::format("Can't read the device key in {}: {}", file.string(), system_error_text(errno)));
    if (!S_ISREG(info.st_mode))
        return damaged("it is not a regular file");
    if (info.st_uid != ::geteuid())
        return damaged("it belongs to another user");
    // Any permission bit for group or others refuses the file: 0600 & 077 is 0 and passes, 0640 &
    // 077 is 040 and fails.
    if ((info.st_mode & 077) != 0)
        return damaged("other users may read or change it");

    std::string pem;
    char buffer[4096];
    for (;;) {
        auto got = ::read(fd.get(), buffer, sizeof buffer);
        if (got < 0) {
            int error = errno;
            if (error == EINTR)
                continue;
            return fail(ErrorCode::Io, fmt::format("Can't read the device key in {}: {}", file.string(), system_error_text(error)));
        }
        if (got == 0)
            break;
        pem.append(buffer, static_cast<std::size_t>(got));
        // Checked after each block, so at most one buffer beyond the limit is held in memory. A
        // file of exactly 65536 bytes still passes.
        if (pem.size() > max_key_file_size)
            return damaged("the file is too large");
    }

    auto key = parse_key(pem, file);
    if (!key)
        return tl::unexpected(key.error());
    return std::optional<PrivateKey>(std::move(*key));
}

Result<PrivateKey> KeyStore::generate(KeyStorage storage) const
{
    if (storage == KeyStorage::Hardware)
        return fail(ErrorCode::NotFound, "This computer has no hardware key storage.");

    if (auto made = files::make_private_folder(m_folder); !made)
        return tl::unexpected(made.error());

    ERR_clear_error();
    PrivateKey key(EVP_EC_gen("P-256"));
    if (!key)
        return fail(ErrorCode::Crypto, fmt::format("Can't create the device key: {}", take_crypto_error()));
    // Encoding comes before any file is made, so a failure here leaves nothing to remove.
    auto pem = to_pkcs8_pem(key.get());
    if (!pem)
        return tl::unexpected(pem.error());

    // Write the whole key under a temporary name, then give it its real name with link(), which
    // fails if that name exists. Readers never see a partial file, and of two creators racing
    // (threads or processes) exactly one wins; the other takes the winner's key.
    std::string pattern = (m_folder / ".device-key.XXXXXX").string();
    int raw_fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (raw_fd < 0) {
        int error = errno;
        return fail(ErrorCode::Io, fmt::format("Can't store the device key in {}: {}", m_folder.string(), system_error_text(error)));
    }
    FileDescriptor fd(raw_fd);
    // mkostemp() has replaced the X's in pattern with the real name by now; a copy taken earlier
    // would unlink the wrong path.
    TemporaryFile temporary(pattern);

    auto store_error = [&](std::string const& reason) {
        return fail(ErrorCode::Io, fmt::format("Can't store the device key in {}: {}", m_folder.string(), reason));
    };
    // Sets the exact mode whatever the umask was, and does so before the first key byte is
    // written. find() turns down a file with looser bits.
    if (::fchmod(fd.get(), 0600) != 0)
        return store_error(system_error_text(errno));
    if (auto written = write_all(fd.get(), *pem); !written)
        return store_error(written.error().detail);
    // The key must survive a crash once it has its name: an identity lost is a device unlinked.
    if (::fsync(fd.get()) != 0)
        return store_error(system_error_text(errno));

    auto file = key_file();
    // link() is used and not rename(), because rename() would silently replace a key that is
    // already there.
    if (::link(temporary.path().c_str(), file.c_str()) != 0) {
        int error = errno;
        if (error != EEXIST)
            return store_error(system_error_text(error));
        // The stored key passes the same checks as in any other lookup, and the one generated here
        // is dropped. An empty result means the file was removed between link() and this call.
        auto winner = find();
        if (!winner)
            return tl::unexpected(winner.error());
        if (!winner->has_value())
            return store_error("the stored key vanished while it was being created");
        return std::move(**winner);
    }

    // Syncing the file does not make its new directory entry durable; that takes an fsync() of the
    // folder itself.
    FileDescriptor folder_fd(::open(m_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (folder_fd.get() >= 0)
        ::fsync(folder_fd.get()); // Best effort: the name is already visible to every reader.
    return key;
}

} // namespace quenderly::platform
