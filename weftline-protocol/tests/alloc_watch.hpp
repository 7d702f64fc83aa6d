// Observes a heap block at the moment it is released: the tests replace the global operator
// new and delete (alloc_watch_test.cpp) so a wiped buffer can be checked in its own storage
// just before it goes back to the allocator.
#pragma once

#include <cstddef>
#include <optional>

namespace alloc_watch {

// Watches the block that starts at `p`; when it is freed, records whether its first `n`
// bytes were all zero.
void watch(const void* p, std::size_t n);
// Watches, as a whole, the next block of exactly `size` bytes that operator new hands out: a
// working copy made inside the code under test, which the test cannot reach.
void watch_next(std::size_t size);
// None while the block is still allocated; then whether it was zero when released.
std::optional<bool> released_zeroed();
// Bytes requested from operator new since the program started.
std::size_t allocated_bytes();

}  // namespace alloc_watch
