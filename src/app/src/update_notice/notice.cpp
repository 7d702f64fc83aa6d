/*
 * Keeps the update-check settings, fetches the newest published version and tells the page what to
 * show. Public calls change a copy of the store under the mutex, save it, build a view while still
 * holding the lock, and emit that view after releasing it. A background coroutine sleeps until the
 * planned check, runs it on a blocking executor and sleeps again; changing the setting wakes it
 * early. Separately, the first report of a running engine decides whether the user is offered
 * update checking, by comparing the installed version with the last one recorded.
 */
#include "quillmar_desktop/update_notice/notice.hpp"

#include <array>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "weftline_async/blocking.hpp"
#include "weftline_async/select.hpp"
#include "weftline_async/task.hpp"
#include "weftline_log/log.hpp"

namespace quillmar_desktop::update_notice {

namespace {

constexpr const char* kLogTarget = "quillmar_desktop::update_notice";
constexpr std::uint64_t kDay = 86400;

// Adds without wrapping: the test subtracts from the maximum, so it cannot overflow itself. With a
// at the maximum minus 10 and b at 60, the result is the maximum, a time that is never mistaken
// for one in the past.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

Json version_or_null(const std::optional<Version>& v) { return v ? Json(to_string(*v)) : Json(nullptr); }

// Each outcome's code in the view and its name in the log, in the enumeration's order.
constexpr std::array<std::pair<const char*, const char*>, 5> kOutcomeNames{{
    {"newer", "Newer"},
    {"latest", "Latest"},
    {"lower", "Lower"},
    {"noInformation", "NoInformation"},
    {"failed", "Failed"},
}};
const char* code(CheckOutcome o) { return kOutcomeNames[static_cast<std::size_t>(o)].first; }
const char* log_name(CheckOutcome o) { return kOutcomeNames[static_cast<std::size_t>(o)].second; }

// The offer is answered: the current version counts as run and nothing is owed.
void record_run(Store& s, const Version& installed) {
  s.last_run_version = installed;
  s.offer_owed = false;
}

}  // namespace

// Parsing runs with exceptions off, so malformed text gives a value that is not an object and
// falls out at the first test. The schema must be the unsigned integer 1; "1", 1.0 and -1 are
// refused. Other members are ignored, and whatever cannot be read ends as NoInformation, not as
// Failed.
FetchResult parse_notice(std::span<const std::uint8_t> body) {
  auto doc = nlohmann::json::parse(body.begin(), body.end(), nullptr, false);
  if (!doc.is_object()) return NoInformation{};
  auto schema = doc.find("schema");
  if (schema == doc.end() || !schema->is_number_unsigned() || schema->get<std::uint64_t>() != 1) return NoInformation{};
  auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return NoInformation{};
  auto parsed = parse_version(version->get_ref<const std::string&>());
  if (!parsed) return NoInformation{};
  return *parsed;
}

// The store is loaded through the member data_dir_, because the parameter has been moved from by
// then. This relies on data_dir_ being declared before store_ in the class.
Notice::Notice(std::optional<std::filesystem::path> data_dir, Collaborators parts, Version installed,
               std::optional<TaskRuntime> runtime)
    : data_dir_(std::move(data_dir)),
      parts_(std::move(parts)),
      installed_(installed),
      runtime_(std::move(runtime)),
      store_(load_store(data_dir_)) {}

// The task is started here and not in the constructor, since shared_from_this needs a shared_ptr
// that already owns the object. With checking off, nothing is scheduled and no task starts until
// set_enabled turns it on.
std::shared_ptr<Notice> Notice::create(std::optional<std::filesystem::path> data_dir, Collaborators parts,
                                       Version installed, std::optional<TaskRuntime> runtime) {
  std::shared_ptr<Notice> n(new Notice(std::move(data_dir), std::move(parts), installed, std::move(runtime)));
  bool on = false;
  {
    std::lock_guard lock(n->mutex_);
    on = n->store_.update_check;
    if (on) n->next_check_ = n->first_check_at();
  }
  if (on) n->ensure_task();
  return n;
}

// The caller must hold mutex_. Each call takes a new sequence number, starting at 1 if the counter
// starts at 0. Views are emitted after the lock is released and may arrive out of order, so the
// number tells which is newer.
Json Notice::ui_state() const {
  auto seq = seq_.fetch_add(1, std::memory_order_acq_rel);
  seq = seq == std::numeric_limits<std::uint64_t>::max() ? seq : seq + 1;
  const auto& s = store_;
  // A dismissal hides that version and lower ones: with 1.4 dismissed, seeing 1.4 again shows
  // nothing, while 1.5 brings the notice back.
  const bool notice = s.update_check && s.last_seen_version && *s.last_seen_version > installed_ &&
                      (!s.dismissed_version || *s.dismissed_version < *s.last_seen_version);
  Json view = Json::object();
  view["seq"] = seq;
  view["enabled"] = s.update_check;
  view["lastChecked"] = s.last_attempt ? Json(*s.last_attempt) : Json(nullptr);
  view["installedVersion"] = to_string(installed_);
  view["newestSeen"] = version_or_null(s.last_seen_version);
  view["notice"] = notice ? Json(to_string(*s.last_seen_version)) : Json(nullptr);
  if (last_result_) {
    Json result = Json::object();
    result["code"] = code(last_result_->outcome);
    result["version"] = version_or_null(last_result_->version);
    view["result"] = std::move(result);
  } else {
    view["result"] = nullptr;
  }
  view["checking"] = checking_;
  view["offer"] = offer_ != OfferStatus::NotOffered;
  return view;
}

// Plans the first check 60 to 300 seconds ahead. If the last attempt is under an hour old, the
// check also waits until a day plus up to 30 minutes after it, so repeated restarts do not cause
// repeated requests. With now 10000, last 9000 and both jitters 0, the result is max(10060, 95400)
// = 95400. An attempt dated in the future is ignored.
std::uint64_t Notice::first_check_at() {
  const auto j1 = std::min<std::uint64_t>(parts_.jitter->below(241), 240);
  const auto j2 = std::min<std::uint64_t>(parts_.jitter->below(1801), 1800);
  const auto now = parts_.clock->now();
  auto t = add_saturating(now, 60 + j1);
  if (const auto last = store_.last_attempt; last && now >= *last && now - *last <= 3599)
    t = std::max(t, add_saturating(add_saturating(*last, kDay), j2));
  return t;
}

// Takes over the new state even when saving fails, unlike save_strictly, so the running program
// carries on with it. An unchanged store is not written.
void Notice::persist(const Store& next) {
  if (next != store_ && !save_store(data_dir_, next))
    weftline_log::warn(kLogTarget, "update notice", {{"result", "settings_not_saved"}});
  store_ = next;
}

void Notice::emit(const Json& view) const {
  try {
    parts_.sink->emit(view);
  } catch (...) {
    // A view the page misses is replaced by the next one.
  }
}

std::optional<std::uint64_t> Notice::next_check() const {
  std::lock_guard lock(mutex_);
  return next_check_;
}

StateResult Notice::get() {
  std::lock_guard lock(mutex_);
  return ui_state();
}

// Runs the change and builds the view under one lock, so the view matches the change exactly. A
// change that returns false gives a Storage error and emits nothing. The change must not call
// anything that locks mutex_ again.
StateResult Notice::apply(const std::function<bool()>& change) {
  Json view;
  {
    std::lock_guard lock(mutex_);
    if (!change()) return std::unexpected(NoticeError::Storage);
    view = ui_state();
  }
  emit(view);
  return view;
}

// Leaves store_ untouched when the write fails, so a user's choice is never shown as accepted
// without being on disk.
bool Notice::save_strictly(const Store& next) {
  if (next != store_ && !save_store(data_dir_, next)) return false;
  store_ = next;
  return true;
}

// Turning checks on also answers the offer; turning them off forgets the version seen, which
// removes any notice.
StateResult Notice::set_enabled(bool enabled) {
  auto view = apply([&] {
    Store next = store_;
    next.update_check = enabled;
    if (enabled) {
      next.offer_state = OfferState::Answered;
      record_run(next, installed_);
    } else {
      next.last_seen_version.reset();
    }
    // Read before save_strictly replaces store_. Enabling twice therefore keeps the existing
    // schedule.
    const bool was_on = store_.update_check;
    if (!save_strictly(next)) return false;
    if (enabled) {
      offer_ = OfferStatus::NotOffered;
      if (!was_on) next_check_ = first_check_at();
    } else {
      next_check_.reset();
    }
    return true;
  });
  if (!view) return view;
  if (enabled) ensure_task();
  wake_.notify_one();  // the task reads the new schedule at once
  return view;
}

// Dismissing an offer that is not showing leaves the store as it is, but a view is still emitted.
StateResult Notice::dismiss(DismissKind kind) {
  return apply([&] {
    Store next = store_;
    const bool answering = kind == DismissKind::Offer && offer_ != OfferStatus::NotOffered;
    if (kind == DismissKind::Notice) next.dismissed_version = next.last_seen_version;
    if (answering) {
      next.offer_state = OfferState::Answered;
      record_run(next, installed_);
    }
    if (!save_strictly(next)) return false;
    if (answering) offer_ = OfferStatus::NotOffered;
    return true;
  });
}

// Recording the installed version once the offer is on screen keeps the next start from making it
// due again. The offer stays in the view as Shown until it is answered, and further calls change
// nothing.
StateResult Notice::offer_shown() {
  return apply([&] {
    if (offer_ == OfferStatus::Due) {
      Store next = store_;
      record_run(next, installed_);
      offer_ = OfferStatus::Shown;
      persist(next);
    }
    return true;
  });
}

bool Notice::after_device_reset() {
  return apply([&] {
           Store next = store_;
           record_run(next, installed_);
           offer_ = OfferStatus::NotOffered;
           persist(next);
           return true;
         })
      .has_value();
}

void Notice::on_engine_running(std::size_t peers) {
  // Only the first report counts; later ones return before touching the store.
  if (running_seen_.exchange(true, std::memory_order_acq_rel)) return;
  (void)apply([&] {
    Store next = store_;
    if (next.update_check || next.offer_state == OfferState::Answered) {
      record_run(next, installed_);
      offer_ = OfferStatus::NotOffered;
    } else if (!next.last_run_version) {
      // An offer owed from an earlier run that was never shown becomes due again, whatever the
      // number of peers.
      if (next.offer_owed) {
        offer_ = OfferStatus::Due;
      } else if (peers > 0) {
        // An earlier installation with paired devices recorded no version: it is owed the offer.
        next.offer_owed = true;
        offer_ = OfferStatus::Due;
      } else {
        next.last_run_version = installed_;  // a first installation is offered nothing
      }
    } else if (*next.last_run_version < installed_) {
      offer_ = OfferStatus::Due;  // the older version stays recorded until the offer is answered
    } else if (*next.last_run_version > installed_) {
      // After a downgrade the lower version is recorded, so a later upgrade counts as one and can
      // bring the offer.
      record_run(next, installed_);
    }
    persist(next);
    return true;
  });
}

// Returns nothing when another check is running, or when checking is off and the check is not
// forced. The lock is released during the fetch, so settings can change meanwhile, and checking_
// keeps a second check out.
std::optional<Json> Notice::check(bool force) {
  Json view;
  {
    std::lock_guard lock(mutex_);
    if (checking_ || (!force && !store_.update_check)) return std::nullopt;
    checking_ = true;
    Store next = store_;
    // Saved before the fetch, so an attempt cut short by an exit still holds back the first check
    // of the next start.
    next.last_attempt = parts_.clock->now();
    persist(next);
    view = ui_state();
  }
  emit(view);

  const FetchResult fetched = parts_.source->fetch();

  {
    std::lock_guard lock(mutex_);
    checking_ = false;
    // Failed stands unless the fetch gave a version or NoInformation.
    LastResult result{CheckOutcome::Failed, std::nullopt};
    const Version* found = std::get_if<Version>(&fetched);
    if (std::holds_alternative<NoInformation>(fetched)) result.outcome = CheckOutcome::NoInformation;
    if (found) {
      if (*found < installed_)
        result = {CheckOutcome::Lower, std::nullopt};
      else if (*found == installed_)
        result = {CheckOutcome::Latest, *found};
      else
        result = {CheckOutcome::Newer, *found};
    }
    weftline_log::info(kLogTarget, "update check", {{"result", log_name(result.outcome)}});
    // Copied afresh, because the store may have changed during the fetch. A version lower than the
    // installed one is stored too, but ui_state shows no notice for it.
    Store next = store_;
    // Only while checking is on at this moment: a forced check with checking off records nothing.
    if (found && next.update_check) next.last_seen_version = *found;
    last_result_ = result;
    const auto j = std::min<std::uint64_t>(parts_.jitter->below(1801), 1800);
    const auto now = parts_.clock->now();
    // A forced check also moves the schedule a day on. If checking was turned off during the
    // fetch, next_check_ is empty and stays so.
    if (next_check_) next_check_ = add_saturating(add_saturating(now, kDay), j);
    persist(next);
    view = ui_state();
  }
  emit(view);
  return view;
}

// If a check is already running, this returns the current view without waiting for its result.
StateResult Notice::check_now() {
  auto view = check(true);
  if (view) return std::move(*view);
  return get();
}

void Notice::ensure_task() {
  // The runtime is tested first, so the started flag is set only when a task is really spawned;
  // the exchange lets just one caller through.
  if (!runtime_ || task_started_.exchange(true, std::memory_order_acq_rel)) return;
  (void)weftline_async::spawn(runtime_->executor, run_task(shared_from_this()));
}

// Holding self keeps the object alive as long as the coroutine exists.
boost::asio::awaitable<void> Notice::run_task(std::shared_ptr<Notice> self) {
  auto& clock = *self->runtime_->clock;
  auto& parts = self->parts_;
  for (;;) {
    const auto planned = self->next_check();
    if (!planned) {
      auto woken = self->wake_.notified();
      co_await std::move(woken);
      continue;
    }
    const auto now = parts.clock->now();
    const auto due = self->next_check();
    if (due && *due <= now) {
      auto job = weftline_async::spawn_blocking(self->runtime_->blocking, [self] { return self->check(false); });
      auto answered = co_await std::move(job);
      // A check that was refused leaves the due time in the past, so without this pause the loop
      // would spin.
      if (!answered || !*answered) {
        auto pause = clock.sleep_for(std::chrono::seconds(1));
        co_await std::move(pause);
      }
      continue;
    }
    const auto wait = *planned > now ? *planned - now : 0;
    // Capped at 100 years, 3153600000 seconds, so a saturated time fits the signed count. Waking
    // early is harmless: the loop reads the plan and the wall clock again.
    const auto deadline =
        clock.now() +
        std::chrono::seconds(static_cast<std::int64_t>(std::min<std::uint64_t>(wait, 100ull * 365 * kDay)));
    auto either =
        weftline_async::select(weftline_async::on_notify(self->wake_), weftline_async::on_deadline(clock, deadline));
    (void)co_await std::move(either);
  }
}

}  // namespace quillmar_desktop::update_notice
