/*
 * Answers requests of the page's scheme from the embedded assets and tells which URIs stay within
 * the page.
 */
#include "quillmar_desktop/shell/asset_response.hpp"

#include "quillmar_desktop/context/assets.hpp"

namespace quillmar_desktop::shell {

AssetResponse serve_asset(std::string_view host, std::string_view path) {
  AssetResponse r;
  if (host != kHost) return r;
  const context::Asset* asset = context::find_asset(path);
  // An unknown path, like a foreign host, gets the 404 defaults of AssetResponse.
  if (!asset) return r;
  auto bytes = context::decompress(*asset);
  if (!bytes) {
    r.status = 500;
    r.reason = "Internal Server Error";
    return r;
  }
  r.status = 200;
  r.reason = "OK";
  r.content_type = std::string(asset->mime);
  r.body = std::move(*bytes);
  return r;
}

bool within_origin(std::string_view uri) {
  constexpr std::string_view origin = "quillmar://localhost/";
  return uri.starts_with(origin) || uri == "quillmar://localhost";
}

}  // namespace quillmar_desktop::shell
