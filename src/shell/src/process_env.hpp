// The program's environment, read where a part takes it as a lookup function.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar_desktop::shell {

// The value of the environment variable `name`, or nothing when it is not set.
inline std::optional<std::string> env_of(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

}  // namespace quillmar_desktop::shell
