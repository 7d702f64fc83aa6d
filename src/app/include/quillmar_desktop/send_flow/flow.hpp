// The send flow: an announced send that counts down five seconds on the application's clock
// before it goes out, the target choice the page is asked for when the target is not clear,
// and the default target they consult.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillmar_desktop/seams.hpp"
#include "quillmar_desktop/send_flow/default_target.hpp"

namespace quillmar_desktop::send_flow {

inline constexpr std::chrono::seconds kCountdown{5};

// The peer id when the snapshot is running and lists the peer as trusted with a direct or
// relayed link; otherwise none.
std::optional<std::string> sendable_peer(const engine_bridge::model::EngineSnapshot& snapshot,
                                         const std::string& peer_id);

// The default peer when it is sendable (never another peer); without a default, the only
// trusted peer when it is sendable.
std::optional<std::string> effective_target(const engine_bridge::model::EngineSnapshot& snapshot,
                                            const std::optional<std::string>& default_peer);

// Emits "send-ended" with the send id.
void emit_send_ended(const App& app, std::uint32_t id);

class Flow final : public SendFlow, public std::enable_shared_from_this<Flow> {
 public:
  explicit Flow(std::shared_ptr<DefaultTargetStore> target);

  void prune_default_target(const App& app, const engine_bridge::model::EngineSnapshot& snapshot) override;
  DefaultTarget default_target() const override;
  SendTrayView tray_view() const override;
  std::optional<Choice> take_choice(std::uint32_t id) override;
  bool has_choice() const override;
  bool has_pending_send() const override;
  std::optional<std::uint32_t> pending_send_id() const override;
  bool picking() const override;
  bool begin_picking() override;
  void end_picking() override;
  boost::asio::awaitable<DefaultTargetOutcome> set_default_target(App app, std::optional<std::string> peer_id) override;
  boost::asio::awaitable<void> record_last_used(App app, std::string peer_id, std::uint32_t sent) override;
  void cancel_send(const App& app, std::uint32_t id) override;
  boost::asio::awaitable<void> start_send(App app, std::vector<std::filesystem::path> files,
                                          std::optional<std::string> target, std::uint32_t folders) override;

 private:
  struct PendingSend {
    std::string peer_id;
    std::string name;
    std::vector<std::filesystem::path> files;
    std::uint32_t id = 0;
    std::uint32_t folders = 0;
  };
  struct TargetChoice {
    std::vector<std::filesystem::path> files;
    std::uint32_t id = 0;
    std::uint32_t folders = 0;
  };

  std::uint32_t next_id() noexcept { return counter_.fetch_add(1, std::memory_order_relaxed) + 1; }
  void ask_target(const App& app, std::vector<std::filesystem::path> files, std::uint32_t folders);
  boost::asio::awaitable<void> send_now(App app, std::string peer_id, std::vector<std::filesystem::path> files,
                                        std::uint32_t folders);
  boost::asio::awaitable<void> delayed_send(App app, std::uint32_t id);
  // Saves a change on the blocking pool; announces it when it took effect.
  boost::asio::awaitable<DefaultTargetStore::Stored> store(const App& app,
                                                           std::function<DefaultTarget(const DefaultTarget&)> change);
  void emit_default_target_changed(const App& app) const;
  void sync_send_view(const App& app) const;

  const std::shared_ptr<DefaultTargetStore> target_;
  mutable std::mutex mutex_;  // the flow record
  std::optional<PendingSend> pending_;
  std::optional<TargetChoice> choice_;
  std::atomic<std::uint32_t> counter_{0};
  std::atomic<bool> picking_{false};
};

}  // namespace quillmar_desktop::send_flow
