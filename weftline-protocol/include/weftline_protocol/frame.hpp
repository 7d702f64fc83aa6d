// Engine frames: a 10-byte header (type, flags, stream id, payload length, big-endian) and one
// CBOR payload holding a session message; and the decoder that cuts a byte stream into frames.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "weftline_protocol/error.hpp"
#include "weftline_protocol/message.hpp"

namespace weftline_protocol::frame {

using error::DecodeError;
using message::Message;

inline constexpr std::size_t kHeaderLen = 10;
// The limits every frame payload is decoded with.
inline constexpr std::uint64_t kPayloadMaxDepth = 4;
inline constexpr std::uint64_t kPayloadMaxEntries = 64;
inline constexpr std::uint8_t kEndOfStreamFlag = 1;

// Frames of these types hold secrets (a clipboard text, the pairing proof and secrets, a
// secrets update): whoever holds their encoded bytes wipes them once they are sealed.
bool carries_secrets(std::uint8_t type) noexcept;

// Every DecodeError plus the two failures of the header.
class FrameError {
 public:
  enum class Kind : std::uint8_t { Decode, InvalidFlags, PayloadTooLarge };

  FrameError(DecodeError e) noexcept : kind_(Kind::Decode), decode_(e) {}  // NOLINT: implicit widening
  static FrameError invalid_flags() noexcept { return FrameError(Kind::InvalidFlags, 0, 0); }
  static FrameError payload_too_large(std::uint64_t length, std::uint64_t max) noexcept {
    return FrameError(Kind::PayloadTooLarge, length, max);
  }

  Kind kind() const noexcept { return kind_; }
  // The decode error of a Decode kind.
  const DecodeError* decode_error() const noexcept { return kind_ == Kind::Decode ? &decode_ : nullptr; }
  std::uint64_t length() const noexcept { return length_; }
  std::uint64_t max() const noexcept { return max_; }
  std::string message() const;

  friend bool operator==(const FrameError& a, const FrameError& b) noexcept {
    if (a.kind_ != b.kind_) return false;
    if (a.kind_ == Kind::Decode) return a.decode_ == b.decode_;
    return a.length_ == b.length_ && a.max_ == b.max_;
  }

 private:
  FrameError(Kind kind, std::uint64_t length, std::uint64_t max) noexcept
      : kind_(kind), decode_(DecodeError::not_a_map()), length_(length), max_(max) {}
  Kind kind_;
  DecodeError decode_;
  std::uint64_t length_ = 0;
  std::uint64_t max_ = 0;
};

struct FrameHeader {
  std::uint8_t type = 0;
  std::uint8_t flags = 0;
  std::uint32_t stream_id = 0;
  std::uint32_t payload_len = 0;

  // Checks, in order: flags (InvalidFlags), length (PayloadTooLarge), type (UnknownMessageType).
  static std::expected<FrameHeader, FrameError> parse(std::span<const std::uint8_t, kHeaderLen> bytes,
                                                      std::uint64_t max_payload) noexcept;
};

struct Frame {
  Message message;
  std::uint32_t stream_id = 0;
  bool end_of_stream = false;

  struct Decoded;
  // None while more bytes are needed; otherwise the frame and the bytes it used, or the error.
  static std::expected<std::optional<Decoded>, FrameError> try_decode(std::span<const std::uint8_t> bytes,
                                                                      std::uint64_t max_payload);
  // Validates, then encodes into one buffer of exactly the frame's size. The bytes of a frame
  // whose type carries secrets are the caller's to wipe once they are sealed.
  std::expected<std::vector<std::uint8_t>, FrameError> encode() const;

  // A frame as two buffers to be sent one after the other: for a data frame (type 34) the
  // header with the chunk's head, then the chunk itself, moved out of the message rather than
  // copied; for any other frame the whole frame, then nothing.
  struct Parts {
    std::vector<std::uint8_t> head;
    std::vector<std::uint8_t> body;
    std::size_t size() const noexcept { return head.size() + body.size(); }
  };
  std::expected<Parts, FrameError> encode_parts() &&;
};

struct Frame::Decoded {
  Frame frame;
  std::size_t used = 0;
};

// Cuts a byte stream into frames. Consumed frames advance a read offset; the buffer is compacted
// only when at least half of it has been consumed, so a stream of small frames costs linear time.
// A data frame (type 34) whose header and chunk head have arrived is received straight into the
// chunk's own buffer, so its bytes are copied once on their way to the caller. The buffer held
// decrypted bytes: it is wiped when it is replaced or released.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::uint64_t max_payload) noexcept : max_payload_(max_payload) {}
  ~FrameDecoder();
  FrameDecoder(FrameDecoder&&) noexcept = default;
  FrameDecoder& operator=(FrameDecoder&& other) noexcept;
  FrameDecoder(const FrameDecoder&) = delete;
  FrameDecoder& operator=(const FrameDecoder&) = delete;

  // The owner may change the maximum between calls; each call uses the value current then.
  void set_max_payload(std::uint64_t max_payload) noexcept { max_payload_ = max_payload; }
  std::uint64_t max_payload() const noexcept { return max_payload_; }

  // Appends received bytes; never fails (an invalid header is reported by next_frame).
  void push(std::span<const std::uint8_t> bytes);
  // The same for bytes in a buffer of their own, which this takes over: when the data frame
  // at the front has had its head and nothing of its chunk yet, and the buffer fits the chunk
  // without growing, the buffer becomes the chunk (no copy); otherwise its bytes are copied as
  // push copies them and it is wiped.
  void push_owned(std::vector<std::uint8_t>&& bytes);
  // The next frame, none when more bytes are needed, or the error of the frame at the front;
  // after an error the buffer is unchanged, so the same error comes back.
  std::expected<std::optional<Frame>, FrameError> next_frame();

  // Bytes received and not yet returned as frames.
  std::size_t buffered() const noexcept;

 private:
  // A data frame received straight into its chunk.
  struct DataSlot {
    FrameHeader header;
    std::uint64_t offset = 0;
    std::vector<std::uint8_t> data;
    std::size_t want = 0;  // the chunk's length
    std::size_t at = 0;    // where the frame sits among the buffered bytes
  };

  void append(std::span<const std::uint8_t> bytes);
  void make_room(std::size_t extra);
  // Starts the chunk of the data frame at scan_ if its head is buffered whole.
  void start_buffered_slot();
  bool start_slot(const FrameHeader& header, std::span<const std::uint8_t>& in);
  // The length of the whole frames at the front of `in`.
  std::size_t complete_frames(std::span<const std::uint8_t> in) const noexcept;

  std::vector<std::uint8_t> buf_;
  std::size_t start_ = 0;       // first byte not yet returned (a frame boundary)
  std::size_t scan_ = 0;        // first byte of the first frame not yet complete in buf_
  bool scan_reserved_ = false;  // the frame at scan_ has had its room reserved
  bool scan_generic_ = false;   // the data frame at scan_ does not take the direct path
  std::optional<DataSlot> slot_;
  std::uint64_t max_payload_;
};

// Follows a stream of frames far enough to tell where the chunks of data frames lie, so that
// a reader can gather each chunk into a buffer of its own, reserved once, and hand it to
// FrameDecoder::push_owned whole. It judges nothing: a header it cannot follow (or a chunk
// over `max_chunk`) makes it see no more chunks, and the decoder reports what is wrong.
class ChunkCutter {
 public:
  explicit ChunkCutter(std::size_t max_chunk) noexcept : max_chunk_(max_chunk) {}

  // Bytes of the current chunk still to come; 0 between chunks.
  std::size_t chunk_left() const noexcept { return chunk_left_; }
  // The whole length of the current chunk.
  std::size_t chunk_len() const noexcept { return chunk_len_; }
  // Follows bytes between chunks; gives how many it took: all of them, or those before the
  // first byte of a chunk (chunk_left() is then that chunk's length).
  std::size_t feed(std::span<const std::uint8_t> bytes) noexcept;
  // Accounts for `n` bytes of the current chunk, at most chunk_left().
  void take_chunk(std::size_t n) noexcept { chunk_left_ -= std::min(n, chunk_left_); }

 private:
  std::size_t max_chunk_;
  std::array<std::uint8_t, kHeaderLen + 21> head_{};  // a frame's header and its data head
  std::size_t head_len_ = 0;
  std::uint64_t skip_ = 0;  // payload bytes of a frame that is not followed further
  std::size_t chunk_left_ = 0;
  std::size_t chunk_len_ = 0;
  bool lost_ = false;
};

}  // namespace weftline_protocol::frame
