// What the sender's files share: the names they use, the codes the sender answers with and two
// questions on a row's state.
#pragma once

#include <cstdint>

#include "transfer/steps.hpp"
#include "weftline_core/transfer/sender.hpp"

namespace weftline_core::transfer::sender {

namespace msg = weftline_protocol::message;
using model::OutState;

inline constexpr std::uint32_t kProtocol = 2;
inline constexpr std::uint32_t kNotFound = 200;
inline constexpr std::uint32_t kSourceChanged = 204;
inline constexpr std::uint32_t kCancelled = 205;
inline constexpr std::uint32_t kExpired = 206;
inline constexpr std::uint32_t kSuperseded = 207;
inline constexpr std::uint32_t kQuota = 301;

inline bool is_open(OutState s) { return !model::is_terminal(s); }
inline bool on_the_wire(OutState s) {
  return s == OutState::Offered || s == OutState::Sending || s == OutState::AwaitingVerify;
}

}  // namespace weftline_core::transfer::sender
