// Fuzzes the mDNS packet parser and the browser cache behind it: whatever parses is fed to the
// cache as a response, then time moves on so expiry and maintenance run over what was kept.
#include <cstddef>
#include <cstdint>

#include "mdns/cache.hpp"
#include "mdns/packet.hpp"

using namespace weftline_discovery::mdns;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Cache cache("_quillmar._udp.local.", CacheLimits{}, 1);
  static Time now{};
  auto m = parse({data, size});
  if (!m) return 0;
  if (auto bytes = build(*m)) {
    auto again = parse(*bytes);
    if (!again) __builtin_trap();  // what we write we must read
  }
  cache.add(*m, 1 + static_cast<int>(size % 2), now);
  now += std::chrono::milliseconds(700);
  cache.tick(now);
  (void)cache.due_queries(now);
  (void)cache.known_answers(now);
  while (cache.take_result()) {
  }
  if (size % 7 == 0) cache.forget_interface(2, now);
  if (cache.instance_count() > CacheLimits{}.max_instances) __builtin_trap();
  return 0;
}
