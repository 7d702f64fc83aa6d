// The relay listener: one long-lived control connection to one relay that keeps this device
// reachable there. It registers the rendezvous values it is given, reconnects with back-off,
// publishes its state as three watched values, queues every announced dialer (at most 32)
// and sends the engine's refusals.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "weftline_async/channel.hpp"
#include "weftline_async/task.hpp"
#include "weftline_async/watch.hpp"
#include "weftline_protocol/relay.hpp"
#include "weftline_protocol/secret.hpp"
#include "weftline_relay_client/connect.hpp"
#include "weftline_relay_client/error.hpp"

namespace weftline_relay_client::listener {

using error::RelayClientError;
using error::RelayFailure;
using weftline_protocol::relay::RefuseReason;
using ConnectionId = weftline_protocol::relay::Id16;
using RendezvousValue = weftline_protocol::secret::Secret<32>;
// The values to register; replaced whole by the relay manager.
using RendezvousList = std::shared_ptr<const std::vector<RendezvousValue>>;

enum class ControlStatus : std::uint8_t { Connecting = 0, Connected = 1, Disconnected = 2 };

struct Limits {
  static constexpr std::chrono::milliseconds kBackoffUnit{500};  // half of 2^n seconds
  static constexpr std::chrono::seconds kBackoffCap{30};
  static constexpr std::uint32_t kBackoffMaxExponent = 16;
  static constexpr std::uint32_t kJitterRange = 1001;           // 0 to 1000 per mille
  static constexpr std::uint16_t kJitterOnEntropyFailure = 500;
  static constexpr std::chrono::seconds kPingInterval{30};
  static constexpr std::chrono::seconds kPingSend{10};
  static constexpr std::chrono::seconds kIdle{70};
  static constexpr std::chrono::seconds kRegistrationWindow{60};
  static constexpr std::size_t kRegistrationsPerWindow = 9;
  static constexpr std::size_t kIncomingQueue = 32;
  static constexpr std::chrono::seconds kAcceptAnswer{15};
};

// The delay before the next attempt: back-off counter `n`, jitter `j` (0 to 1000).
std::chrono::nanoseconds backoff_delay(std::uint32_t n, std::uint16_t j);

// A refusal for the listener task to send.
struct Cmd {
  ConnectionId connection{};
  RefuseReason reason = RefuseReason::Busy;
};

class Listener;

// A dialer announced by the relay.
struct Incoming {
  std::string protocol;   // the subprotocol the dialer asked for
  ConnectionId connection{};
  RendezvousValue rendezvous;

  // Opens a data connection with exactly `protocol` offered, accepts this connection on it
  // and waits 15 s for the relay to join it; gives the socket, joined. The `Incoming` must
  // outlive the call; the listener only until the call has started (it may be dropped
  // meanwhile: the acceptance completes).
  boost::asio::awaitable<std::expected<weftline_transport::ws::RelaySocket, RelayClientError>> accept(
      const Listener& listener) const;
};

// What the task needs to connect; immutable and shared with acceptances.
struct Shared {
  connect::RelayTarget target;
  connect::RelayClient client;
};

class Listener {
 public:
  // Starts the listener task on `executor`; no I/O happens before the task runs. Gives the
  // handle and the receiving side of the incoming queue.
  static std::pair<std::shared_ptr<Listener>, weftline_async::Receiver<Incoming>> spawn(
      const boost::asio::any_io_executor& executor, connect::RelayClient client, connect::RelayTarget target,
      weftline_async::WatchReceiver<RendezvousList> rendezvous);

  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  // Aborts the task wherever it is: its control connection closes, and so do the watched
  // values and the incoming queue.
  ~Listener();

  weftline_async::WatchReceiver<ControlStatus> status() const { return status_; }
  weftline_async::WatchReceiver<std::optional<RelayFailure>> failure() const { return failure_; }
  weftline_async::WatchReceiver<std::uint32_t> failed_attempts() const { return failed_attempts_; }

  // Queues a refusal for the relay; nothing is reported back.
  void refuse(const ConnectionId& connection, RefuseReason reason);

  const std::shared_ptr<const Shared>& shared() const { return shared_; }

 private:
  Listener(std::shared_ptr<const Shared> shared, weftline_async::Sender<Cmd> commands,
           weftline_async::WatchReceiver<ControlStatus> status,
           weftline_async::WatchReceiver<std::optional<RelayFailure>> failure,
           weftline_async::WatchReceiver<std::uint32_t> failed_attempts)
      : shared_(std::move(shared)),
        commands_(std::move(commands)),
        status_(std::move(status)),
        failure_(std::move(failure)),
        failed_attempts_(std::move(failed_attempts)) {}

  std::shared_ptr<const Shared> shared_;
  weftline_async::Sender<Cmd> commands_;
  weftline_async::WatchReceiver<ControlStatus> status_;
  weftline_async::WatchReceiver<std::optional<RelayFailure>> failure_;
  weftline_async::WatchReceiver<std::uint32_t> failed_attempts_;
  weftline_async::TaskHandle<void> task_;
};

}  // namespace weftline_relay_client::listener
