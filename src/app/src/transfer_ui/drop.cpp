#include <limits>
#include <system_error>

#include "quillmar_desktop/engine_bridge/model.hpp"
#include "quillmar_desktop/transfer_ui/staging.hpp"

namespace quillmar_desktop::transfer_ui {

void classify_drop(const App& app, std::vector<std::filesystem::path> paths) {
  if (!app.staging) return;
  std::vector<std::filesystem::path> files;
  std::uint32_t folders = 0;
  for (auto& path : paths) {
    // Following links: a link counts as what it points to and is staged under its own path.
    // Nothing is opened; a path that cannot be stat'ed (vanished, dangling) is left out.
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    if (ec) continue;
    if (status.type() == std::filesystem::file_type::regular) {
      files.push_back(std::move(path));
    } else if (status.type() == std::filesystem::file_type::directory) {
      if (folders < std::numeric_limits<std::uint32_t>::max()) ++folders;
    }
  }
  const auto count = files.size() < std::numeric_limits<std::uint32_t>::max()
                         ? static_cast<std::uint32_t>(files.size())
                         : std::numeric_limits<std::uint32_t>::max();
  const auto id = app.staging->next_id();
  app.staging->set_drop(StagedDrop{id, std::move(files)});

  engine_bridge::model::Json payload = engine_bridge::model::Json::object();
  payload["dropId"] = id;
  payload["files"] = count;
  payload["folders"] = folders;
  auto text = engine_bridge::model::dump(payload);
  if (app.shell && text) (void)app.shell->emit("transfer-drop", std::move(*text));
}

}  // namespace quillmar_desktop::transfer_ui
