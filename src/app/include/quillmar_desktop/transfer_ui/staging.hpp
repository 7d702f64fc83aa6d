// Where a chosen destination folder and the last dropped files wait for the user's next step.
// Folder choices and drops draw their ids from one counter, so the two never share an id.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <vector>

#include "quillmar_desktop/app.hpp"

namespace quillmar_desktop::transfer_ui {

struct StagedFolder {
  std::uint32_t id = 0;
  std::filesystem::path path;
};

struct StagedDrop {
  std::uint32_t id = 0;
  std::vector<std::filesystem::path> files;
};

class Staging {
 public:
  // The next id: the previous plus one, wrapping at 2^32; the first is 1.
  std::uint32_t next_id() noexcept { return next_.fetch_add(1, std::memory_order_relaxed) + 1; }

  void set_folder(StagedFolder folder);
  std::optional<StagedFolder> folder() const;
  void set_drop(StagedDrop drop);
  // Takes the staged drop out when its id matches; otherwise leaves it.
  std::optional<StagedDrop> take_drop(std::uint32_t id);

 private:
  std::atomic<std::uint32_t> next_{0};
  mutable std::mutex folder_mutex_;
  std::optional<StagedFolder> folder_;
  std::mutex drop_mutex_;
  std::optional<StagedDrop> drop_;
};

// The blocking-pool job for one drop on the main window: stat each path (following links),
// stage the regular files under a new id and emit "transfer-drop" {"dropId","files","folders"}.
void classify_drop(const App& app, std::vector<std::filesystem::path> paths);

}  // namespace quillmar_desktop::transfer_ui
