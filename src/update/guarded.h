// Internal: the update threads' guard against exceptions. Whatever a step throws, from the
// standard library, the archive work or an allocation, ends that step as a failure with a
// message, so the phase takes its failure path and the program goes on.
#pragma once

#include <exception>

#include "common/result.h"

namespace quenderly::update {

// What an exception says, as the error of a failed step.
inline Error error_of(std::exception_ptr const& thrown)
{
    try {
        std::rethrow_exception(thrown);
    } catch (std::exception const& error) {
        return { ErrorCode::Internal, error.what() };
    } catch (...) {
        return { ErrorCode::Internal, "an unknown error" };
    }
}

// Runs step, which returns a Result; an exception it throws becomes its failure.
template<typename Step>
auto guarded(Step&& step) -> decltype(step())
{
    try {
        return step();
    } catch (...) {
        return tl::unexpected(error_of(std::current_exception()));
    }
}

} // namespace quenderly::update
