// The protocol logic of one authenticated session, free of input and output: it is fed received
// frames, outgoing messages and clock readings, and answers with outputs its owner carries out.
// The hub runs one per live session; the pairing link runs one in pairing mode.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "weftline_protocol/caps.hpp"
#include "weftline_protocol/frame.hpp"
#include "weftline_protocol/message.hpp"
#include "weftline_protocol/stream.hpp"

namespace weftline_core::session::machine {

using Instant = std::chrono::steady_clock::time_point;
using weftline_protocol::message::Message;
using TransferId = weftline_protocol::fields::Id16;
using AgreedLimits = weftline_protocol::caps::EffectiveLimits;

// One clock reading: wall-clock milliseconds since the Unix epoch and a monotonic instant.
struct Now {
  std::uint64_t wall_ms = 0;
  Instant mono{};
};

// Adds whole seconds; an addition that would overflow leaves the instant as it is.
Instant add_seconds(Instant t, std::int64_t seconds) noexcept;

struct Timing {
  std::chrono::seconds opening{15};
  std::chrono::seconds keepalive{10};
  std::chrono::seconds dead_peer{30};
  std::uint64_t clock_skew_ms = 300'000;
};

// The figures the engine offers unless its start options say otherwise.
struct Offer {
  std::uint64_t max_frame_payload = 1'048'576;
  bool clipboard = true;
  std::uint64_t max_clipboard_bytes = 1'048'576;
  bool transfers = true;
  bool resume = true;
  std::uint64_t max_concurrent_transfers = 4;
  std::uint64_t transfer_window = 67'108'864;
};

struct MachineConfig {
  std::uint64_t platform = 0;
  std::string name;
  std::string descriptor;
  Offer offer;
  Instant opened_at{};
  bool responder = false;
  bool pairing = false;
  Timing timing;
};

enum class State : std::uint8_t { WaitHello = 0, WaitCapabilities = 1, Established = 2, Closed = 3 };

struct EndCause {
  enum class Kind : std::uint8_t { Local = 0, PeerFatal = 1, Refused = 2, DeadPeer = 3, PeerClosed = 4, Broken = 5 };
  Kind kind = Kind::Local;
  std::uint32_t code = 0;
  static EndCause local(std::uint32_t c) { return {Kind::Local, c}; }
  static EndCause peer_fatal(std::uint32_t c) { return {Kind::PeerFatal, c}; }
  static EndCause refused(std::uint32_t c) { return {Kind::Refused, c}; }
  static EndCause dead_peer() { return {Kind::DeadPeer, 0}; }
  static EndCause peer_closed() { return {Kind::PeerClosed, 0}; }
  static EndCause broken() { return {Kind::Broken, 0}; }
  friend bool operator==(const EndCause&, const EndCause&) = default;
};
std::string to_string(const EndCause& cause);

struct SessionWarning {
  enum class Kind : std::uint8_t { ClockSkew, PossibleDowngrade };
  Kind kind = Kind::ClockSkew;
  std::uint64_t peer_ms = 0;
  std::uint64_t local_ms = 0;
  friend bool operator==(const SessionWarning&, const SessionWarning&) = default;
};
std::string to_string(const SessionWarning& warning);

// The peer's HELLO (as received) and the limits both sides agreed on.
struct SessionInfo {
  weftline_protocol::message::Hello hello;
  AgreedLimits limits;
};

struct Send {
  Message message;
  std::uint32_t stream = 0;
  std::uint8_t flag = 0;
};
struct Established {
  SessionInfo info;
};
struct Deliver {
  Message message;
  std::uint32_t stream = 0;
  std::uint8_t flag = 0;
  weftline_protocol::stream::Received note = weftline_protocol::stream::Received::Deliver;
};
struct PeerError {
  std::uint32_t code = 0;
};
struct Warning {
  SessionWarning warning;
};
struct Closed {
  EndCause cause;
  bool abandon = false;
};
using Output = std::variant<Send, Established, Deliver, PeerError, Warning, Closed>;
using Outputs = std::vector<Output>;

// Result codes of Machine::send besides a stream table refusal.
inline constexpr std::uint8_t kSent = 255;
inline constexpr std::uint8_t kNotEstablished = 6;
inline constexpr std::uint8_t kInvalidMessage = 8;
inline constexpr std::uint8_t kTooLarge = 9;

class Machine {
 public:
  // The machine and its opening messages (HELLO, then the capabilities).
  static std::pair<Machine, Outputs> create(MachineConfig config, Now now);

  Outputs poll(Now now);
  // A keep-alive out of turn (the next counter value), to hear at once whether the peer still
  // answers; nothing unless established.
  Outputs probe(Now now);
  std::optional<Instant> next_deadline() const;
  Outputs on_frame(Now now, weftline_protocol::frame::Frame frame);
  Outputs on_frame_error(const weftline_protocol::frame::FrameError& error);
  // The Send output, or a result code (the message is dropped).
  std::variant<Send, std::uint8_t> send(Now now, std::uint32_t stream, std::uint8_t flag, Message message);
  // Transfer ids whose stream is still open, ascending.
  std::vector<TransferId> open_transfers() const;

  State state() const noexcept { return state_; }
  // The owner ends the session itself (the stream closed or broke).
  void mark_closed() noexcept { state_ = State::Closed; }
  const std::optional<AgreedLimits>& limits() const noexcept { return limits_; }
  // The largest frame payload in force: the agreed one, 65,536 until agreement.
  std::uint64_t frame_limit() const noexcept;
  bool responder() const noexcept { return config_.responder; }
  // Opens the next local stream id; none once they are used up.
  std::optional<std::uint32_t> open_local_stream() { return streams_.open_local(); }
  weftline_protocol::stream::StreamTable& stream_table_for_testing() noexcept { return streams_; }
  // An instant at which an established session ends (the pairing link's close deadline).
  void set_close_deadline(std::optional<Instant> at) noexcept { close_deadline_ = at; }

 private:
  explicit Machine(MachineConfig config, Now now);
  Outputs end_local(std::uint32_t code);
  void track(std::uint32_t stream, const Message& m);
  Outputs on_established_frame(Now now, weftline_protocol::frame::Frame frame);

  MachineConfig config_;
  State state_ = State::WaitHello;
  std::optional<weftline_protocol::message::Hello> peer_hello_;
  Instant last_received_{};
  Instant last_sent_{};
  weftline_protocol::stream::StreamTable streams_;
  std::optional<AgreedLimits> limits_;
  std::uint64_t keepalive_counter_ = 0;
  std::map<TransferId, std::uint32_t> transfers_;
  std::optional<Instant> close_deadline_;
};

}  // namespace weftline_core::session::machine
