#include "support/largest_allocation.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<bool> watching { false };
std::atomic<std::size_t> largest { 0 };

void* allocate(std::size_t size) noexcept
{
    if (watching.load(std::memory_order_relaxed)) {
        auto seen = largest.load(std::memory_order_relaxed);
        while (size > seen && !largest.compare_exchange_weak(seen, size, std::memory_order_relaxed)) {
        }
    }
    return std::malloc(size == 0 ? 1 : size);
}

} // namespace

// The plain forms only: the array forms of the standard library call these, and a sanitizer's own
// forms stay paired with each other.
void* operator new(std::size_t size)
{
    if (void* memory = allocate(size))
        return memory;
    throw std::bad_alloc();
}

void* operator new(std::size_t size, std::nothrow_t const&) noexcept
{
    return allocate(size);
}

void operator delete(void* memory) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::size_t) noexcept
{
    std::free(memory);
}

void operator delete(void* memory, std::nothrow_t const&) noexcept
{
    std::free(memory);
}

namespace quenderly::testing {

LargestAllocation::LargestAllocation()
{
    largest = 0;
    watching = true;
}

LargestAllocation::~LargestAllocation()
{
    watching = false;
}

std::size_t LargestAllocation::bytes() const
{
    return largest.load();
}

} // namespace quenderly::testing
