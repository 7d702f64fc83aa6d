// Buffers for data chunks, kept for reuse across the process. A transfer moves every byte
// through a chunk buffer of a few hundred KiB on each side (read from the file and sealed on
// one, opened and written to the file on the other); freed ones come back here, so a transfer
// keeps reusing a few dozen buffers instead of faulting in fresh pages and zero-filling them
// for every chunk. A buffer taken holds bytes of earlier chunks, which the taker overwrites
// whole before any of it is used.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace weftline_protocol::chunk_pool {

// Buffers kept at most, and the sizes kept: smaller ones cost little to allocate, larger ones
// would hold too much memory.
inline constexpr std::size_t kMaxKept = 32;
inline constexpr std::size_t kMinSize = 64 * 1024;
inline constexpr std::size_t kMaxSize = 2 * 1024 * 1024;

// A buffer of exactly `n` bytes; those from a kept buffer are left as they were.
std::vector<std::uint8_t> take(std::size_t n);
// Keeps the buffer for a later take (its bytes as they are), or frees it.
void give(std::vector<std::uint8_t>&& buffer) noexcept;
// Frees every kept buffer: for when no transfer is running, so an idle process holds none.
void release() noexcept;
// Buffers kept now.
std::size_t kept() noexcept;

}  // namespace weftline_protocol::chunk_pool
