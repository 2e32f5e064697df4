// Records the largest single allocation made through operator new while a probe is alive. A test
// executable that uses it links largest_allocation.cpp, which replaces the global operator new.
#pragma once

#include <cstddef>

namespace quenderly::testing {

class LargestAllocation {
public:
    LargestAllocation();
    ~LargestAllocation();
    LargestAllocation(LargestAllocation const&) = delete;
    LargestAllocation& operator=(LargestAllocation const&) = delete;

    // In bytes, since the probe was made.
    std::size_t bytes() const;
};

} // namespace quenderly::testing
