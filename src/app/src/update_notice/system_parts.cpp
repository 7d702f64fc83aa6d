/*
 * Supplies the working parts that Notice is built from: wall clock, jitter, view sink and version
 * source. make_notice joins them with the application's version and hands them to Notice::create,
 * while the source comes from the caller, for instance from site_source.
 */
#include <fmt/format.h>

#include <chrono>
#include <mutex>
#include <random>

#include "quillmar_desktop/context/context.hpp"
#include "quillmar_desktop/update_notice/https_source.hpp"
#include "quillmar_desktop/update_notice/notice.hpp"
#include "weftline_log/log.hpp"

namespace quillmar_desktop::update_notice {

namespace {

// Whole seconds since the Unix epoch, with times before it given as 0. The system clock can be set
// back or forward, so successive values may decrease.
class SystemWallClock final : public WallClock {
 public:
  std::uint64_t now() override {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
  }
};

// below(241) gives 0 to 240. Zero is handled first because n - 1 would wrap to the largest value.
// The mutex is needed because each draw changes the engine's state.
class RandomJitter final : public Jitter {
 public:
  std::uint64_t below(std::uint64_t n) override {
    if (n == 0) return 0;
    std::lock_guard lock(mutex_);
    return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(engine_);
  }

 private:
  std::mutex mutex_;
  std::mt19937_64 engine_{std::random_device{}()};
};

// A view is dropped without notice if there is no shell or it cannot be turned into text.
class ShellSink final : public StateSink {
 public:
  explicit ShellSink(std::shared_ptr<ShellPort> shell) : shell_(std::move(shell)) {}
  void emit(const Json& view) override {
    auto text = engine_bridge::model::dump(view);
    if (shell_ && text) (void)shell_->emit("update-notice-state", std::move(*text));
  }

 private:
  std::shared_ptr<ShellPort> shell_;
};

// Reports every fetch as Failed, so checks still run and show a result.
class UnreachableSource final : public NoticeSource {
 public:
  FetchResult fetch() override { return Failed{}; }
};

}  // namespace

std::shared_ptr<NoticeSource> unreachable_source() { return std::make_shared<UnreachableSource>(); }
std::shared_ptr<WallClock> system_wall_clock() { return std::make_shared<SystemWallClock>(); }
std::shared_ptr<Jitter> random_jitter() { return std::make_shared<RandomJitter>(); }
std::shared_ptr<StateSink> shell_sink(std::shared_ptr<ShellPort> shell) {
  return std::make_shared<ShellSink>(std::move(shell));
}

// Always returns a usable source: if the HTTPS one cannot be built, a warning is logged and the
// unreachable source takes its place.
std::shared_ptr<NoticeSource> site_source() {
  auto source = https_source(fmt::format("https://{}{}", context::site_host, kNoticePath), {});
  if (source) return std::move(*source);
  weftline_log::warn("quillmar_desktop::update_notice", "update notice", {{"result", "no_trust_anchors"}});
  return unreachable_source();
}

std::shared_ptr<Notice> make_notice(std::shared_ptr<ShellPort> shell, std::optional<std::filesystem::path> data_dir,
                                    std::shared_ptr<NoticeSource> source, std::optional<TaskRuntime> runtime) {
  return Notice::create(
      std::move(data_dir),
      Collaborators{std::move(source), system_wall_clock(), random_jitter(), shell_sink(std::move(shell))},
      installed_version(context::app_version), std::move(runtime));
}

}  // namespace quillmar_desktop::update_notice
