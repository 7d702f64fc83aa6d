#include "weftline_crypto/record.hpp"

#include <algorithm>

namespace weftline_crypto::record {

namespace {
constexpr std::size_t max_record = 65535;
}  // namespace

void QuicRecordDecoder::take(std::span<const std::uint8_t>& input, std::size_t n) {
  partial_.insert(partial_.end(), input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
  input = input.subspan(n);
}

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
  (void)each_record(input, [this](std::span<const std::uint8_t> record) {
    queue_.emplace_back(record.begin(), record.end());
    return true;
  });
}

}  // namespace weftline_crypto::record
