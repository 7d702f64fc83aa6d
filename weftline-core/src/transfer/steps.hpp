// What the sender's and the receiver's files share: early returns for TResult chains and
// saturating sums.
#pragma once

#include <cstdint>
#include <expected>
#include <utility>

namespace weftline_core::transfer {

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
inline std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace weftline_core::transfer

#define TRY(var, expr)                                   \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)
#define TRY_VOID(expr) \
  if (auto r_ = (expr); !r_) return std::unexpected(r_.error())
