/*
 * Signs a sign-in code with the device key and writes an exchange out as JSON, with the public key
 * and signature as an optional part.
 */
#include <nlohmann/json.hpp>

#include "common/diag.h"
#include "device_key/device_key.h"
#include "sign_in/sign_in.h"

namespace quenderly::sign_in {

std::optional<Device> Device::sign(device_key::DeviceKey const& device_key, std::string_view code)
{
    auto signature = device_key.sign(device_key::Purpose::DesktopExchange, code);
    // A signing failure is printed and becomes nullopt, not an error for the caller to handle.
    if (!signature) {
        diag::print("signing in without the device key: {}", signature.error().detail);
        return std::nullopt;
    }
    return Device { device_key.public_key(), std::move(*signature) };
}

nlohmann::ordered_json to_json(Exchange const& exchange)
{
    nlohmann::ordered_json json = {
        { "action", exchange.action },
        { "code", exchange.code },
        { "verifier", exchange.verifier },
    };
    // Without a device the member is absent, not null; ordered_json keeps it last otherwise.
    if (exchange.device)
        json["device"] = nlohmann::ordered_json { { "key", exchange.device->key }, { "signature", exchange.device->signature } };
    return json;
}

} // namespace quenderly::sign_in
