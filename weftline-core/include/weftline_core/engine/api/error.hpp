// The error of one engine API request, as the local control channel answers it; the type itself
// is the channel's (ipc/api_error.hpp), the conversions of the other modules' errors into it are
// the engine's.
#pragma once

#include "weftline_core/error/state_error.hpp"
#include "weftline_core/ipc/api_error.hpp"
#include "weftline_core/transfer/error.hpp"
#include "weftline_protocol/error.hpp"

namespace weftline_core::engine::api {

using weftline_core::ipc::ApiError;
using weftline_core::ipc::kSchemaText;
using weftline_protocol::error::ErrorCode;

}  // namespace weftline_core::engine::api
