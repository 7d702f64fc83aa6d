// The error of one engine API request: a wire error code and an optional message text, as the
// local control channel answers it. The conversions of the other modules' errors into it are
// defined by the engine's API.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "weftline_protocol/error.hpp"

namespace weftline_core::error {
class StateError;
}
namespace weftline_core::clipboard {
class ClipboardError;
}
namespace weftline_core::transfer {
class TransferError;
}

namespace weftline_core::ipc {

using weftline_protocol::error::ErrorCode;

inline constexpr std::string_view kSchemaText = "parameters do not match the schema";

struct ApiError {
  ErrorCode code = ErrorCode::IpcInvalidParams;
  std::optional<std::string> message;

  ApiError() = default;
  explicit ApiError(ErrorCode c, std::optional<std::string> text = std::nullopt)
      : code(c), message(std::move(text)) {}

  // A parameter fault with a message of its own.
  static ApiError invalid(std::string_view text) { return ApiError(ErrorCode::IpcInvalidParams, std::string(text)); }
  // Any parameter that breaks its type, range or length.
  static ApiError schema() { return invalid(kSchemaText); }
  static ApiError unknown_method() { return ApiError(ErrorCode::IpcUnknownMethod); }
  static ApiError not_found() { return ApiError(ErrorCode::NotFound); }

  // A decoder's detail never reaches the client.
  static ApiError from(const weftline_protocol::error::DecodeError&) { return schema(); }
  // Never a message: the engine lock, a newer schema, and storage failure for all else.
  static ApiError from(const error::StateError& e);
  // Never a message: a text too large for every peer 6, sharing off 303, else the state error's.
  static ApiError from(const clipboard::ClipboardError& e);
  // Unknown transfers and peers are not found; refusals for the state or the source are the
  // client's, with their texts; every other failure is storage.
  static ApiError from(const transfer::TransferError& e);

  // The code as the wire carries it.
  std::uint32_t wire_code() const noexcept { return static_cast<std::uint32_t>(code); }

  friend bool operator==(const ApiError&, const ApiError&) = default;
};

}  // namespace weftline_core::ipc
