// The dial side of the engine: one long-lived task per trusted peer that keeps it connected
// (direct addresses first, then relays, with back-off and wake-ups), and the small functions
// the pairing join shares with it.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "weftline_async/clock.hpp"
#include "weftline_async/notify.hpp"
#include "weftline_async/watch.hpp"
#include "weftline_core/db/dbq/peers.hpp"
#include "weftline_core/db/dbq/relays.hpp"
#include "weftline_core/engine/net.hpp"
#include "weftline_core/engine/netmon.hpp"
#include "weftline_core/session/hub.hpp"
#include "weftline_protocol/secret.hpp"
#include "weftline_relay_client/connect.hpp"
#include "weftline_transport/byte_stream.hpp"
#include "weftline_transport/quic.hpp"

namespace weftline_core::engine {
struct Inner;
}

namespace weftline_core::engine::dialer {

using weftline_protocol::secret::Secret;
using weftline_protocol::secret::SecretBytes;

// This device's own IP addresses, read on the blocking pool; empty when that fails.
boost::asio::awaitable<std::vector<netmon::IpAddr>> own_addresses(boost::asio::any_io_executor pool,
                                                                  std::shared_ptr<netmon::SharedInterfaces> interfaces);
boost::asio::awaitable<std::vector<netmon::IpAddr>> own_addresses(const Inner& inner);

// Wall-clock milliseconds since the epoch: 0 before it, saturating.
std::int64_t now_unix_ms(std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

struct DialLimits {
  std::chrono::nanoseconds connect = std::chrono::seconds(10);          // one QUIC connect
  std::chrono::nanoseconds relay = std::chrono::seconds(40);            // reaching the peer through one relay
  std::chrono::nanoseconds relay_join = std::chrono::seconds(25);       // the relay's join after WAITING
  std::chrono::nanoseconds after_handover = std::chrono::seconds(10);   // for the session to come up
  std::chrono::nanoseconds backoff_unit = std::chrono::seconds(1);      // base = unit × 2^min(n, 16)
  std::chrono::nanoseconds backoff_cap = std::chrono::seconds(60);
  // The next look of a peer without an address whose relay setup could not be read: nothing
  // announces that the setup can be read again.
  std::chrono::nanoseconds setup_recheck = std::chrono::seconds(60);
};

// The wait before the next pass after `failures` failed passes: between half the base and the
// whole base, `random` (0 to 1000) placing it; three quarters of the base without one.
std::chrono::nanoseconds backoff_delay(std::uint32_t failures, std::optional<std::uint16_t> random,
                                       const DialLimits& limits = {});
// Two bytes of the system's entropy, big-endian, modulo 1001; none when the source fails.
std::optional<std::uint16_t> backoff_jitter();

// One relay to meet the peer through; the token wipes itself.
struct RelayTry {
  std::string url;
  SecretBytes token;
};

struct RelayPlan {
  std::vector<RelayTry> relays;  // the peer's own supplied relays first, then the configured ones
  Secret<32> rendezvous;
};

// A pass's look at the relays: a plan, none (no relay for this peer), or the relay setup could
// not be read.
struct RelaySetupUnread {};
using RelayPlanRead = std::expected<std::optional<RelayPlan>, RelaySetupUnread>;

// The id this device dials `peer_id` at in the hour of `now_ms`: the value the peer's relay
// listener registers for this device in that hour.
std::optional<Secret<32>> dial_rendezvous(std::string_view own_id, std::string_view peer_id, const Secret<32>& key,
                                          std::int64_t now_ms);
// None when the peer has no rendezvous key or there is no relay at all.
std::optional<RelayPlan> relay_plan(std::string_view own_id, std::string_view peer_id, const db::dbq::RelaySetup& setup,
                                    std::int64_t now_ms);

// Meets the peer through one relay: open, ask for the rendezvous, WAITING, the join. The
// caller bounds the whole; a failure leaves nothing open.
boost::asio::awaitable<std::optional<weftline_transport::ws::RelaySocket>> relay_connect(
    const weftline_relay_client::connect::RelayClient& client, const RelayTry& relay, const Secret<32>& rendezvous,
    std::chrono::nanoseconds join_limit);

enum class Trust : std::uint8_t { Trusted, NotTrusted, Unknown };

struct Direct {
  weftline_transport::ByteStream stream;
  weftline_transport::quic::WindowHook hook;
};

// The shutdown signal and the registry's changes, forwarded to every dial task over the same
// seams by one task per signal, instead of two forwarding tasks per dial task. The forwarding
// ends with the last seams that hold them.
class SharedSignals;
std::shared_ptr<SharedSignals> shared_signals(const boost::asio::any_io_executor& executor,
                                              weftline_async::WatchReceiver<bool> shutdown,
                                              weftline_async::WatchReceiver<std::uint64_t> changes);

// What one dial task works with; the engine's (`engine_seams`) or a test's fakes.
struct DialSeams {
  std::shared_ptr<weftline_async::Clock> clock;
  boost::asio::any_io_executor executor;
  DialLimits limits;
  std::function<weftline_async::WatchReceiver<bool>()> shutdown;          // the engine's shutdown signal
  std::function<weftline_async::WatchReceiver<std::uint64_t>()> changes;  // the session registry's
  std::function<boost::asio::awaitable<Trust>(std::string)> trust;
  std::function<bool(const std::string&)> is_up;
  std::function<bool(const std::string&, bool)> set_connecting;  // true: the visible state changed
  std::function<void(const std::string&)> publish;
  std::function<boost::asio::awaitable<std::vector<netmon::IpAddr>>()> own_addresses;
  std::function<boost::asio::awaitable<std::optional<std::vector<db::dbq::Candidate>>>(std::string)> candidates;
  std::function<boost::asio::awaitable<RelayPlanRead>(std::string)> relay_plan;
  std::function<boost::asio::awaitable<std::expected<session::hub::PendingAttempt, session::hub::HubError>>(
      std::string)>
      begin_attempt;
  std::function<boost::asio::awaitable<std::optional<Direct>>(net::SocketAddr)> connect;
  std::function<boost::asio::awaitable<std::optional<weftline_transport::ByteStream>>(const RelayTry&,
                                                                                     const Secret<32>&)>
      relay;
  std::function<boost::asio::awaitable<session::hub::InitiatorOutcome>(
      session::hub::PendingAttempt, weftline_transport::ByteStream, net::Instant, bool)>
      initiate;
  std::function<void(std::string, net::SocketAddr)> record_success;
  // None: each task forwards `shutdown` and `changes` on tasks of its own.
  std::shared_ptr<SharedSignals> signals;
};

// The dial task of one peer: passes until shutdown, the peer's trust ends, or the hub is gone.
// `on_relay`, when given, is true while the task backs off after a pass that tried relays: the
// wait a relay's return cuts short.
boost::asio::awaitable<void> dial_loop(std::shared_ptr<const DialSeams> seams, std::string peer_id,
                                       std::shared_ptr<weftline_async::Notify> wake,
                                       std::shared_ptr<std::atomic<bool>> on_relay = nullptr);

// The engine's seams: its state.db, registry, hub and QUIC; relays through `relay_client` (none:
// relays are not dialled). Every dial task of the engine can share them.
std::shared_ptr<const DialSeams> engine_seams(
    const std::shared_ptr<Inner>& inner, DialLimits limits,
    std::shared_ptr<const weftline_relay_client::connect::RelayClient> relay_client);

// Makes sure one dial task runs for the peer: wakes a running one, else starts one over the
// seams `make` gives (none after shutdown began).
void ensure(const std::shared_ptr<Inner>& inner, std::string peer_id,
            const std::function<std::shared_ptr<const DialSeams>()>& make);

}  // namespace weftline_core::engine::dialer
