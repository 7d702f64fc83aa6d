// The session channel: the Noise IK handshake on a fresh byte stream (its purpose byte and the
// length-prefixed handshake messages), the Channel record a finished handshake yields, and the
// channel pump that moves an established session's sealed records between its stream and the
// hub.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "weftline_async/channel.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_core/session/sendq.hpp"
#include "weftline_crypto/error.hpp"
#include "weftline_crypto/identity.hpp"
#include "weftline_crypto/noise.hpp"
#include "weftline_crypto/record.hpp"
#include "weftline_protocol/frame.hpp"
#include "weftline_protocol/secret.hpp"
#include "weftline_transport/byte_stream.hpp"

namespace weftline_core::session::channel {

using weftline_transport::ByteStream;
using weftline_transport::IoError;
using Key = std::array<std::uint8_t, 32>;

inline constexpr std::uint8_t kPurposePairing = 1;
inline constexpr std::uint8_t kPurposeSession = 2;
inline constexpr std::size_t kMaxFrame = 65'535;

// Called once when the session is established (an accepted QUIC connection raises its receive
// window); dropped uncalled when the channel gets no session.
using Guard = std::function<void()>;

struct Channel {
  Key remote_static{};
  Guard guard;  // empty: none
  weftline_crypto::noise::Transport transport;
  std::uint8_t pattern = weftline_crypto::noise::pattern_ik;
  std::uint8_t initiator = 0;
  bool relayed = false;
};

struct ChannelError {
  enum class Kind : std::uint8_t { UnexpectedPurpose, Crypto, Io };
  Kind kind = Kind::Io;
  std::uint8_t purpose = 0;
  weftline_crypto::CryptoError crypto = weftline_crypto::CryptoError::NoiseFailure;
  IoError io;
  static ChannelError unexpected_purpose(std::uint8_t b) { return {Kind::UnexpectedPurpose, b, {}, {}}; }
  static ChannelError of(weftline_crypto::CryptoError e) { return {Kind::Crypto, 0, e, {}}; }
  static ChannelError of(IoError e) { return {Kind::Io, 0, {}, std::move(e)}; }
  std::string display() const;
};

// One length-prefixed handshake message; "early eof" when the stream ends inside it.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, IoError>> read_frame(ByteStream& stream);
// Writes the length and the bytes as one buffer, then flushes; above 65,535 bytes nothing is
// written (crypto error TooLarge).
boost::asio::awaitable<std::expected<void, ChannelError>> write_frame(ByteStream& stream,
                                                                      std::span<const std::uint8_t> bytes);
boost::asio::awaitable<std::expected<Channel, ChannelError>> initiate(
    ByteStream& stream, const weftline_crypto::identity::StaticKeypair& own, const Key& expected_remote);
boost::asio::awaitable<std::expected<Channel, ChannelError>> respond(
    ByteStream& stream, const weftline_crypto::identity::StaticKeypair& own);
std::expected<Channel, weftline_crypto::CryptoError> finish(weftline_crypto::noise::Handshake handshake,
                                                            std::uint8_t initiator);

// ---- the pump ----

struct PumpCmd {
  enum class Kind : std::uint8_t { Control, Data, Close, Abandon };
  Kind kind = Kind::Close;
  std::vector<std::uint8_t> bytes;
  std::uint32_t stream = 0;
  bool ends_stream = false;
  std::optional<sendq::Reply> reply;
  std::vector<std::uint8_t> body;  // a data frame's chunk, sent right after `bytes`
  static PumpCmd control(std::vector<std::uint8_t> b, std::uint32_t s, bool end) {
    return {Kind::Control, std::move(b), s, end, std::nullopt, {}};
  }
  static PumpCmd data(std::optional<sendq::Reply> r, std::vector<std::uint8_t> b, std::uint32_t s,
                      std::vector<std::uint8_t> body = {}) {
    return {Kind::Data, std::move(b), s, false, std::move(r), std::move(body)};
  }
  static PumpCmd close() { return {Kind::Close, {}, 0, false, std::nullopt, {}}; }
  static PumpCmd abandon() { return {Kind::Abandon, {}, 0, false, std::nullopt, {}}; }
};

struct PumpEvent {
  enum class Kind : std::uint8_t { Data, PeerClosed, Broken, Finished };
  Kind kind = Kind::Finished;
  std::uint64_t session = 0;
  // Plaintext in stream order, each piece wiped when it goes: the bytes between data chunks,
  // and each chunk whole in a buffer of its own (for FrameDecoder::push_owned).
  std::vector<weftline_protocol::secret::SecretBytes> data;
};

struct PumpLimits {
  sendq::Limits queue;
  std::chrono::milliseconds close_grace{2'000};
  // One read takes up to this much from the stream: each read is a hop to the transport's
  // strand and back, so a bulk receiver reads in large pieces.
  std::size_t read_buffer = 1'048'576;
  // A data chunk up to this size is gathered whole before it goes to the hub; a larger one
  // goes piece by piece and is copied into the frame decoder's buffer.
  std::size_t max_gathered_chunk = 1'048'576;
};

// Opens a stream's records as they are read, into pieces of plaintext in stream order: the
// bytes between data chunks, and each data frame's chunk in a buffer of its own (from the
// chunk pool, sized once), into which the records wholly inside the chunk are opened straight
// (so the frame decoder takes it without a copy). A chunk still arriving is held until its last byte; what this
// holds is wiped when it goes.
class RecordOpener {
 public:
  explicit RecordOpener(std::size_t max_gathered_chunk) noexcept : cutter_(max_gathered_chunk) {}
  ~RecordOpener();
  RecordOpener(RecordOpener&&) noexcept = default;
  RecordOpener& operator=(RecordOpener&&) = delete;
  RecordOpener(const RecordOpener&) = delete;
  RecordOpener& operator=(const RecordOpener&) = delete;

  struct Opened {
    std::vector<weftline_protocol::secret::SecretBytes> pieces;  // complete so far, in order
    bool ok = true;                                               // every record opened
  };
  // Opens every whole record the bytes complete, in order; stops at the first that fails.
  Opened open(weftline_crypto::noise::Transport& transport, std::span<const std::uint8_t> bytes);

 private:
  // Follows the plaintext from between_[at] on, moving chunk bytes to chunk_.
  void place(std::size_t at, std::vector<weftline_protocol::secret::SecretBytes>& out);
  // Takes the buffer of the chunk that begins, at its full length (from the chunk pool).
  void start_chunk();
  // Hands on the bytes before the chunk, then the chunk.
  void finish_chunk(std::vector<weftline_protocol::secret::SecretBytes>& out);
  void flush_between(std::vector<weftline_protocol::secret::SecretBytes>& out);

  weftline_crypto::record::QuicRecordDecoder decoder_;
  weftline_protocol::frame::ChunkCutter cutter_;
  std::vector<std::uint8_t> chunk_;    // the chunk being gathered, at its full length
  std::size_t filled_ = 0;             // of which this much has arrived
  std::vector<std::uint8_t> between_;  // bytes after the last piece handed on, outside a chunk
};

// Starts a pump for one session's stream on a strand of its own over `executor`; gives the
// sender of its commands. Events go to `events`, each carrying
// `session`.
weftline_async::Sender<PumpCmd> start_pump(const boost::asio::any_io_executor& executor, ByteStream stream,
                                           weftline_crypto::noise::Transport transport, std::uint64_t session,
                                           weftline_async::Sender<PumpEvent> events,
                                           std::shared_ptr<weftline_async::Clock> clock, PumpLimits limits = {});

}  // namespace weftline_core::session::channel
