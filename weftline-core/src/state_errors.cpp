#include "state_errors.hpp"

#include "weftline_core/fs_util.hpp"

namespace weftline_core::detail {

error::StateError io_error(int errno_value) {
  if (errno_value == kWroteNothing) return error::StateError::io_other("failed to write whole buffer");
  return error::StateError::io_errno(errno_value);
}

}  // namespace weftline_core::detail
