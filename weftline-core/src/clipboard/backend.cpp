#include "weftline_core/clipboard/backend.hpp"

#include <condition_variable>
#include <thread>

namespace weftline_core::clipboard {

void ClipboardReports::report(Observation observation) {
  {
    std::optional<Observation> replaced;  // an untaken text goes (and wipes itself) outside the lock
    std::lock_guard lock(shared_->observation_mutex);
    replaced.swap(shared_->pending_observation);
    shared_->pending_observation.emplace(std::move(observation));
  }
  shared_->observation_signal.notify_one();
}

void ClipboardReports::failed() {
  {
    std::lock_guard lock(shared_->status_mutex);
    shared_->backend_status = BackendStatus::Failed;
  }
  shared_->status_signal.notify_one();
}

void ClipboardReports::recovered() {
  {
    std::lock_guard lock(shared_->status_mutex);
    shared_->backend_status = BackendStatus::Working;
  }
  shared_->status_signal.notify_one();
}

std::optional<Observation> ClipboardReports::take_observation() {
  std::lock_guard lock(shared_->observation_mutex);
  std::optional<Observation> out;
  out.swap(shared_->pending_observation);
  return out;
}

BackendStatus ClipboardReports::take_status() {
  std::lock_guard lock(shared_->status_mutex);
  return std::exchange(shared_->backend_status, BackendStatus::None);
}

namespace {

// The answer of one apply thread, or the end of the wait for it.
struct ApplyWait {
  std::mutex m;
  std::condition_variable cv;
  std::optional<bool> answer;
  bool expired = false;
};

class DeadlineWaiter final : public weftline_async::Clock::Waiter {
 public:
  explicit DeadlineWaiter(std::shared_ptr<ApplyWait> wait) : Waiter(std::monostate{}), wait_(std::move(wait)) {}
  void complete(boost::system::error_code) override {
    {
      std::lock_guard lock(wait_->m);
      wait_->expired = true;
    }
    wait_->cv.notify_all();
  }

 private:
  std::shared_ptr<ApplyWait> wait_;
};

}  // namespace

BackendSink::BackendSink(std::shared_ptr<ClipboardBackend> backend, std::shared_ptr<weftline_async::Clock> clock,
                         BackendSinkLimits limits)
    : backend_(std::move(backend)),
      clock_(std::move(clock)),
      limits_(limits),
      busy_(std::make_shared<std::atomic<bool>>(false)) {}

bool BackendSink::reports_own_writes() const { return !backend_->capabilities().own_writes_suppressed; }

bool BackendSink::apply(std::string_view text) {
  if (!backend_->capabilities().apply) return false;
  if (busy_->exchange(true)) return false;  // an earlier apply is still stuck
  auto wait = std::make_shared<ApplyWait>();
  auto copy = std::make_shared<SecretString>(text);
  const auto deadline = clock_->now() + limits_.apply_wait;
  try {
    std::thread([backend = backend_, copy, wait, busy = busy_]() mutable {
      const bool ok = backend->apply(copy->view());
      copy.reset();
      busy->store(false);  // before the answer, so that the next apply never finds it set
      {
        std::lock_guard lock(wait->m);
        wait->answer = ok;
      }
      wait->cv.notify_all();
    }).detach();
  } catch (const std::system_error&) {
    busy_->store(false);
    return false;
  }
  clock_->start_wait(deadline, std::make_shared<DeadlineWaiter>(wait), {});
  std::unique_lock lock(wait->m);
  wait->cv.wait(lock, [&] { return wait->answer.has_value() || wait->expired; });
  return wait->answer.value_or(false);
}

}  // namespace weftline_core::clipboard
