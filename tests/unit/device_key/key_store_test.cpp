#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <app_config/app_config.h>

#include "platform/key_store.h"
#include "test_support.h"
#include "support/files.h"

namespace quenderly::platform {
namespace {

using quenderly::testing::read_file;
using quenderly::testing::write_file;

using testing_support::TempFolder;

mode_t permissions(std::filesystem::path const& path)
{
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

std::string encrypted_pem()
{
    PrivateKey key(EVP_EC_gen("P-256"));
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    char pass_phrase[] = "secret";
    EXPECT_EQ(PEM_write_bio_PKCS8PrivateKey(bio.get(), key.get(), EVP_aes_256_cbc(), pass_phrase, 6, nullptr, nullptr), 1);
    char* data = nullptr;
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// What the store writes for a new key.
std::string stored_key_file()
{
    TempFolder temp;
    KeyStore store(temp.path());
    EXPECT_TRUE(store.generate(KeyStorage::Software).has_value());
    return read_file(store.key_file());
}

TEST(KeyStore, FindsNothingBeforeAKeyIsStored)
{
    TempFolder temp;
    for (auto const& folder : { temp.path(), temp.path() / "not" / "yet" / "made" }) {
        SCOPED_TRACE(folder);
        auto found = KeyStore(folder).find();
        ASSERT_TRUE(found.has_value()) << found.error().detail;
        EXPECT_FALSE(found->has_value());
    }
}

TEST(KeyStore, HardwareStorageIsRefusedWithoutTouchingTheDisk)
{
    TempFolder temp;
    KeyStore store(temp.path() / "keys");
    auto key = store.generate(KeyStorage::Hardware);
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().detail, "This computer has no hardware key storage.");
    EXPECT_FALSE(std::filesystem::exists(store.folder()));
}

TEST(KeyStore, StoresASoftwareKeyForTheUserOnly)
{
    TempFolder temp;
    auto data_home = temp.path() / "data";
    KeyStore store(data_home / "identifier" / "keys");

    auto made = store.generate(KeyStorage::Software);
    ASSERT_TRUE(made.has_value()) << made.error().detail;
    EXPECT_TRUE(EVP_PKEY_is_a(made->get(), "EC"));

    EXPECT_EQ(permissions(data_home), 0700u);
    EXPECT_EQ(permissions(data_home / "identifier"), 0700u);
    EXPECT_EQ(permissions(store.folder()), 0700u);
    EXPECT_EQ(permissions(store.key_file()), 0600u);
    EXPECT_TRUE(read_file(store.key_file()).starts_with("-----BEGIN PRIVATE KEY-----\n"));

    // Nothing but the key is left behind: the temporary name is gone.
    auto entries = std::distance(std::filesystem::directory_iterator(store.folder()), {});
    EXPECT_EQ(entries, 1);

    auto found = store.find();
    ASSERT_TRUE(found.has_value()) << found.error().detail;
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(EVP_PKEY_eq(found->value().get(), made->get()), 1);
}

TEST(KeyStore, ASecondGenerateKeepsTheStoredKey)
{
    TempFolder temp;
    KeyStore store(temp.path());
    auto first = store.generate(KeyStorage::Software);
    ASSERT_TRUE(first.has_value()) << first.error().detail;
    auto stored = read_file(store.key_file());

    auto second = store.generate(KeyStorage::Software);
    ASSERT_TRUE(second.has_value()) << second.error().detail;
    EXPECT_EQ(EVP_PKEY_eq(first->get(), second->get()), 1);
    EXPECT_EQ(read_file(store.key_file()), stored);
}

TEST(KeyStore, ADamagedKeyFileIsAnErrorAndIsLeftAsItIs)
{
    auto const valid = stored_key_file();
    struct Case {
        std::string name;
        std::string contents;
    };
    Case const cases[] = {
        { "empty", "" },
        { "garbage", "not a key\n" },
        { "truncated", valid.substr(0, valid.size() / 2) },
        { "bit flipped", [&] { auto damaged = valid; damaged[40] = damaged[40] == 'A' ? 'B' : 'A'; return damaged; }() },
        { "encrypted", encrypted_pem() },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        KeyStore store(temp.path());
        testing_support::write_key_file(store.key_file(), c.contents);

        auto found = store.find();
        ASSERT_FALSE(found.has_value());
        EXPECT_TRUE(found.error().detail.starts_with("The device key in " + store.key_file().string() + " is damaged: "))
            << found.error().detail;

        // Creating must not replace it either.
        auto made = store.generate(KeyStorage::Software);
        ASSERT_FALSE(made.has_value());
        EXPECT_EQ(made.error().detail, found.error().detail);
        EXPECT_EQ(read_file(store.key_file()), c.contents);
    }
}

TEST(KeyStore, AKeyFileThisUserCannotTrustIsDamagedAndLeftAsItIs)
{
    auto const valid = stored_key_file();
    // Another account: the tests run as root, which may hand files over; others may not.
    bool const can_give_away = ::geteuid() == 0;
    uid_t const stranger = 65534;
    struct Case {
        std::string name;
        std::function<void(KeyStore const&)> arrange;
        std::string reason;
        bool needs_root { false };
    };
    Case const cases[] = {
        { "symbolic link to a good key", [&](KeyStore const& store) {
             testing_support::write_key_file(store.folder() / "elsewhere.pem", valid);
             std::filesystem::create_symlink(store.folder() / "elsewhere.pem", store.key_file());
         }, "it is a symbolic link" },
        { "FIFO", [](KeyStore const& store) { ASSERT_EQ(::mkfifo(store.key_file().c_str(), 0600), 0); }, "it is not a regular file" },
        { "folder", [](KeyStore const& store) { std::filesystem::create_directory(store.key_file()); }, "it is not a regular file" },
        { "readable by others", [&](KeyStore const& store) {
             write_file(store.key_file(), valid);
             ::chmod(store.key_file().c_str(), 0644);
         }, "other users may read or change it" },
        { "writable by the group", [&](KeyStore const& store) {
             write_file(store.key_file(), valid);
             ::chmod(store.key_file().c_str(), 0620);
         }, "other users may read or change it" },
        { "another user's key", [&](KeyStore const& store) {
             testing_support::write_key_file(store.key_file(), valid);
             ASSERT_EQ(::chown(store.key_file().c_str(), stranger, stranger), 0);
         }, "it belongs to another user", true },
        { "another user's folder", [&](KeyStore const& store) {
             testing_support::write_key_file(store.key_file(), valid);
             ASSERT_EQ(::chown(store.folder().c_str(), stranger, stranger), 0);
         }, "The folder {folder} belongs to another user", true },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_root && !can_give_away)
            continue;
        TempFolder temp;
        KeyStore store(temp.path() / "keys");
        std::filesystem::create_directory(store.folder());
        ::chmod(store.folder().c_str(), 0700);
        c.arrange(store);
        struct stat before {};
        ASSERT_EQ(::lstat(store.key_file().c_str(), &before), 0);

        auto found = store.find();
        ASSERT_FALSE(found.has_value());
        auto reason = c.reason;
        if (auto at = reason.find("{folder}"); at != std::string::npos)
            reason.replace(at, 8, store.folder().string());
        EXPECT_EQ(found.error().detail, "The device key in " + store.key_file().string() + " is damaged: " + reason);

        // Creating must not replace it either, and it is left as it was.
        EXPECT_FALSE(store.generate(KeyStorage::Software).has_value());
        struct stat after {};
        ASSERT_EQ(::lstat(store.key_file().c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        EXPECT_EQ(after.st_uid, before.st_uid);
    }
}

TEST(KeyStore, AFolderOpenToOthersIsMadePrivateBeforeItsKeyIsRead)
{
    TempFolder temp;
    KeyStore store(temp.path() / "keys");
    auto made = store.generate(KeyStorage::Software);
    ASSERT_TRUE(made.has_value()) << made.error().detail;
    ASSERT_EQ(::chmod(store.folder().c_str(), 0777), 0);

    auto found = store.find();
    ASSERT_TRUE(found.has_value()) << found.error().detail;
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ(EVP_PKEY_eq(found->value().get(), made->get()), 1);
    EXPECT_EQ(permissions(store.folder()), 0700u);
}

class UserKeyFolder : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (auto* name : { "XDG_DATA_HOME", "HOME" })
            if (char const* value = std::getenv(name))
                m_saved.emplace_back(name, value);
    }
    void TearDown() override
    {
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("HOME");
        for (auto const& [name, value] : m_saved)
            ::setenv(name.c_str(), value.c_str(), 1);
    }

private:
    std::vector<std::pair<std::string, std::string>> m_saved;
};

TEST_F(UserKeyFolder, FollowsTheDataDirectory)
{
    struct Case {
        std::optional<std::string> xdg_data_home;
        std::optional<std::string> home;
        std::optional<std::string> folder;
    };
    std::string const keys = "/" + std::string(app_config::identifier) + "/keys";
    Case const cases[] = {
        { "/data", "/home/u", "/data" + keys },
        { std::nullopt, "/home/u", "/home/u/.local/share" + keys },
        { "", "/home/u", "/home/u/.local/share" + keys },
        { "relative/data", "/home/u", "/home/u/.local/share" + keys },
        { "/data", std::nullopt, "/data" + keys },
        { std::nullopt, std::nullopt, std::nullopt },
        { "relative", "", std::nullopt },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.xdg_data_home.value_or("(unset)") + " " + c.home.value_or("(unset)"));
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("HOME");
        if (c.xdg_data_home)
            ::setenv("XDG_DATA_HOME", c.xdg_data_home->c_str(), 1);
        if (c.home)
            ::setenv("HOME", c.home->c_str(), 1);
        auto folder = user_key_folder();
        if (c.folder) {
            ASSERT_TRUE(folder.has_value()) << folder.error().detail;
            EXPECT_EQ(folder->string(), *c.folder);
        } else {
            EXPECT_FALSE(folder.has_value());
        }
    }
}

} // namespace
} // namespace quenderly::platform
