// The error of one engine API request: a wire error code and an optional message text, as the
// local control channel answers it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "weftline_protocol/error.hpp"

namespace weftline_core::engine::api {

using weftline_protocol::error::ErrorCode;

struct ApiError {
  ErrorCode code = ErrorCode::IpcInvalidParams;
  std::optional<std::string> message;

  ApiError() = default;
  explicit ApiError(ErrorCode c, std::optional<std::string> text = std::nullopt)
      : code(c), message(std::move(text)) {}

  // The code as the wire carries it.
  std::uint32_t wire_code() const noexcept { return static_cast<std::uint32_t>(code); }

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

}  // namespace weftline_core::engine::api
