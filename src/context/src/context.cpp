/*
 * Answers lookups against constant tables: which commands a window may invoke, which embedded
 * asset has a path, and what the icon's pixels are. A caller takes the pointer from find_asset,
 * checks it for null and hands the asset to decompress.
 */
#include "quillmar_desktop/context/context.hpp"

#include <algorithm>
#include <brotli/decode.h>

#include "quillmar_desktop/context/assets.hpp"

namespace quillmar_desktop::context {

bool command_allowed(std::string_view window_label, std::string_view command) noexcept {
  // Both comparisons are exact and case-sensitive, so a label such as "main2" is refused whatever
  // the command.
  return window_label == main_window.label && std::ranges::find(access_list, command) != access_list.end();
}

namespace {

// A filled disc in the accent colour with a lighter ring: legible at 32 pixels on light and
// dark panels alike.
constexpr auto make_icon() {
  std::array<std::uint8_t, window_icon_size * window_icon_size * 4> px{};
  constexpr int n = window_icon_size;
  for (int y = 0; y < n; ++y) {
    for (int x = 0; x < n; ++x) {
      // Doubling keeps the centre, which lies between pixels 15 and 16, in whole numbers: x = 0
      // gives -31 and x = 16 gives 1.
      const int dx = 2 * x + 1 - n;
      const int dy = 2 * y + 1 - n;
      const int d2 = dx * dx + dy * dy;  // in half-pixels squared
      const auto at = static_cast<std::size_t>((y * n + x) * 4);
      if (d2 > (n - 1) * (n - 1)) continue;  // transparent outside the disc
      const bool ring = d2 > (n - 8) * (n - 8) / 4 && d2 < (n - 4) * (n - 4) / 4;
      px[at + 0] = ring ? 0xe3 : 0x1a;
      px[at + 1] = ring ? 0xec : 0x5f;
      px[at + 2] = ring ? 0xfc : 0xd6;
      px[at + 3] = 0xff;
    }
  }
  return px;
}

constexpr auto icon = make_icon();

}  // namespace

const std::array<std::uint8_t, window_icon_size * window_icon_size * 4>& window_icon() noexcept { return icon; }

const Asset* find_asset(std::string_view path) noexcept {
  const auto table = assets();
  const auto it = std::ranges::find(table, path, &Asset::path);
  return it == table.end() ? nullptr : &*it;
}

std::expected<std::string, AssetError> decompress(const Asset& asset) {
  std::string out(asset.size, '\0');
  // In: the room in the buffer; out: the bytes written. A longer stream makes the decoder fail, a
  // shorter one is caught by comparing the count.
  std::size_t decoded = out.size();
  const BrotliDecoderResult r = BrotliDecoderDecompress(asset.brotli.size(), asset.brotli.data(), &decoded,
                                                        reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || decoded != asset.size) return std::unexpected(AssetError::corrupt);
  return out;
}

}  // namespace quillmar_desktop::context
