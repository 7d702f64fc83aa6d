/*
 * Holds the latest staged folder and the latest staged drop, each under its own mutex.
 */
#include "quillmar_desktop/transfer_ui/staging.hpp"

namespace quillmar_desktop::transfer_ui {

void Staging::set_folder(StagedFolder folder) {
  std::lock_guard lock(folder_mutex_);
  folder_ = std::move(folder);
}

std::optional<StagedFolder> Staging::folder() const {
  std::lock_guard lock(folder_mutex_);
  return folder_;
}

void Staging::set_drop(StagedDrop drop) {
  std::lock_guard lock(drop_mutex_);
  drop_ = std::move(drop);
}

// Hands the drop out once; an outdated id returns nothing and leaves the current drop in place.
std::optional<StagedDrop> Staging::take_drop(std::uint32_t id) {
  std::lock_guard lock(drop_mutex_);
  if (!drop_ || drop_->id != id) return std::nullopt;
  auto out = std::move(drop_);
  drop_.reset();
  return out;
}

}  // namespace quillmar_desktop::transfer_ui
