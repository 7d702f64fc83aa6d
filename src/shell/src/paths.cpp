/*
 * Derives the per-user data directory from the environment and extracts local file paths from a
 * URI list.
 */
#include "quillmar_desktop/shell/paths.hpp"

#include <glib.h>

#include <memory>
#include <string>

#include "quillmar_desktop/context/context.hpp"

namespace quillmar_desktop::shell {

std::optional<std::filesystem::path> data_dir(const weftline_core::state::EnvLookup& env) {
  const std::filesystem::path id{std::string(context::identity.bundle_id)};
  // An empty or relative value is passed over and HOME is tried. With HOME=/home/u the result is
  // /home/u/.local/share and then the bundle id.
  if (auto xdg = env("XDG_DATA_HOME"); xdg && !xdg->empty() && xdg->front() == '/')
    return std::filesystem::path(*xdg) / id;
  if (auto home = env("HOME"); home && !home->empty() && home->front() == '/')
    return std::filesystem::path(*home) / ".local" / "share" / id;
  return std::nullopt;
}

namespace {
bool local_host(const char* host) {
  if (!host || !*host) return true;
  const std::string_view h(host);
  return h == "localhost" || h == g_get_host_name();
}
}  // namespace

std::vector<std::filesystem::path> paths_from_uri_list(std::string_view uri_list) {
  std::vector<std::filesystem::path> out;
  const std::string text(uri_list);
  std::unique_ptr<gchar*, decltype(&g_strfreev)> uris(g_uri_list_extract_uris(text.c_str()), g_strfreev);
  if (!uris) return out;
  for (gchar** u = uris.get(); *u; ++u) {
    gchar* host = nullptr;
    gchar* file = g_filename_from_uri(*u, &host, nullptr);
    // The conversion yields null for a URI that is not a file, such as http, and that entry is
    // skipped.
    if (file && local_host(host)) out.emplace_back(file);
    g_free(file);
    g_free(host);
  }
  return out;
}

}  // namespace quillmar_desktop::shell
