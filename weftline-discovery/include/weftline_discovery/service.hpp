// The discovery service: announces this device with its hourly tag and tells the engine where
// it has seen its trusted peers on the local network.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "weftline_async/channel.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/oneshot.hpp"
#include "weftline_async/task.hpp"
#include "weftline_discovery/backend.hpp"
#include "weftline_discovery/error.hpp"
#include "weftline_discovery/matcher.hpp"
#include "weftline_discovery/record.hpp"

namespace weftline_discovery::service {

using error::DiscoveryError;
using matcher::DiscoverySecret;
using matcher::PeerSecret;

// Wall-clock time in whole seconds since the Unix epoch; hour numbers come from it.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::uint64_t now_secs() const = 0;
};

// The system's wall clock; 0 before the epoch.
class SystemClock final : public Clock {
 public:
  std::uint64_t now_secs() const override;
};

struct Seen {
  std::string peer;
  std::vector<boost::asio::ip::udp::endpoint> addrs;  // 0 to 8
  bool operator==(const Seen&) const = default;
};
struct Gone {
  std::string peer;
  bool operator==(const Gone&) const = default;
};
using DiscoveryEvent = std::variant<Seen, Gone>;

struct SetPeers {
  std::vector<PeerSecret> peers;
};
struct Renew {};
struct SetSecret {
  DiscoverySecret secret;
};
struct Stop {
  weftline_async::OneshotSender<std::monostate> reply;
};
using Command = std::variant<SetPeers, Renew, SetSecret, Stop>;

inline constexpr std::size_t kCommandQueue = 16;
inline constexpr std::size_t kEventQueue = 64;
inline constexpr std::size_t kMaxInstances = 256;

class Discovery {
 public:
  struct Options {
    std::shared_ptr<Clock> wall;                    // SystemClock when empty
    std::shared_ptr<weftline_async::Clock> clock;   // the run time's clock for the timer; the system's when empty
  };
  using Started = std::pair<std::shared_ptr<Discovery>, weftline_async::Receiver<DiscoveryEvent>>;

  // Publishes once and spawns the service task on `executor`; keeps its own copies of the
  // secrets. On failure nothing runs and the backend and the browse receiver are dropped.
  static std::expected<Started, DiscoveryError> start(const boost::asio::any_io_executor& executor,
                                                      std::unique_ptr<backend::MdnsBackend> backend,
                                                      weftline_async::Receiver<record::BrowseEvent> browse,
                                                      std::uint16_t port, const DiscoverySecret& own_secret,
                                                      std::span<const PeerSecret> peers, Options options = {});

  // Cancels the service task.
  ~Discovery();
  Discovery(const Discovery&) = delete;
  Discovery& operator=(const Discovery&) = delete;

  // Each queues one command, waiting while 16 are queued; Stopped once the task has ended.
  boost::asio::awaitable<std::expected<void, DiscoveryError>> set_peers(std::span<const PeerSecret> peers);
  boost::asio::awaitable<std::expected<void, DiscoveryError>> set_own_secret(const DiscoverySecret& secret);
  boost::asio::awaitable<std::expected<void, DiscoveryError>> renew();
  // Withdraws the announcement and ends the task; waits for its answer unless the task has ended.
  boost::asio::awaitable<std::expected<void, DiscoveryError>> stop();

  bool is_finished() const { return task_.is_finished(); }

 private:
  Discovery(weftline_async::Sender<Command> commands, weftline_async::TaskHandle<void> task)
      : commands_(std::move(commands)), task_(std::move(task)) {}
  boost::asio::awaitable<std::expected<void, DiscoveryError>> queue(Command c);

  weftline_async::Sender<Command> commands_;
  weftline_async::TaskHandle<void> task_;
};

}  // namespace weftline_discovery::service
