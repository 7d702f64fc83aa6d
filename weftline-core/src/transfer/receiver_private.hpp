// What the receiver's files share: the names they use and the codes the receiver answers with.
#pragma once

#include <cstdint>

#include "transfer/steps.hpp"
#include "weftline_core/transfer/receiver.hpp"

namespace weftline_core::transfer::receiver {

namespace msg = weftline_protocol::message;
using model::InState;
using model::PauseReason;
using model::StreamRoute;
using promote::PromoteOutcome;

// Codes the receiver puts into cancels, error reports and events; some are also stored as a row's
// reason and repeated to a later offer, so changing a number changes the meaning of rows already
// saved.
inline constexpr std::uint32_t kProtocol = 2;
inline constexpr std::uint32_t kNotFound = 200;
inline constexpr std::uint32_t kConflict = 201;
inline constexpr std::uint32_t kOffsetInvalid = 202;
inline constexpr std::uint32_t kHashMismatch = 203;
inline constexpr std::uint32_t kCancelled = 205;
inline constexpr std::uint32_t kExpired = 206;
inline constexpr std::uint32_t kSuperseded = 207;
inline constexpr std::uint32_t kNoSpace = 300;
inline constexpr std::uint32_t kQuota = 301;
// Also the answer for a cancelled or failed row that has no stored reason.
inline constexpr std::uint32_t kStorage = 302;
inline constexpr std::uint32_t kDenied = 303;

}  // namespace weftline_core::transfer::receiver
