// Result<T>: a value or an Error that says why. Exceptions never cross a module boundary.
#pragma once

#include <string>
#include <utility>

#include <tl/expected.hpp>

namespace quenderly {

enum class ErrorCode {
    Invalid,   // the input or arguments are malformed
    NotFound,  // what was asked for does not exist
    Refused,   // a check or a peer said no
    Network,   // connecting, sending or receiving failed
    Timeout,   // a deadline passed
    Io,        // a local file or process failed
    Crypto,    // a key or signature operation failed
    Internal,  // anything else; the detail says what
};

struct Error {
    ErrorCode code { ErrorCode::Internal };
    std::string detail;
};

template<typename T>
using Result = tl::expected<T, Error>;

inline tl::unexpected<Error> fail(ErrorCode code, std::string detail = {})
{
    return tl::unexpected<Error>(Error { code, std::move(detail) });
}

} // namespace quenderly
