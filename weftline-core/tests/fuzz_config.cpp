// config.toml bytes of any kind: parse_bytes answers a configuration or an error, never more.
#include <cstddef>
#include <cstdint>
#include <span>

#include "weftline_core/config/config.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = weftline_core::config::parse_bytes("/fuzz/config.toml", std::span(data, size));
  if (!r) {
    (void)r.error().to_string();
  } else if (r->listen) {
    (void)r->listen->to_string();
  }
  return 0;
}
