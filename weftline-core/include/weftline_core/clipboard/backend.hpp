// The engine's view of the system clipboard: the backend interface, the hand-over point where
// the watcher leaves its newest observation and the backend's health, and the sink that places
// received text on the clipboard from a short-lived thread with a bounded wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <variant>

#include "weftline_async/clock.hpp"
#include "weftline_async/notify.hpp"
#include "weftline_clipboard/clipboard.hpp"
#include "weftline_core/clipboard/core.hpp"

namespace weftline_core::clipboard {

using weftline_clipboard::Classified;
using weftline_clipboard::WatchMode;

// Why the clipboard cannot be used, numbered as in the engine's clipboard status (which adds
// no backend 0 and backend error 3).
enum class BackendUnavailable : std::uint8_t { NoSession = 1, UnsupportedSession = 2 };

struct BackendCapabilities {
  bool apply = false;
  bool concealed = false;
  bool own_writes_suppressed = false;
  WatchMode mode = WatchMode::None;
  std::optional<BackendUnavailable> unavailable;
  friend bool operator==(const BackendCapabilities&, const BackendCapabilities&) = default;
};

// What the watcher saw: a text, or the size of one too large to take.
class Observation {
 public:
  struct Oversize {
    std::uint64_t size = 0;
  };
  static Observation text(SecretString t) { return Observation(std::move(t)); }
  static Observation oversize(std::uint64_t size) { return Observation(Oversize{size}); }
  const SecretString* text() const noexcept { return std::get_if<SecretString>(&value_); }
  SecretString* text() noexcept { return std::get_if<SecretString>(&value_); }
  std::optional<std::uint64_t> oversize() const noexcept {
    if (auto* o = std::get_if<Oversize>(&value_)) return o->size;
    return std::nullopt;
  }

 private:
  explicit Observation(std::variant<SecretString, Oversize> v) : value_(std::move(v)) {}
  std::variant<SecretString, Oversize> value_;
};

enum class BackendStatus : std::uint8_t { Working = 0, Failed = 1, None = 2 };

struct ReportShared {
  std::mutex status_mutex;
  BackendStatus backend_status = BackendStatus::None;  // reported and not yet taken
  std::mutex observation_mutex;
  std::optional<Observation> pending_observation;  // only the newest counts
  weftline_async::Notify observation_signal;        // woken by every report
  weftline_async::Notify status_signal;             // woken by every failure or recovery
};

// The producer side is called from the watcher thread (and from `start`); the takers are the
// engine's two backend tasks.
class ClipboardReports {
 public:
  ClipboardReports() : shared_(std::make_shared<ReportShared>()) {}
  explicit ClipboardReports(std::shared_ptr<ReportShared> shared) : shared_(std::move(shared)) {}

  void report(Observation observation);
  void failed();
  void recovered();

  // Takes the pending observation, leaving the slot empty.
  std::optional<Observation> take_observation();
  // Takes the status, leaving none.
  BackendStatus take_status();

  const std::shared_ptr<ReportShared>& shared() const noexcept { return shared_; }

 private:
  std::shared_ptr<ReportShared> shared_;
};

class ClipboardBackend {
 public:
  virtual ~ClipboardBackend() = default;
  // `capabilities`, `start` and `set_watching` return at once; the others may block and are
  // called from blocking code only.
  virtual BackendCapabilities capabilities() const = 0;
  virtual void start(ClipboardReports reports, bool watching) = 0;
  virtual void set_watching(bool on) = 0;
  virtual bool apply(std::string_view text) = 0;
  virtual Classified read_now() = 0;
  virtual bool write_private(std::string_view text) = 0;
  virtual void clear_if_holds(const Digest& digest) = 0;
  virtual void stop() = 0;
};

// Places received text on the system clipboard.
class ClipboardSink {
 public:
  virtual ~ClipboardSink() = default;
  virtual bool apply(std::string_view text) = 0;
  // True when the clipboard reports an applied text back as if the user had copied it.
  virtual bool reports_own_writes() const = 0;
};

struct BackendSinkLimits {
  // How long `apply` waits for the clipboard.
  std::chrono::milliseconds apply_wait{2000};
};

// Applies text through the backend on a short-lived thread and waits for it on the injectable
// clock. At most one such thread is outstanding: while one is stuck past its wait, `apply`
// answers false without starting another, so a hung clipboard cannot pile up threads.
class BackendSink final : public ClipboardSink {
 public:
  BackendSink(std::shared_ptr<ClipboardBackend> backend, std::shared_ptr<weftline_async::Clock> clock,
              BackendSinkLimits limits = {});
  bool apply(std::string_view text) override;
  bool reports_own_writes() const override;

 private:
  std::shared_ptr<ClipboardBackend> backend_;
  std::shared_ptr<weftline_async::Clock> clock_;
  BackendSinkLimits limits_;
  std::shared_ptr<std::atomic<bool>> busy_;
};

// The watcher's sink: its callbacks become reports.
class Forward final : public weftline_clipboard::ChangeSink {
 public:
  explicit Forward(ClipboardReports reports) : reports_(std::move(reports)) {}
  void text(SecretString text) override { reports_.report(Observation::text(std::move(text))); }
  void oversize(std::uint64_t size) override { reports_.report(Observation::oversize(size)); }
  void failed() override { reports_.failed(); }
  void recovered() override { reports_.recovered(); }

 private:
  ClipboardReports reports_;
};

}  // namespace weftline_core::clipboard
