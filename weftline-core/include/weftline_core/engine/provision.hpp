// The upkeep of relay-issued tokens in memory: one record per provisioned relay (back-off,
// check deferral, pending renewal, running run, the state the user sees), the twelve timings
// of every wait, the owner numbers that keep runs, passes and requests apart, and the relays
// looked at since the engine started. Nothing here is persisted and nothing does network work.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include <variant>

#include "weftline_async/clock.hpp"
#include "weftline_async/watch.hpp"
#include "weftline_core/engine/api/error.hpp"
#include "weftline_protocol/ipc/status_records.hpp"

namespace weftline_core::engine::provision {

using Instant = weftline_async::Clock::time_point;
using Duration = std::chrono::milliseconds;
using weftline_protocol::ipc::ProvisionState;

// Every wait of provisioning; fixed while the engine runs, shrunk by tests.
struct Timings {
  Duration backoff_1{std::chrono::seconds(900)};
  Duration backoff_2{std::chrono::seconds(3'600)};
  Duration backoff_3{std::chrono::seconds(21'600)};
  Duration backoff_4{std::chrono::seconds(86'400)};
  Duration check_interval{std::chrono::seconds(900)};
  Duration renew_delay_max{std::chrono::seconds(60)};
  Duration renew_delay_min{std::chrono::seconds(0)};
  Duration jitter_max{std::chrono::seconds(600)};
  Duration busy_max{std::chrono::seconds(21'600)};
  Duration issuance_off_wait{std::chrono::seconds(21'600)};
  Duration rate_limit_min{std::chrono::seconds(900)};
  Duration retry_after_max{std::chrono::seconds(86'400)};
};

// One provisioned relay's record.
struct Rec {
  std::string key;
  std::optional<Instant> retry_at;     // no run before this instant
  std::optional<Instant> check_after;  // no token check before this instant
  std::uint64_t failures = 0;          // general failures in a row, 0 to 3
  std::uint64_t owner = 0;
  bool renew = false;    // the relay refused the token at a check
  bool running = false;  // a provisioning run is under way
  ProvisionState state = ProvisionState::Ok;
};

enum class FailureClass : std::uint8_t { General = 0, RateLimited = 1, Busy = 2, IssuanceOff = 3 };

struct Failure {
  FailureClass cls = FailureClass::General;
  bool not_found = false;
  Duration retry_after{0};
};

// An instant plus a duration; one that cannot be represented becomes the instant plus 10
// years, and when that cannot be either, the instant itself.
Instant saturating_add(Instant at, Duration d) noexcept;

// 64 random bits from the system source; none when it fails. A seam for tests.
using RandomSource = std::optional<std::uint64_t> (*)();
std::optional<std::uint64_t> system_random() noexcept;

// The shared result of one running provisioning request: absent until it has finished.
using ProvisionAnswer = std::variant<weftline_protocol::ipc::RelayProvisionResult, api::ApiError>;
using InflightValue = std::optional<ProvisionAnswer>;

class Provisioner {
 public:
  explicit Provisioner(Timings timings = {}, RandomSource random = &system_random)
      : timings_(timings), random_(random) {}
  Provisioner(const Provisioner&) = delete;
  Provisioner& operator=(const Provisioner&) = delete;

  // True the first time a key is looked at (since start or since its cancel).
  bool first_look(const std::string& key);
  // The next owner number (stays at the largest value once there).
  std::uint64_t generation();
  bool is_current(const std::string& key, std::uint64_t owner);
  // When connected: state 0; true when it was not 0.
  bool check_valid(const std::string& key, std::uint64_t owner, bool connected);
  bool connected_in_flow(const std::string& key, std::uint64_t owner);
  // The listener of a relay (by URL) is connected: a record that is not running and shows a
  // failure, a pending renewal or a failure count is cleared; true when it was.
  bool connected(std::string_view url);
  ProvisionState state(std::string_view url);
  void cancel(std::string_view url);
  Timings timings();
  void defer_check(const std::string& key, std::uint64_t owner, Instant now, Duration d);
  void need_renewal(const std::string& key, std::uint64_t owner);
  void renewing(const std::string& key, std::uint64_t owner);
  void fail(const std::string& key, std::uint64_t owner, const Failure& failure, Instant now);
  Duration renew_delay(const Timings& t) const;
  // The instant at which the relay tick should look at the record again: retry_at while a
  // renewal is pending, else the later of retry_at and check_after. None for another owner.
  std::optional<Instant> wake_instant(const std::string& key, std::uint64_t owner);

  // The records, for the reconcile pass (lock it with records_mutex()) and tests.
  std::mutex& records_mutex() { return records_mutex_; }
  std::unordered_map<std::string, Rec>& records_locked() { return records_; }
  // A copy of one record (tests).
  std::optional<Rec> record(const std::string& key);

  Duration jitter(const Timings& t) const;

  // The running provisioning requests, by record key.
  std::mutex& inflight_mutex() { return inflight_mutex_; }
  std::unordered_map<std::string, weftline_async::WatchReceiver<InflightValue>>& inflight_locked() { return inflight_; }

 private:
  std::mutex inflight_mutex_;
  std::unordered_map<std::string, weftline_async::WatchReceiver<InflightValue>> inflight_;  // guarded
  std::mutex records_mutex_;
  std::unordered_map<std::string, Rec> records_;  // guarded by records_mutex_
  std::mutex seen_mutex_;
  std::unordered_set<std::string> seen_;  // guarded by seen_mutex_
  std::mutex timings_mutex_;
  Timings timings_;  // guarded by timings_mutex_
  std::mutex generation_mutex_;
  std::uint64_t generation_ = 0;  // guarded by generation_mutex_
  RandomSource random_;
};

}  // namespace weftline_core::engine::provision
