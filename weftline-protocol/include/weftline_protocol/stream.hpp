// Which messages belong to the connection (stream 0) and which to a numbered transfer stream,
// who may open a stream, and which message closes it. Each session owns one table.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <set>
#include <string_view>

#include "weftline_protocol/message.hpp"

namespace weftline_protocol::stream {

enum class StreamError : std::uint8_t {
  WrongStreamClass,  // a connection kind on a stream, or a stream kind on stream 0
  BadEndFlag,        // the end-of-stream flag set where forbidden or missing where required
  BadStreamId,       // wrong parity, not above the highest, or never opened
  StreamNotOpened,   // sending on an id above the highest of its side
  StreamClosed,      // sending on a stream that has been closed
};
std::string_view message(StreamError e) noexcept;

enum class Received : std::uint8_t {
  Deliver,
  Opened,  // a TransferOpen opened a stream
  Stale,   // a late message for a stream already closed; not an error
};

enum class KindClass : std::uint8_t { Connection, Stream, Either };
KindClass class_of(std::uint8_t frame_type) noexcept;

class StreamTable {
 public:
  // Ids the peer opens have this parity (id % 2 == peer_parity); local ids the other one.
  explicit StreamTable(std::uint8_t peer_parity) noexcept : peer_parity_(peer_parity & 1) {}

  std::expected<Received, StreamError> on_receive(std::uint32_t stream_id, bool end_of_stream,
                                                  const message::Message& m);
  std::expected<void, StreamError> on_send(std::uint32_t stream_id, bool end_of_stream, const message::Message& m);

  // Opens the next local stream (before its TransferOpen is sent): the peer parity + 1 first,
  // then the highest local id + 2; none once the ids are used up.
  std::optional<std::uint32_t> open_local();

  bool is_open(std::uint32_t id) const { return open_.contains(id); }
  // Ends a stream without a message on it (its transfer was cancelled on stream 0).
  void close(std::uint32_t id) { open_.erase(id); }
  void set_highest_local_for_testing(std::uint32_t id) noexcept { highest_local_ = id; }
  std::uint32_t highest_peer_opened() const noexcept { return highest_peer_; }
  std::uint32_t highest_local_opened() const noexcept { return highest_local_; }

 private:
  enum class Flag : std::uint8_t { Forbidden, RequiredCloses };
  // The flag rule of a message on an open stream; `sender_opened` tells whether the sending side
  // opened the stream.
  static Flag flag_rule(const message::Message& m, bool sender_opened) noexcept;
  bool peer_opened(std::uint32_t id) const noexcept { return (id + peer_parity_) % 2 == 0; }
  std::uint32_t highest_of_side(std::uint32_t id) const noexcept {
    return peer_opened(id) ? highest_peer_ : highest_local_;
  }

  std::set<std::uint32_t> open_;
  std::uint32_t highest_peer_ = 0;
  std::uint32_t highest_local_ = 0;
  std::uint8_t peer_parity_;
};

}  // namespace weftline_protocol::stream
