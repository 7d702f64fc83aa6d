// The QUIC record envelope: each Noise record travels on a stream behind its length as a
// 16-bit big-endian number; the decoder cuts the stream back into records.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <span>
#include <vector>

#include "weftline_crypto/error.hpp"

namespace weftline_crypto::record {

// The 2-byte length then the record; TooLarge for a record of 65536 bytes or more.
std::expected<std::vector<std::uint8_t>, CryptoError> quic_envelope(std::span<const std::uint8_t> record);

class QuicRecordDecoder {
 public:
  // Queues every record the bytes complete; keeps an unfinished envelope for the next call.
  // There is no error: a record the transport will refuse is the caller's to judge.
  void push(std::span<const std::uint8_t> input);
  // Hands every record the bytes complete to `on_record`, in order, as a view valid for the
  // call: an envelope whole inside `input` is handed in place, never copied, and only one split
  // across calls is gathered here. Stops at the first record `on_record` refuses (false), gives
  // false and drops the rest of the input; the records queued by push are left alone.
  template <class OnRecord>
  bool each_record(std::span<const std::uint8_t> input, OnRecord&& on_record);

  // Whole records without their length prefix, in arrival order; the caller drains the front.
  std::deque<std::vector<std::uint8_t>>& queue() noexcept { return queue_; }
  // Bytes of an unfinished envelope held so far, its length bytes included.
  std::size_t partial_size() const noexcept { return partial_.size(); }

 private:
  // Moves the first `n` input bytes to the unfinished envelope.
  void take(std::span<const std::uint8_t>& input, std::size_t n);

  std::vector<std::uint8_t> partial_;
  std::deque<std::vector<std::uint8_t>> queue_;
};

template <class OnRecord>
bool QuicRecordDecoder::each_record(std::span<const std::uint8_t> input, OnRecord&& on_record) {
  while (!input.empty()) {
    if (partial_.empty() && input.size() >= 2) {
      const std::size_t len = static_cast<std::size_t>(input[0]) << 8 | input[1];
      if (input.size() >= 2 + len) {
        if (!on_record(input.subspan(2, len))) return false;
        input = input.subspan(2 + len);
        continue;
      }
    }
    if (partial_.size() < 2) {
      take(input, std::min(2 - partial_.size(), input.size()));
      if (partial_.size() < 2) break;
    }
    const std::size_t len = static_cast<std::size_t>(partial_[0]) << 8 | partial_[1];
    take(input, std::min(2 + len - partial_.size(), input.size()));
    if (partial_.size() == 2 + len) {
      const bool taken = on_record(std::span<const std::uint8_t>(partial_).subspan(2));
      partial_.clear();
      if (!taken) return false;
    }
  }
  return true;
}

}  // namespace weftline_crypto::record
