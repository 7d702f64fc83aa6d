// The native open file, for the openers of fsops.
#pragma once

#include <memory>

#include "weftline_core/detail/fs_util.hpp"
#include "weftline_core/transfer/fs.hpp"

namespace weftline_core::transfer::fs::native {
std::unique_ptr<FsFile> wrap(detail::Fd fd);
}  // namespace weftline_core::transfer::fs::native
