// One invitation: its secret material and its admission state (which sessions may start, the
// one session that may spend the capability, and the signal that tells the others), and the
// inviter's course of one session: admission, handshake, exchange, save.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "weftline_async/watch.hpp"
#include "weftline_core/pairing/error.hpp"
#include "weftline_core/pairing/exchange.hpp"
#include "weftline_core/pairing/handshake.hpp"
#include "weftline_core/pairing/link.hpp"
#include "weftline_core/pairing/sqlite_store.hpp"

namespace weftline_core::pairing {

using IpAddress = boost::asio::ip::address;

struct AdmissionLimits {
  std::chrono::milliseconds invalid_proof_window{60'000};
  std::size_t invalid_proofs = 3;   // within the window: the source is refused
  std::uint64_t sessions = 4;       // counted sessions running at once
};

namespace inviter {

enum class InviteState : std::uint8_t { Open = 0, Consumed = 1, Cancelled = 2 };

struct Shared {
  InviteState state = InviteState::Open;
  std::uint64_t running = 0;
  std::map<IpAddress, std::deque<Instant>> invalid_proofs;
};

struct Guarded {
  std::mutex mutex;
  Shared shared;
};

// The invitation's lock. C++ mutexes do not poison: a holder that failed left the state as it
// was, and it is used as such.
std::unique_lock<std::mutex> lock(Guarded& g);

// One admitted session's place; given back when released or dropped.
class Slot {
 public:
  Slot(std::shared_ptr<Guarded> shared, bool counted) : shared_(std::move(shared)), counted_(counted) {}
  Slot(Slot&& o) noexcept : shared_(std::move(o.shared_)), counted_(std::exchange(o.counted_, false)) {}
  Slot& operator=(Slot&&) = delete;
  ~Slot() { release(); }
  void release();
  bool counted() const noexcept { return counted_; }

 private:
  std::shared_ptr<Guarded> shared_;
  bool counted_ = false;
};

struct Admission {
  Slot slot;
  weftline_async::WatchReceiver<bool> closed;  // completes at the first consume or cancel after admission
  bool consumed_at_admission = false;
};

}  // namespace inviter

struct InviterConfig {
  MachineConfig local_info;  // this device's hello information when the invitation was made
  Identity identity;
  Secret<16> capability;
  Instant expiry{};  // creation + 180 s
  SqlitePairingStore store;
  LinkClocks clocks;
  LinkLimits link_limits;
  HandshakeLimits handshake_limits;
  ExchangeLimits exchange_limits;
  AdmissionLimits admission_limits;
};

class Inviter {
 public:
  explicit Inviter(InviterConfig config);

  std::expected<inviter::Admission, PairingError> admit(std::optional<IpAddress> source);
  std::expected<void, PairingError> consume();
  void note_invalid_proof(std::optional<IpAddress> source);
  // True when this call closed an open invitation; a consumed or cancelled one is left alone.
  bool cancel();
  bool is_open();
  bool is_consumed();
  // Changes once the invitation is consumed or cancelled.
  weftline_async::WatchReceiver<bool> closed_signal() const { return closed_.subscribe(); }

  const InviterConfig& config() const noexcept { return config_; }
  std::span<const std::uint8_t, 32> capability_key() const noexcept { return capability_key_.bytes(); }
  inviter::Guarded& guarded() noexcept { return *shared_; }

 private:
  Instant now() const { return config_.clocks.clock->now(); }
  InviterConfig config_;
  Secret<32> capability_key_;
  std::shared_ptr<inviter::Guarded> shared_;
  weftline_async::WatchSender<bool> closed_;
};

namespace inviter {

// What a session lends its exchange; the hooks are the pairing manager's.
struct SessionHooks {
  SasHook sas;
  std::function<void()> progress;  // called once, right after this session spent the capability
  std::atomic<bool>* consumed_here = nullptr;
};

// From the end of the responder handshake to a stored trusted peer. `saving` is notified when
// the save begins (the caller's bound stops there).
boost::asio::awaitable<std::expected<PairingOutcome, PairingError>> exchange(
    ByteStream stream, Instant start, InviterHandshake handshake, Inviter& invitation, Slot& slot,
    weftline_async::WatchReceiver<bool> closed, const SessionHooks& hooks, std::optional<IpAddress> source,
    weftline_async::Notify* saving);

// One session's course: admission, handshake (until start + 15 s), refusal of a consumed
// invitation or the exchange (180 s from the handshake's end).
boost::asio::awaitable<std::expected<PairingOutcome, PairingError>> serve(std::shared_ptr<Inviter> invitation,
                                                                          ByteStream stream,
                                                                          std::optional<std::uint8_t> first_byte,
                                                                          Instant start,
                                                                          std::optional<IpAddress> source,
                                                                          SessionHooks hooks);

}  // namespace inviter

}  // namespace weftline_core::pairing
