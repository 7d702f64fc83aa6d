// The tray, the send flow, the update notice and the notifications, as the commands, set-up
// and the engine bridge's sink reach them. Their real forms come with the tray and send-flow
// work; until then `standin_services` gives stand-ins that act like a missing facility: no
// tray, no send target, an update notice whose every operation fails as "storage", no
// notifications.
#pragma once

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "quillmar_desktop/app.hpp"
#include "quillmar_desktop/engine_bridge/model.hpp"

namespace quillmar_desktop {

class TrayState {
 public:
  virtual ~TrayState() = default;
  // Set-up's tray step: creates the icon; false (after logging why) when there is no tray.
  virtual bool install() = 0;
  // The tray-exists flag, read without the tray's lock.
  bool available() const noexcept { return exists_.load(std::memory_order_acquire); }
  virtual void set_snapshot(const engine_bridge::model::EngineSnapshot& snapshot) = 0;
  // Rebuilds the menu and icon (a theme change); blocking-pool work.
  virtual void rebuild_menu() = 0;

 protected:
  std::atomic<bool> exists_{false};
};

class SendFlow {
 public:
  virtual ~SendFlow() = default;
  // With every running snapshot: drops a default target that is no longer paired.
  virtual void prune_default_target(const engine_bridge::model::EngineSnapshot& snapshot) = 0;
};

class UpdateNotice {
 public:
  virtual ~UpdateNotice() = default;
  // Once per process, with the first running snapshot's number of peers.
  virtual void on_engine_running(std::size_t peers) = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void offer(const engine_bridge::model::PendingOffer& offer, const std::optional<std::string>& peer_name) = 0;
  virtual void clipboard(const std::optional<std::string>& sender_name, std::uint32_t length) = 0;
};

struct Services {
  std::shared_ptr<TrayState> tray;
  std::shared_ptr<SendFlow> send;
  std::shared_ptr<UpdateNotice> notice;
  std::shared_ptr<Notifier> notifier;
};

// The stand-ins, built by set-up from the shell and the data directory.
Services standin_services(std::shared_ptr<ShellPort> shell, std::optional<std::filesystem::path> data_dir);

}  // namespace quillmar_desktop
