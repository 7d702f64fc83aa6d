// The engine's error codes as an error answer on engine.sock carries them.
#pragma once

#include <cstdint>

#include "weftline_protocol/error.hpp"

namespace engine_codes {

using weftline_protocol::error::ErrorCode;

inline constexpr std::uint32_t kUnknownMethod = static_cast<std::uint32_t>(ErrorCode::IpcUnknownMethod);
inline constexpr std::uint32_t kInvalidParams = static_cast<std::uint32_t>(ErrorCode::IpcInvalidParams);
inline constexpr std::uint32_t kNotFound = static_cast<std::uint32_t>(ErrorCode::NotFound);
inline constexpr std::uint32_t kPolicyDenied = static_cast<std::uint32_t>(ErrorCode::PolicyDenied);

}  // namespace engine_codes
