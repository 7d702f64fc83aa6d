// The one update notice of the process: the saved choices, the view the page receives, the
// one-time offer to turn checking on, the check and its daily schedule.
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "quillmar_desktop/engine_bridge/model.hpp"
#include "quillmar_desktop/seams.hpp"
#include "quillmar_desktop/update_notice/store.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/notify.hpp"

namespace quillmar_desktop::update_notice {

using engine_bridge::model::Json;

// What the notice document said: a version, nothing usable, or no usable answer at all.
struct NoInformation {
  friend bool operator==(NoInformation, NoInformation) = default;
};
struct Failed {
  friend bool operator==(Failed, Failed) = default;
};
using FetchResult = std::variant<Version, NoInformation, Failed>;

// {"schema": 1, "version": "x.y.z"}; anything else names nothing.
FetchResult parse_notice(std::span<const std::uint8_t> body);

class NoticeSource {
 public:
  virtual ~NoticeSource() = default;
  virtual FetchResult fetch() = 0;  // blocking
};
// Wall-clock seconds since the Unix epoch (0 before it).
class WallClock {
 public:
  virtual ~WallClock() = default;
  virtual std::uint64_t now() = 0;
};
class Jitter {
 public:
  virtual ~Jitter() = default;
  virtual std::uint64_t below(std::uint64_t n) = 0;  // 0 ≤ value < n; 0 when n is 0
};
class StateSink {
 public:
  virtual ~StateSink() = default;
  virtual void emit(const Json& view) = 0;
};

struct Collaborators {
  std::shared_ptr<NoticeSource> source;
  std::shared_ptr<WallClock> clock;
  std::shared_ptr<Jitter> jitter;
  std::shared_ptr<StateSink> sink;
};

// Where the background task runs: its executor, the blocking pool for the checks, and the
// clock it sleeps on.
struct TaskRuntime {
  boost::asio::any_io_executor executor;
  boost::asio::any_io_executor blocking;
  std::shared_ptr<weftline_async::Clock> clock;
};

enum class CheckOutcome : std::uint8_t { Newer, Latest, Lower, NoInformation, Failed };
enum class OfferStatus : std::uint8_t { NotOffered, Due, Shown };

class Notice final : public UpdateNotice, public std::enable_shared_from_this<Notice> {
 public:
  // Loads the store and, with checking on, schedules the first check and starts the task
  // (without a runtime no task ever runs). Emits nothing.
  static std::shared_ptr<Notice> create(std::optional<std::filesystem::path> data_dir, Collaborators parts,
                                        Version installed, std::optional<TaskRuntime> runtime);

  void on_engine_running(std::size_t peers) override;
  StateResult get() override;
  StateResult set_enabled(bool enabled) override;
  StateResult check_now() override;
  StateResult dismiss(DismissKind kind) override;
  StateResult offer_shown() override;
  bool after_device_reset() override;

  // One check; nothing when one is in flight, or (unforced) while checking is off.
  std::optional<Json> check(bool force);

  // For the tests: the next scheduled check, in wall-clock seconds.
  std::optional<std::uint64_t> next_check() const;

 private:
  Notice(std::optional<std::filesystem::path> data_dir, Collaborators parts, Version installed,
         std::optional<TaskRuntime> runtime);

  struct LastResult {
    CheckOutcome outcome;
    std::optional<Version> version;
  };

  Json ui_state() const;                  // lock held
  std::uint64_t first_check_at();         // lock held
  void persist(const Store& next);        // lock held: saves when changed, logs a failure
  bool save_strictly(const Store& next);  // lock held: saves when changed; false leaves all as it was
  // Runs `change` under the lock (false: a storage failure, nothing emitted), then emits
  // and answers the view built before unlocking.
  StateResult apply(const std::function<bool()>& change);
  void emit(const Json& view) const;
  void ensure_task();
  // Forever; ends only when the run time aborts it at shut-down.
  static boost::asio::awaitable<void> run_task(std::shared_ptr<Notice> self);

  const std::optional<std::filesystem::path> data_dir_;
  const Collaborators parts_;
  const Version installed_;
  const std::optional<TaskRuntime> runtime_;

  mutable std::mutex mutex_;
  Store store_;
  std::optional<std::uint64_t> next_check_;
  std::optional<LastResult> last_result_;
  OfferStatus offer_ = OfferStatus::NotOffered;
  bool checking_ = false;

  weftline_async::Notify wake_;
  mutable std::atomic<std::uint64_t> seq_{0};
  std::atomic<bool> task_started_{false};
  std::atomic<bool> running_seen_{false};
};

}  // namespace quillmar_desktop::update_notice

namespace quillmar_desktop::update_notice {

// The application's collaborators: the system's wall clock, a seeded pseudo-random jitter,
// and a sink that emits "update-notice-state" through the shell.
std::shared_ptr<WallClock> system_wall_clock();
std::shared_ptr<Jitter> random_jitter();
std::shared_ptr<StateSink> shell_sink(std::shared_ptr<ShellPort> shell);
// A source that reaches no site: every check fails.
std::shared_ptr<NoticeSource> unreachable_source();
// The maker's site over HTTPS, trusting the built-in Mozilla roots only.
std::shared_ptr<NoticeSource> site_source();

// The application's update notice over `source`; with a runtime the daily checks run.
std::shared_ptr<Notice> make_notice(std::shared_ptr<ShellPort> shell, std::optional<std::filesystem::path> data_dir,
                                    std::shared_ptr<NoticeSource> source, std::optional<TaskRuntime> runtime);

}  // namespace quillmar_desktop::update_notice
