#include "weftline_protocol/chunk_pool.hpp"

#include <mutex>

namespace weftline_protocol::chunk_pool {

namespace {

struct Pool {
  Pool() { kept.reserve(kMaxKept); }
  std::mutex mutex;
  std::vector<std::vector<std::uint8_t>> kept;
};

Pool& pool() {
  static Pool* p = new Pool;  // never destroyed: threads may give buffers back at exit
  return *p;
}

}  // namespace

std::vector<std::uint8_t> take(std::size_t n) {
  std::vector<std::uint8_t> out;
  if (n >= kMinSize && n <= kMaxSize) {
    Pool& p = pool();
    std::lock_guard lock(p.mutex);
    for (std::size_t i = p.kept.size(); i-- > 0;) {
      if (p.kept[i].capacity() < n) continue;
      out = std::move(p.kept[i]);
      p.kept[i] = std::move(p.kept.back());
      p.kept.pop_back();
      break;
    }
  }
  // A kept buffer is at its full capacity (see give), so this only shortens it.
  out.resize(n);
  return out;
}

void give(std::vector<std::uint8_t>&& buffer) noexcept {
  std::vector<std::uint8_t> b = std::move(buffer);
  const std::size_t cap = b.capacity();
  if (cap < kMinSize || cap > kMaxSize) return;
  // Back to its full capacity: zero-filled only where it was never written (once per buffer).
  b.resize(cap);
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  if (p.kept.size() < kMaxKept) p.kept.push_back(std::move(b));
}

void release() noexcept {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  p.kept.clear();  // the list keeps its room, so give never allocates
}

std::size_t kept() noexcept {
  Pool& p = pool();
  std::lock_guard lock(p.mutex);
  return p.kept.size();
}

}  // namespace weftline_protocol::chunk_pool
