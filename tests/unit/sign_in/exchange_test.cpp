/*
 * Checks the exact JSON text an exchange turns into, and that a device's signature over a sign-in
 * code verifies under the desktop exchange prefix but not under the computer link one. The first
 * test works on fixed strings; the second makes a key in a temporary folder and takes it through
 * loading, signing and verifying.
 */
#include <gtest/gtest.h>

#include "../device_key/test_support.h"
#include "device_key/device_key.h"
#include "sign_in/sign_in.h"

namespace quenderly::sign_in {
namespace {

TEST(Exchange, SerialisesCompactlyWithKeysInOrder)
{
    Exchange exchange {
        "https://team.quenderly.space/api/auth/desktop-exchange",
        "Code_0123456789-abc",
        "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
        Device { "MFkw+/==", "MEUC\"x" },
    };
    // Compared as text, because comparing parsed values could hide a changed key order or spacing.
    EXPECT_EQ(to_json(exchange).dump(),
        R"({"action":"https://team.quenderly.space/api/auth/desktop-exchange","code":"Code_0123456789-abc",)"
        R"("verifier":"dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk","device":{"key":"MFkw+/==","signature":"MEUC\"x"}})");

    // Without a device proof the key is absent, not null.
    exchange.device.reset();
    EXPECT_EQ(to_json(exchange).dump(),
        R"({"action":"https://team.quenderly.space/api/auth/desktop-exchange","code":"Code_0123456789-abc",)"
        R"("verifier":"dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"})");
}

TEST(Device, SignsTheCodeForTheDesktopExchange)
{
    testing_support::TempFolder temp;
    ::testing::internal::CaptureStderr();
    // Whatever this prints to standard error is captured and dropped.
    auto key = device_key::DeviceKey::load_or_create(platform::KeyStore(temp.path()));
    ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(key.has_value()) << key.error().detail;

    std::string const code = "Code_0123456789-abc";
    auto device = Device::sign(**key, code);
    ASSERT_TRUE(device.has_value());
    EXPECT_EQ(device->key, (*key)->public_key());
    auto exchange_prefix = std::string(device_key::prefix(device_key::Purpose::DesktopExchange));
    auto link_prefix = std::string(device_key::prefix(device_key::Purpose::ComputerLink));
    EXPECT_TRUE(testing_support::verifies(device->key, exchange_prefix + code, device->signature));
    // The purpose is part of what is signed, so a signature made for the exchange can't be used
    // for the link.
    EXPECT_FALSE(testing_support::verifies(device->key, link_prefix + code, device->signature));
}

} // namespace
} // namespace quenderly::sign_in
