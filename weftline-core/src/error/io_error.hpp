// The I/O errors of the state layer's file operations as state errors.
#pragma once

#include "weftline_core/error/state_error.hpp"

namespace weftline_core::error {

// StateError::Io for an errno value of the file helpers (kWroteNothing included).
error::StateError io_error(int errno_value);

}  // namespace weftline_core::error
