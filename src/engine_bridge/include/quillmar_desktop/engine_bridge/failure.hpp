// The failure records of a start or an attach that did not work out.
#pragma once

#include <string_view>

#include "quillmar_desktop/engine_bridge/model.hpp"
#include "weftline_core/error/state_error.hpp"

namespace quillmar_desktop::engine_bridge::host {

using model::Failure;
using model::FailureKind;

// A failure without detail, recovery or reset offer.
Failure plain_failure(weftline_protocol::error::ErrorCode code, FailureKind kind);

// The kind a code gives: locked, storage and IPC-version codes have their own, the rest is a
// failed start.
FailureKind kind_of_code(weftline_protocol::error::ErrorCode code) noexcept;

// A state error as the user interface shows it: code, kind, recovery and whether a device
// reset may cure it. Never a detail.
Failure start_error_code(const weftline_core::error::StateError& error);

// Whether a device reset may cure a failure with this recovery.
bool is_reset_candidate(model::Recovery recovery) noexcept;

}  // namespace quillmar_desktop::engine_bridge::host
