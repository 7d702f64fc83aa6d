// What the page's own scheme answers for one request: an embedded asset with its exact
// content type and the content security policy, or 404.
#pragma once

#include <string>
#include <string_view>

namespace quillmar_desktop::shell {

inline constexpr std::string_view kScheme = "quillmar";
inline constexpr std::string_view kHost = "localhost";
inline constexpr std::string_view kStartUri = "quillmar://localhost/index.html";

struct AssetResponse {
  int status = 404;
  std::string reason = "Not Found";
  std::string content_type = "text/plain";
  std::string body;
};

// `host` and `path` of a quillmar:// request. Only the host "localhost" is served.
AssetResponse serve_asset(std::string_view host, std::string_view path);

// Whether a navigation to `uri` stays inside the page's origin.
bool within_origin(std::string_view uri);

}  // namespace quillmar_desktop::shell
