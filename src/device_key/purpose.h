// What a device-key signature is for. The prefix is part of the signed text, so a signature made
// for one purpose never verifies for the other. The Vantrel server checks signatures with the same
// constants, so they must never change.
#pragma once

#include <string_view>

namespace quenderly::device_key {

enum class Purpose {
    DesktopExchange, // the browser sign-in's exchange code
    ComputerLink,    // a nonce of the computer service
};

constexpr std::string_view prefix(Purpose purpose)
{
    switch (purpose) {
    case Purpose::DesktopExchange:
        return "quenderly-exchange-code-v01:";
    case Purpose::ComputerLink:
        return "quenderly-link-nonce-v01:";
    }
    return {};
}

static_assert(prefix(Purpose::DesktopExchange).size() == 28 && prefix(Purpose::DesktopExchange).ends_with(':'));
static_assert(prefix(Purpose::ComputerLink).size() == 25 && prefix(Purpose::ComputerLink).ends_with(':'));

} // namespace quenderly::device_key
