// The join: direct attempts to the link's addresses and one attempt through its relay, raced
// against each other. Each attempt connects, runs the initiator handshake (whose claim lets at
// most one attempt of the join go on), then the joiner's exchange under its bound.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "weftline_async/notify.hpp"
#include "weftline_core/pairing/error.hpp"
#include "weftline_core/pairing/exchange.hpp"
#include "weftline_core/pairing/joiner.hpp"
#include "weftline_relay_client/connect.hpp"
#include "weftline_transport/quic.hpp"

namespace weftline_core::pairing::race {

using Address = weftline_transport::quic::SocketAddr;

enum class Kind : std::uint8_t { Direct = 0, Relay = 1 };

inline constexpr std::uint8_t kNoRelayClass = 255;
inline constexpr std::uint8_t kRelayClassHandshake = 6;

// The end of one attempt.
struct End {
  enum class Kind : std::uint8_t { Paired, Failed, Error };
  Kind kind = Kind::Failed;
  std::optional<PairingOutcome> outcome;  // Paired
  std::optional<Address> address;         // Paired over a direct connection
  std::uint8_t relay_class = kNoRelayClass;  // Failed
  std::optional<PairingError> error;      // Error

  static End paired(PairingOutcome o, std::optional<Address> a) { return {Kind::Paired, std::move(o), a, kNoRelayClass, {}}; }
  static End failed(std::uint8_t cls = kNoRelayClass) { return {Kind::Failed, {}, {}, cls, {}}; }
  static End fail_with(PairingError e) { return {Kind::Error, {}, {}, kNoRelayClass, std::move(e)}; }
};

// Which attempt of the join claimed the pairing. Written once; never unclaimed.
struct ClaimRecord {
  std::mutex mutex;
  bool claimed = false;
  std::uint64_t winner = 0;
  weftline_async::Notify granted;  // wakes the race when a claim is granted
};

// The gate each attempt hands its handshake: the first attempt to ask, if the engine's gate
// agrees, wins for the whole join.
class AttemptGate final : public joiner::BindingGate {
 public:
  AttemptGate(std::shared_ptr<ClaimRecord> record, std::shared_ptr<joiner::BindingGate> engine, std::uint64_t number)
      : record_(std::move(record)), engine_(std::move(engine)), number_(number) {}
  bool take() override;

 private:
  std::shared_ptr<ClaimRecord> record_;
  std::shared_ptr<joiner::BindingGate> engine_;
  std::uint64_t number_;
};

struct RaceLimits {
  std::chrono::milliseconds spacing{250};
  std::chrono::milliseconds relay_after{1'500};
  std::uint32_t max_connected = 3;
  std::chrono::milliseconds private_connect{3'000};
  std::chrono::milliseconds public_connect{10'000};
  std::chrono::milliseconds relay_answer{15'000};  // the relay's joined message after the join request
};

// The connect deadline of an address: private (RFC 1918, 100.64/10, fc00::/7) or anything else.
std::chrono::milliseconds connect_deadline(const Address& address, const RaceLimits& limits);

// Connection slots: direct attempts holding an established connection.
using Slots = std::shared_ptr<std::atomic<std::uint32_t>>;

// The attempts the race starts; the engine's are direct_attempt and the relay attempt, tests
// script their own.
struct Starters {
  std::function<boost::asio::awaitable<End>(std::uint64_t number, std::size_t index, Address address)> direct;
  std::function<boost::asio::awaitable<End>(std::uint64_t number)> relay;  // empty: the link names no relay
};

struct RaceResult {
  std::expected<std::pair<PairingOutcome, std::optional<Address>>, PairingError> outcome;
  std::uint8_t relay_class = kNoRelayClass;  // the last relay failure class
};

// Runs the race over the ordered candidates. Ends with the first Paired or Error, Interrupted
// when the claimed attempt failed, NoAuthenticatedAnswer when nothing is left to try.
boost::asio::awaitable<RaceResult> run(std::vector<Address> candidates, Starters starters,
                                       std::shared_ptr<ClaimRecord> claim, Slots slots,
                                       std::shared_ptr<weftline_async::Clock> clock, RaceLimits limits = {});

// One direct attempt over QUIC: connect within the address's deadline, take a connection slot,
// handshake, exchange under its bound.
boost::asio::awaitable<End> direct_attempt(std::uint64_t number, std::size_t index, Address address,
                                           std::shared_ptr<const joiner::JoinParts> parts,
                                           std::shared_ptr<joiner::BindingGate> engine_gate,
                                           std::shared_ptr<ClaimRecord> claim, Slots slots, RaceLimits limits = {});

// The class a failed relay join reports (255: none, for a URL the relay client cannot use).
std::uint8_t relay_class(const weftline_relay_client::error::RelayClientError& error);

// The attempt through the link's relay: join the inviter's pairing slot under the rendezvous id
// derived from the link's capability, then handshake and exchange over the relayed stream.
// Ends Failed (255) at once when the link names no relay.
boost::asio::awaitable<End> relay_attempt(std::uint64_t number, std::shared_ptr<const joiner::JoinParts> parts,
                                          std::shared_ptr<joiner::BindingGate> engine_gate,
                                          std::shared_ptr<ClaimRecord> claim,
                                          std::shared_ptr<const weftline_relay_client::connect::RelayClient> client,
                                          RaceLimits limits = {});

}  // namespace weftline_core::pairing::race
