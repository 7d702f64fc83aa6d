#include "weftline_protocol/secret.hpp"

#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <cstring>

namespace weftline_protocol::secret {

void wipe_memory(void* p, std::size_t n) noexcept {
  if (p == nullptr || n == 0) return;
  // explicit_bzero is a call the compiler must keep.
  ::explicit_bzero(p, n);
}

void wipe(std::vector<std::uint8_t>& buffer) noexcept {
  wipe_memory(buffer.data(), buffer.size());
  std::size_t cap = buffer.capacity();
  std::uint8_t* base = buffer.data();
  buffer.clear();
  wipe_memory(base, cap);
}

void wipe(std::string& text) noexcept {
  wipe_memory(text.data(), text.size());
  std::size_t cap = text.capacity();
  char* base = text.data();
  text.clear();
  // capacity() excludes the terminator slot, which holds a zero already after clear().
  wipe_memory(base, cap);
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
  if (a.size() != b.size()) return false;
  volatile std::uint8_t diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff = static_cast<std::uint8_t>(diff | (a[i] ^ b[i]));
  }
  std::uint8_t d = diff;
  asm volatile("" : "+r"(d));
  return d == 0;
}

namespace {
std::atomic<EntropySource> entropy_override{nullptr};
}

void set_entropy_source_for_testing(EntropySource source) noexcept { entropy_override.store(source); }

std::expected<void, RandomError> fill_random(std::span<std::uint8_t> out) noexcept {
  if (auto source = entropy_override.load()) {
    if (!source(out)) return std::unexpected(RandomError{});
    return {};
  }
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t n = std::min<std::size_t>(256, out.size() - done);
    if (::getentropy(out.data() + done, n) != 0) return std::unexpected(RandomError{});
    done += n;
  }
  return {};
}

void SecretBytes::grow_to(std::size_t capacity) {
  std::vector<std::uint8_t> bigger;
  bigger.reserve(capacity);
  bigger.assign(bytes_.begin(), bytes_.end());
  wipe(bytes_);
  bytes_ = std::move(bigger);
}

void SecretBytes::append(std::span<const std::uint8_t> more) {
  std::size_t need = bytes_.size() + more.size();
  if (need > bytes_.capacity()) grow_to(std::max(need, bytes_.capacity() * 2));
  bytes_.insert(bytes_.end(), more.begin(), more.end());
}

void SecretBytes::resize(std::size_t n) {
  if (n > bytes_.capacity()) grow_to(n);
  if (n < bytes_.size()) {
    truncate(n);
  } else {
    bytes_.resize(n, 0);
  }
}

void SecretBytes::truncate(std::size_t n) noexcept {
  if (n >= bytes_.size()) return;
  wipe_memory(bytes_.data() + n, bytes_.size() - n);
  bytes_.resize(n);
}

void SecretString::truncate(std::size_t n) noexcept {
  if (n >= text_.size()) return;
  wipe_memory(text_.data() + n, text_.size() - n);
  text_.resize(n);
}

bool SecretString::operator==(const SecretString& other) const noexcept {
  return constant_time_equal({reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()},
                             {reinterpret_cast<const std::uint8_t*>(other.text_.data()), other.text_.size()});
}

}  // namespace weftline_protocol::secret
