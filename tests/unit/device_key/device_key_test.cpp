#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <app_config/app_config.h>

#include "common/base64.h"
#include "device_key/device_key.h"
#include "test_support.h"
#include "support/files.h"

namespace quenderly::device_key {
namespace {

using quenderly::testing::read_file;

using platform::KeyStore;
using testing_support::TempFolder;
using testing_support::verifies;

// Base64 of the fixed DER header of a P-256 SubjectPublicKeyInfo and the point's leading 04.
constexpr std::string_view p256_header_base64 = "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAE";
constexpr std::string_view backend_line = "Quenderly device key backend: software\n";

std::shared_ptr<DeviceKey const> load(KeyStore const& store)
{
    auto key = DeviceKey::load_or_create(store);
    EXPECT_TRUE(key.has_value()) << key.error().detail;
    return key ? *key : nullptr;
}

std::string text_for(Purpose purpose, std::string_view message)
{
    return std::string(prefix(purpose)) + std::string(message);
}

TEST(DeviceKey, KeepsItsIdentityAcrossLaunches)
{
    TempFolder temp;
    KeyStore store(temp.path() / "keys");

    ::testing::internal::CaptureStderr();
    auto first = load(store);
    auto second = load(KeyStore(temp.path() / "keys")); // a later launch
    auto output = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(first && second);

    EXPECT_EQ(first->public_key().size(), 124u);
    EXPECT_TRUE(first->public_key().starts_with(p256_header_base64)) << first->public_key();
    EXPECT_EQ(second->public_key(), first->public_key());
    // The backend line comes with every load, the creating one and the finding one.
    EXPECT_EQ(output, std::string(backend_line) + std::string(backend_line));
}

TEST(DeviceKey, PublicKeyIsTheStoredKeysPublicHalf)
{
    TempFolder temp;
    KeyStore store(temp.path());
    auto key = load(store);
    ASSERT_TRUE(key);
    auto stored = store.find();
    ASSERT_TRUE(stored.has_value() && stored->has_value());

    auto der = base64::decode(key->public_key());
    ASSERT_TRUE(der.has_value());
    ASSERT_EQ(der->size(), 91u);
    auto const* data = reinterpret_cast<unsigned char const*>(der->data());
    platform::PrivateKey public_half(d2i_PUBKEY(nullptr, &data, static_cast<long>(der->size())));
    ASSERT_TRUE(public_half);
    EXPECT_EQ(EVP_PKEY_eq(public_half.get(), stored->value().get()), 1);
}

TEST(DeviceKey, LoadsFromTheUsersDataDirectory)
{
    TempFolder temp;
    std::optional<std::string> saved;
    if (char const* value = std::getenv("XDG_DATA_HOME"))
        saved = value;
    ::setenv("XDG_DATA_HOME", temp.path().c_str(), 1);
    ::testing::internal::CaptureStderr();
    auto key = DeviceKey::load_or_create();
    ::testing::internal::GetCapturedStderr();
    if (saved)
        ::setenv("XDG_DATA_HOME", saved->c_str(), 1);
    else
        ::unsetenv("XDG_DATA_HOME");

    ASSERT_TRUE(key.has_value()) << key.error().detail;
    auto file = temp.path() / std::string(app_config::identifier) / "keys" / "device-key.pem";
    auto stored = KeyStore(file.parent_path()).find();
    ASSERT_TRUE(stored.has_value() && stored->has_value());
}

TEST(DeviceKey, SignatureVerifiesOnlyForItsOwnPurpose)
{
    TempFolder temp;
    ::testing::internal::CaptureStderr();
    auto key = load(KeyStore(temp.path()));
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(key);

    std::string_view const message = "Xy7_code-0123456789abcdef";
    struct Case {
        Purpose purpose;
        Purpose other;
    };
    for (auto c : { Case { Purpose::DesktopExchange, Purpose::ComputerLink }, Case { Purpose::ComputerLink, Purpose::DesktopExchange } }) {
        SCOPED_TRACE(prefix(c.purpose));
        auto signature = key->sign(c.purpose, message);
        ASSERT_TRUE(signature.has_value()) << signature.error().detail;
        EXPECT_TRUE(verifies(key->public_key(), text_for(c.purpose, message), *signature));
        EXPECT_FALSE(verifies(key->public_key(), text_for(c.other, message), *signature));
        EXPECT_FALSE(verifies(key->public_key(), message, *signature));
        EXPECT_FALSE(verifies(key->public_key(), text_for(c.purpose, "another message"), *signature));
    }
}

TEST(DeviceKey, RacingFirstLaunchesEndWithOneIdentity)
{
    TempFolder temp;
    constexpr int racers = 8;
    std::vector<std::string> public_keys(racers);
    ::testing::internal::CaptureStderr();
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < racers; ++i)
            threads.emplace_back([&, i] {
                auto key = DeviceKey::load_or_create(KeyStore(temp.path() / "keys"));
                public_keys[i] = key ? (*key)->public_key() : "error: " + key.error().detail;
            });
    }
    ::testing::internal::GetCapturedStderr();

    EXPECT_EQ(std::set<std::string>(public_keys.begin(), public_keys.end()).size(), 1u) << public_keys[0];
    EXPECT_EQ(public_keys[0].size(), 124u) << public_keys[0];
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path() / "keys"), {}), 1);
}

TEST(DeviceKey, SignsFromManyThreadsAtOnce)
{
    TempFolder temp;
    ::testing::internal::CaptureStderr();
    auto key = load(KeyStore(temp.path()));
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(key);

    constexpr int signers = 8;
    std::vector<std::string> signatures(signers);
    {
        std::vector<std::jthread> threads;
        for (int i = 0; i < signers; ++i)
            threads.emplace_back([&, i] { signatures[i] = key->sign(Purpose::ComputerLink, std::to_string(i)).value_or(""); });
    }
    for (int i = 0; i < signers; ++i)
        EXPECT_TRUE(verifies(key->public_key(), text_for(Purpose::ComputerLink, std::to_string(i)), signatures[i])) << i;
}

TEST(DeviceKey, DamagedKeyIsReportedAndNotReplaced)
{
    TempFolder temp;
    KeyStore store(temp.path());
    testing_support::write_key_file(store.key_file(), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");

    ::testing::internal::CaptureStderr();
    auto key = DeviceKey::load_or_create(store);
    auto output = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(key.has_value());
    EXPECT_TRUE(key.error().detail.starts_with("The device key in ")) << key.error().detail;
    EXPECT_EQ(output, "");
    EXPECT_EQ(read_file(store.key_file()), "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n");
}

TEST(DeviceKey, RefusesKeysOfOtherCurvesAndTypes)
{
    struct Case {
        char const* name;
        platform::PrivateKey key;
    };
    Case cases[] = {
        // Its uncompressed point is also 65 bytes starting with 04; only the curve tells it apart.
        { "secp256k1", platform::PrivateKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "secp256k1")) },
        { "P-384", platform::PrivateKey(EVP_EC_gen("P-384")) },
        { "Ed25519", platform::PrivateKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) },
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.key);
        std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
        ASSERT_EQ(PEM_write_bio_PrivateKey(bio.get(), c.key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
        char* data = nullptr;
        long size = BIO_get_mem_data(bio.get(), &data);
        std::string pem(data, static_cast<std::size_t>(size));

        TempFolder temp;
        KeyStore store(temp.path());
        testing_support::write_key_file(store.key_file(), pem);
        ::testing::internal::CaptureStderr();
        auto key = DeviceKey::load_or_create(store);
        ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(key.has_value());
        EXPECT_EQ(key.error().detail, "The device key isn't a P-256 key.");
        EXPECT_EQ(read_file(store.key_file()), pem);
    }
}

} // namespace
} // namespace quenderly::device_key
