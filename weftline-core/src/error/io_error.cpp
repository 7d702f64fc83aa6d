/*
 * Turns an errno value into a StateError, giving the kWroteNothing marker its own text instead.
 */
#include "error/io_error.hpp"

#include "weftline_core/detail/fs_util.hpp"

namespace weftline_core::error {

error::StateError io_error(int errno_value) {
  if (errno_value == detail::kWroteNothing) return error::StateError::io_other("failed to write whole buffer");
  return error::StateError::io_errno(errno_value);
}

}  // namespace weftline_core::error
