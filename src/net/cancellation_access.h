// Internal to src/net: lets a running request or socket learn of Cancellation::cancel() at once
// instead of polling the flag.
#pragma once

#include <cstdint>
#include <functional>

#include "net/http_client.h"

namespace quenderly::net {

struct CancellationAccess {
    // Runs `hook` on the cancelling thread, or at once when the token is already cancelled (then
    // the answer is 0).
    static std::uint64_t add(Cancellation const& token, std::function<void()> hook);
    static void remove(Cancellation const& token, std::uint64_t id);
};

} // namespace quenderly::net
