// Internal: the runtime's io_context, for the few modules that run Asio operations on it (src/net
// and the chat bridge). Everyone else uses Runtime::spawn.
#pragma once

#include <boost/asio/io_context.hpp>

#include "runtime/runtime.h"

namespace quenderly::runtime {

struct RuntimeAccess {
    // Multi-threaded: objects used by more than one handler need a strand.
    static boost::asio::io_context& io_context(Runtime& runtime);
};

} // namespace quenderly::runtime
