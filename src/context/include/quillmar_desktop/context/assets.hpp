#pragma once
// The embedded web user interface: each file of the web build, stored brotli-compressed and
// decompressed when the shell serves it.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace quillmar_desktop::context {

struct Asset {
  std::string_view path;  // absolute within the page's origin: "/index.html", "/assets/index-<hash>.js"
  std::string_view mime;
  std::span<const unsigned char> brotli;
  std::size_t size;  // decompressed
};

enum class AssetError : std::uint8_t { corrupt };

constexpr std::string_view message(AssetError e) noexcept {
  switch (e) {
    case AssetError::corrupt:
      return "an embedded asset does not decompress to its recorded size";
  }
  return "unknown asset error";
}

/** The whole table, in path order. Generated from the web build. */
std::span<const Asset> assets() noexcept;

/** The asset at an absolute path, or nullptr. */
const Asset* find_asset(std::string_view path) noexcept;

/** The asset's bytes as served. */
std::expected<std::string, AssetError> decompress(const Asset& asset);

}  // namespace quillmar_desktop::context
