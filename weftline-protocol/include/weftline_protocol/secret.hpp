// Self-wiping holders of secrets, the wiping rule every buffer that held a secret follows,
// and the entropy source that fresh random values come from.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace weftline_protocol::secret {

// Overwrites `n` bytes with zeros in a way the compiler may not remove.
void wipe_memory(void* p, std::size_t n) noexcept;

// The wiping rule for growable buffers: zero up to the length, set the length to 0, then zero
// the whole capacity (spare capacity may hold older, longer contents). The storage stays
// allocated; its release is the owner's normal destruction.
void wipe(std::vector<std::uint8_t>& buffer) noexcept;
void wipe(std::string& text) noexcept;

// Constant-time equality of two byte ranges of the same length; different lengths are unequal
// at once (lengths are not secret).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// The entropy source failed. Carries no detail; each caller maps it to its own error.
struct RandomError {
  friend bool operator==(RandomError, RandomError) = default;
};

// Fills `out` from the operating system's entropy source (getentropy, in pieces of at most
// 256 bytes).
std::expected<void, RandomError> fill_random(std::span<std::uint8_t> out) noexcept;

// Tests replace the entropy source through this seam; nullptr restores the system's.
using EntropySource = bool (*)(std::span<std::uint8_t> out);
void set_entropy_source_for_testing(EntropySource source) noexcept;

// Exactly N secret bytes held inline.
template <std::size_t N>
class Secret {
 public:
  Secret() noexcept { bytes_.fill(0); }
  explicit Secret(std::span<const std::uint8_t, N> bytes) noexcept { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }
  explicit Secret(const std::array<std::uint8_t, N>& bytes) noexcept : Secret(std::span<const std::uint8_t, N>(bytes)) {}
  ~Secret() { wipe_memory(bytes_.data(), N); }

  Secret(Secret&& other) noexcept : bytes_(other.bytes_) { wipe_memory(other.bytes_.data(), N); }
  Secret& operator=(Secret&& other) noexcept {
    if (this != &other) {
      bytes_ = other.bytes_;
      wipe_memory(other.bytes_.data(), N);
    }
    return *this;
  }
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;

  // An explicit deep copy; the copy wipes itself too.
  Secret clone() const noexcept { return Secret(std::span<const std::uint8_t, N>(bytes_)); }

  static std::expected<Secret, RandomError> random() noexcept {
    std::array<std::uint8_t, N> tmp;
    auto r = fill_random(tmp);
    if (!r) {
      wipe_memory(tmp.data(), N);
      return std::unexpected(r.error());
    }
    Secret s(tmp);
    wipe_memory(tmp.data(), N);
    return s;
  }

  std::span<const std::uint8_t, N> bytes() const noexcept { return bytes_; }
  std::span<std::uint8_t, N> mutable_bytes() noexcept { return bytes_; }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }
  static constexpr std::size_t size() noexcept { return N; }

  bool operator==(const Secret& other) const noexcept { return constant_time_equal(bytes_, other.bytes_); }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// A secret byte string of any length (a relay token, a decrypted buffer).
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
  // Takes over a buffer; the caller's vector is left empty.
  explicit SecretBytes(std::vector<std::uint8_t>&& bytes) noexcept : bytes_(std::move(bytes)) {}
  ~SecretBytes() { wipe(bytes_); }

  SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe(bytes_);
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;

  SecretBytes clone() const { return SecretBytes(std::span<const std::uint8_t>(bytes_)); }
  // Hands the buffer over as it is; wiping it becomes the caller's duty. This is left empty.
  std::vector<std::uint8_t> release() && noexcept { return std::exchange(bytes_, {}); }

  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }
  std::size_t capacity() const noexcept { return bytes_.capacity(); }
  bool empty() const noexcept { return bytes_.empty(); }
  const std::uint8_t* data() const noexcept { return bytes_.data(); }

  // Growth moves the contents to new storage; the old storage is wiped before it is freed.
  void append(std::span<const std::uint8_t> more);
  void resize(std::size_t n);
  std::uint8_t* mutable_data() noexcept { return bytes_.data(); }
  // Shortens to `n` bytes, wiping the bytes cut off.
  void truncate(std::size_t n) noexcept;

  bool eq(const SecretBytes& other) const noexcept { return constant_time_equal(bytes_, other.bytes_); }
  bool operator==(const SecretBytes& other) const noexcept { return eq(other); }

 private:
  void grow_to(std::size_t capacity);
  std::vector<std::uint8_t> bytes_;
};

// A secret UTF-8 text.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : text_(text) {}
  // Takes over a text; a short text lives inside the std::string itself, so the source is
  // wiped after the move.
  explicit SecretString(std::string&& text) noexcept : text_(std::move(text)) { wipe(text); }
  ~SecretString() { drop(); }

  SecretString(SecretString&& other) noexcept : text_(std::move(other.text_)) { wipe(other.text_); }
  SecretString& operator=(SecretString&& other) noexcept {
    if (this != &other) {
      wipe(text_);
      text_ = std::move(other.text_);
      wipe(other.text_);
    }
    return *this;
  }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;

  SecretString clone() const { return SecretString(std::string_view(text_)); }

  std::string_view view() const noexcept { return text_; }
  std::size_t size() const noexcept { return text_.size(); }
  std::size_t capacity() const noexcept { return text_.capacity(); }
  bool empty() const noexcept { return text_.empty(); }
  const char* data() const noexcept { return text_.data(); }
  // Shortens the text, wiping the bytes cut off.
  void truncate(std::size_t n) noexcept;

  // Wipes the text, its whole capacity included; the destructor calls it.
  void drop() noexcept { wipe(text_); }

  bool operator==(const SecretString& other) const noexcept;

 private:
  std::string text_;
};

}  // namespace weftline_protocol::secret
