// The pairing link: one byte stream, the Noise transport of the pairing handshake and a session
// machine in pairing mode. It carries the machine's outputs to the stream and the stream's
// records to the machine, and hands the exchange one step at a time. It never reports an error
// of its own: a failed write, a record that does not open or a failed read marks it broken, and
// the next step says so.
//
// A link belongs to the task that opened it and must be used and dropped on that task. A reader
// task beside it (on the same strand) reads the stream; writes run in tasks of their own so that
// each can be given up after its time limit. Nothing on the stream is ended by aborting a task:
// the link releases the stream instead, which ends a read or write in flight.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "weftline_async/channel.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/notify.hpp"
#include "weftline_core/session/hub.hpp"
#include "weftline_core/session/machine.hpp"
#include "weftline_crypto/noise.hpp"
#include "weftline_crypto/record.hpp"
#include "weftline_protocol/frame.hpp"
#include "weftline_transport/byte_stream.hpp"

namespace weftline_core::pairing {

using weftline_transport::ByteStream;
using Instant = weftline_async::Clock::time_point;
using session::machine::EndCause;
using session::machine::MachineConfig;
using weftline_protocol::message::Message;

struct LinkLimits {
  std::chrono::milliseconds write_limit{30'000};  // one frame, or the shutdown of the sending side
  std::chrono::milliseconds drain{2'000};
  std::size_t read_buffer = 131'072;
};

// Where the link reads its time: the monotonic clock it waits on and the wall clock.
struct LinkClocks {
  std::shared_ptr<weftline_async::Clock> clock;
  session::hub::WallClock wall = [] { return std::chrono::system_clock::now(); };
  session::machine::Now tick() const { return session::hub::tick(*clock, wall); }
};

struct Step {
  enum class Kind : std::uint8_t { Established, Message, Ended, Eof, Broken, TimedOut };
  Kind kind = Kind::Broken;
  std::optional<Message> message;  // Message
  std::uint32_t stream = 0;
  std::uint8_t flag = 0;
  EndCause cause;  // Ended
};

class Link {
 public:
  // Creates the machine (its opening limit counts from config.opened_at) and sends its opening
  // messages. Must be awaited on the task that will own the link.
  static boost::asio::awaitable<Link> open(ByteStream stream, weftline_crypto::noise::Transport transport,
                                           MachineConfig config, LinkClocks clocks, LinkLimits limits = {});
  // Sends only a close message carrying `code`, then closes.
  static boost::asio::awaitable<void> refuse(ByteStream stream, weftline_crypto::noise::Transport transport,
                                             MachineConfig config, std::uint32_t code, LinkClocks clocks,
                                             LinkLimits limits = {});

  Link(Link&&) noexcept;
  Link& operator=(Link&&) = delete;
  ~Link();

  // 255 once the frame was handed to the stream (also when the write then failed, or the link
  // was already broken); otherwise the machine's refusal code, and nothing is written.
  boost::asio::awaitable<std::uint8_t> send(Message message);
  // The next step; none when `stop` was notified first (then nothing was read or queued).
  boost::asio::awaitable<std::optional<Step>> next_event(std::optional<Instant> deadline,
                                                         weftline_async::Notify* stop = nullptr);
  // Sends a close message with `code` (unless the session is already closing), then closes.
  boost::asio::awaitable<void> abort(std::uint32_t code);
  // Finishes the sending side (within the write limit) and drains the peer for the drain limit.
  boost::asio::awaitable<void> close();

  bool broken() const noexcept;
  session::machine::State state() const noexcept;

  struct Impl;

 private:
  explicit Link(std::unique_ptr<Impl> impl) noexcept;
  std::unique_ptr<Impl> impl_;
};

// The close message of a pairing link: frame type 3 {1: code, 2: true}.
Message close_message(std::uint32_t code);

}  // namespace weftline_core::pairing
