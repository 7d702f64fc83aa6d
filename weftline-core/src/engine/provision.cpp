/*
 * Keeps one record per relay key that says how getting or renewing its token stands, and works out
 * when the next try is due. Outcomes arrive through connected(), connected_in_flow(),
 * check_valid() and fail(), which set the state and, but for check_valid(), the retry data;
 * wake_instant() turns that data back into a time to sleep until. Methods that take an owner do
 * nothing when the record is gone or has another owner, so a superseded flow cannot disturb its
 * successor. The records, the seen keys, the generation counter and the timings have a mutex each,
 * and no method here holds two at once.
 */
#include "weftline_core/engine/provision.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "weftline_core/engine/relay_gate.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_core::engine::provision {

namespace {

constexpr Duration kTenYears = std::chrono::seconds(315'360'000);
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

std::uint64_t whole_ms(Duration d) noexcept { return d.count() <= 0 ? 0 : static_cast<std::uint64_t>(d.count()); }

// Values above the signed range are capped first, because the cast would otherwise make them
// negative.
Duration ms_of(std::uint64_t ms) noexcept {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<Duration::rep>::max());
  return Duration(static_cast<Duration::rep>(std::min(ms, kMax)));
}

// The test runs before the addition because signed overflow is undefined: with a at the maximum
// less 5 and b at 10, the result is the maximum.
Duration sat_sum(Duration a, Duration b) noexcept {
  if (b.count() > 0 && a.count() > std::numeric_limits<Duration::rep>::max() - b.count()) return Duration::max();
  return a + b;
}

// r modulo (span + 1), where the modulus is the largest value when span + 1 overflows.
std::uint64_t draw(std::uint64_t r, std::uint64_t span) noexcept { return r % (span == kU64Max ? kU64Max : span + 1); }

}  // namespace

// A wait too long for the clock becomes ten years, not the clock's last instant; if even ten years
// do not fit, the time comes back unchanged, as it does for a zero or negative wait.
Instant saturating_add(Instant at, Duration d) noexcept {
  using Rep = Instant::duration::rep;
  // Milliseconds are scaled to nanoseconds with overflow checks, so the casts below run only on
  // values known to fit.
  const auto fits = [&](Duration x) {
    Rep ns = 0;
    Rep sum = 0;
    return !__builtin_mul_overflow(x.count(), Rep{1'000'000}, &ns) &&
           !__builtin_add_overflow(at.time_since_epoch().count(), ns, &sum);
  };
  if (d.count() <= 0) return at;
  if (fits(d)) return at + std::chrono::duration_cast<Instant::duration>(d);
  if (fits(kTenYears)) return at + std::chrono::duration_cast<Instant::duration>(kTenYears);
  return at;
}

// Gives nothing when the random source fails, so a caller needs a fallback such as the midpoint
// that jitter() and renew_delay() use.
std::optional<std::uint64_t> system_random() noexcept {
  std::array<std::uint8_t, 8> b{};
  if (!weftline_protocol::secret::fill_random(b)) return std::nullopt;
  std::uint64_t r = 0;
  for (auto x : b) r = (r << 8) | x;
  return r;
}

bool Provisioner::first_look(const std::string& key) {
  std::lock_guard lock(seen_mutex_);
  return seen_.insert(key).second;
}

std::uint64_t Provisioner::generation() {
  std::lock_guard lock(generation_mutex_);
  // Stops at the largest value instead of wrapping to 0, where old owner numbers would come round
  // again.
  if (generation_ != kU64Max) ++generation_;
  return generation_;
}

bool Provisioner::is_current(const std::string& key, std::uint64_t owner) {
  std::lock_guard lock(records_mutex_);
  auto it = records_.find(key);
  return it != records_.end() && it->second.owner == owner;
}

// True means the state changed to Ok, not merely that it is Ok. Retry time, failure count and
// renewal flag stay as they are, unlike in connected_in_flow().
bool Provisioner::check_valid(const std::string& key, std::uint64_t owner, bool connected) {
  std::lock_guard lock(records_mutex_);
  auto it = records_.find(key);
  if (it == records_.end() || it->second.owner != owner || !connected) return false;
  const bool was = it->second.state != ProvisionState::Ok;
  it->second.state = ProvisionState::Ok;
  return was;
}

bool Provisioner::connected_in_flow(const std::string& key, std::uint64_t owner) {
  std::lock_guard lock(records_mutex_);
  auto it = records_.find(key);
  if (it == records_.end() || it->second.owner != owner) return false;
  auto& r = it->second;
  r.retry_at.reset();
  r.failures = 0;
  r.renew = false;
  r.state = ProvisionState::Ok;
  return true;
}

bool Provisioner::connected(std::string_view url) {
  const auto key = db::dbq::record_key(url);
  std::lock_guard lock(records_mutex_);
  auto it = records_.find(key);
  if (it == records_.end()) return false;
  auto& r = it->second;
  // A running flow reports its own result, so its record is left alone. An Ok record with 2
  // failures still gets cleared and returns true.
  if (r.running || (r.state == ProvisionState::Ok && !r.renew && r.failures == 0)) return false;
  r.retry_at.reset();
  r.failures = 0;
  r.renew = false;
  r.state = ProvisionState::Ok;
  return true;
}

ProvisionState Provisioner::state(std::string_view url) {
  const auto key = db::dbq::record_key(url);
  std::lock_guard lock(records_mutex_);
  auto it = records_.find(key);
  return it == records_.end() ? ProvisionState::Ok : it->second.state;
}

// Erasing the record makes later calls under the old owner number do nothing, and erasing the seen
// key lets first_look() return true again.
void Provisioner::cancel(std::string_view url) {
  const auto key = db::dbq::record_key(url);
  {
    std::lock_guard lock(records_mutex_);
    records_.erase(key);
  }
  std::lock_guard lock(seen_mutex_);
  seen_.erase(key);
}

Timings Provisioner::timings() {
  std::lock_guard lock(timings_mutex_);
  return timings_;
}

void Provisioner::defer_check(const std::string& key, std::uint64_t owner, Instant now, Duration d) {
  std::lock_guard lock(records_mutex_);
  auto it = records_.find(key);
  if (it == records_.end() || it->second.owner != owner) return;
  it->second.check_after = saturating_add(now, d);
}

void Provisioner::need_renewal(const std::string& key, std::uint64_t owner) {
  std::lock_guard lock(records_mutex_);
  auto it = records_.find(key);
  if (it == records_.end() || it->second.owner != owner) return;
  it->second.renew = true;
  it->second.state = ProvisionState::Renewing;
}

void Provisioner::renewing(const std::string& key, std::uint64_t owner) {
  std::lock_guard lock(records_mutex_);
  auto it = records_.find(key);
  if (it == records_.end() || it->second.owner != owner) return;
  it->second.state = ProvisionState::Renewing;
}

// The draw includes both ends: a maximum of 1000 ms gives 0 to 1000, and 500 when no random number
// is to be had.
Duration Provisioner::jitter(const Timings& t) const {
  const auto max = whole_ms(t.jitter_max);
  const auto r = random_();
  if (!r) return ms_of(max / 2);
  return ms_of(draw(*r, max));
}

void Provisioner::fail(const std::string& key, std::uint64_t owner, const Failure& failure, Instant now) {
  // Timings and jitter are fetched before the records lock is taken, which keeps the locks from
  // nesting.
  const Timings t = timings();
  const Duration jit = jitter(t);
  std::lock_guard lock(records_mutex_);
  auto it = records_.find(key);
  if (it == records_.end() || it->second.owner != owner) return;
  auto& r = it->second;
  Duration wait{0};
  switch (failure.cls) {
    case FailureClass::General: {
      std::uint64_t step = r.failures;
      // A not-found answer skips the two shortest waits: from 0 failures the step is 2, the wait
      // is backoff_3 and the count becomes 3, so the next general failure waits backoff_4.
      if (failure.not_found) step = std::max<std::uint64_t>(step, 2);
      r.failures = std::min<std::uint64_t>(step + 1, 3);
      const Duration steps[] = {t.backoff_1, t.backoff_2, t.backoff_3, t.backoff_4};
      wait = steps[std::min<std::uint64_t>(step, 3)];
      r.state = ProvisionState::Failed;
      break;
    }
    case FailureClass::RateLimited:
      // The cap is applied last and wins over the minimum if the two conflict.
      wait = std::min(std::max(sat_sum(failure.retry_after, jit), t.rate_limit_min), t.retry_after_max);
      r.state = ProvisionState::RateLimited;
      break;
    case FailureClass::Busy:
      wait = std::min(sat_sum(failure.retry_after, jit), t.busy_max);
      r.state = ProvisionState::Busy;
      break;
    case FailureClass::IssuanceOff:
      wait = t.issuance_off_wait;
      r.state = ProvisionState::IssuanceOff;
      break;
  }
  // The relay's own retry_after is a floor for all classes. With retry_after 90 s, busy_max 60 s
  // and retry_after_max 300 s, a busy relay's 60 s rises to 90 s.
  wait = std::max(wait, std::min(failure.retry_after, t.retry_after_max));
  r.retry_at = saturating_add(now, wait);
}

Duration Provisioner::renew_delay(const Timings& t) const {
  // Taking the smaller bound keeps the span from going negative: a minimum of 10 and a maximum of
  // 5 give a fixed delay of 5.
  const Duration low = std::min(t.renew_delay_max, t.renew_delay_min);
  const auto span = whole_ms(t.renew_delay_max - low);
  const auto r = random_();
  const std::uint64_t extra = r ? draw(*r, span) : span / 2;
  return sat_sum(low, ms_of(extra));
}

std::optional<Instant> Provisioner::wake_instant(const std::string& key, std::uint64_t owner) {
  std::lock_guard lock(records_mutex_);
  auto it = records_.find(key);
  if (it == records_.end() || it->second.owner != owner) return std::nullopt;
  const auto& r = it->second;
  // A wanted renewal ignores check_after, so a deferred check cannot hold it back; otherwise the
  // later of the two times counts.
  if (r.renew) return r.retry_at;
  if (r.retry_at && r.check_after) return std::max(*r.retry_at, *r.check_after);
  return r.retry_at ? r.retry_at : r.check_after;
}

std::optional<Rec> Provisioner::record(const std::string& key) {
  std::lock_guard lock(records_mutex_);
  auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  return it->second;
}

}  // namespace weftline_core::engine::provision
