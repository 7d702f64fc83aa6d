#include "weftline_crypto/record.hpp"

#include <algorithm>

namespace weftline_crypto::record {

namespace {
constexpr std::size_t max_record = 65535;

// Moves the first `n` input bytes to the end of `to`.
void take(std::vector<std::uint8_t>& to, std::span<const std::uint8_t>& input, std::size_t n) {
  const std::size_t old = to.size();
  to.resize(old + n);
  std::copy_n(input.data(), n, to.data() + old);
  input = input.subspan(n);
}
}  // namespace

std::expected<std::vector<std::uint8_t>, CryptoError> quic_envelope(std::span<const std::uint8_t> record) {
  if (record.size() > max_record) return std::unexpected(CryptoError::TooLarge);
  std::vector<std::uint8_t> out;
  out.reserve(record.size() + 2);
  out.push_back(static_cast<std::uint8_t>(record.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(record.size()));
  out.insert(out.end(), record.begin(), record.end());
  return out;
}

void QuicRecordDecoder::push(std::span<const std::uint8_t> input) {
  while (!input.empty()) {
    // Whole envelopes go straight from the input to the queue.
    if (partial_.empty() && input.size() >= 2) {
      const std::size_t len = static_cast<std::size_t>(input[0]) << 8 | input[1];
      if (input.size() >= 2 + len) {
        queue_.emplace_back(input.begin() + 2, input.begin() + 2 + static_cast<std::ptrdiff_t>(len));
        input = input.subspan(2 + len);
        continue;
      }
    }
    if (partial_.size() < 2) {
      take(partial_, input, std::min(2 - partial_.size(), input.size()));
      if (partial_.size() < 2) break;
    }
    const std::size_t len = static_cast<std::size_t>(partial_[0]) << 8 | partial_[1];
    take(partial_, input, std::min(2 + len - partial_.size(), input.size()));
    if (partial_.size() == 2 + len) {
      queue_.emplace_back(partial_.begin() + 2, partial_.end());
      partial_.clear();
    }
  }
}

}  // namespace weftline_crypto::record
