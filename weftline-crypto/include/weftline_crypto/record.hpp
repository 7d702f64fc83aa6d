// The QUIC record envelope: each Noise record travels on a stream behind its length as a
// 16-bit big-endian number; the decoder cuts the stream back into records.
#pragma once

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

  // Whole records without their length prefix, in arrival order; the caller drains the front.
  std::deque<std::vector<std::uint8_t>>& queue() noexcept { return queue_; }
  // Bytes of an unfinished envelope held so far, its length bytes included.
  std::size_t partial_size() const noexcept { return partial_.size(); }

 private:
  std::vector<std::uint8_t> partial_;
  std::deque<std::vector<std::uint8_t>> queue_;
};

}  // namespace weftline_crypto::record
