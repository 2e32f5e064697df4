// QUENDERLY_VERIFY(condition): a broken invariant is a bug; stop with a message naming it.
#pragma once

#include <source_location>

namespace quenderly::detail {
[[noreturn]] void verification_failed(char const* condition, std::source_location where);
}

#define QUENDERLY_VERIFY(condition)                                                             \
    do {                                                                                        \
        if (!(condition)) [[unlikely]]                                                          \
            ::quenderly::detail::verification_failed(#condition, std::source_location::current()); \
    } while (0)
