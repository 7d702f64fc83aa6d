/*
 * Checks the embedded assets against the web build on disk, and the fixed identity, window,
 * policy, command list and icon against literal values. The asset tests read the directory
 * QUILLMAR_UI_DIST names, so the table and that directory must come from the same build. Literals
 * are repeated here on purpose of comparison: changing such a constant means changing its
 * expectation too.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>

#include "quillmar_desktop/context/assets.hpp"
#include "quillmar_desktop/context/context.hpp"

namespace ctx = quillmar_desktop::context;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps line endings untouched for the byte comparison. A file that cannot be opened
// reads as an empty string.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

TEST(AssetTable, HoldsExactlyThePageItsScriptAndItsStyleSheetByteForByte) {
  const fs::path dist = QUILLMAR_UI_DIST;
  std::set<std::string> on_disk;
  for (const auto& e : fs::recursive_directory_iterator(dist)) {
    // Rebuilds the table's form of a path: relative to the build directory, forward slashes, one
    // leading slash.
    if (e.is_regular_file()) on_disk.insert("/" + fs::relative(e.path(), dist).generic_string());
  }
  std::set<std::string> embedded;
  for (const auto& a : ctx::assets()) embedded.insert(std::string(a.path));
  EXPECT_EQ(embedded, on_disk);
  // The set above would hide a path embedded twice; the table's own count does not.
  ASSERT_EQ(ctx::assets().size(), 3U);

  int scripts = 0;
  int sheets = 0;
  for (const auto& a : ctx::assets()) {
    auto bytes = ctx::decompress(a);
    ASSERT_TRUE(bytes.has_value()) << a.path;
    // The leading slash has to go, because joining an absolute path with / would discard dist.
    EXPECT_EQ(*bytes, read_file(dist / std::string(a.path.substr(1)))) << a.path;
    EXPECT_LT(a.brotli.size(), a.size) << a.path;
    if (a.path.starts_with("/assets/index-") && a.path.ends_with(".js")) ++scripts;
    if (a.path.starts_with("/assets/index-") && a.path.ends_with(".css")) ++sheets;
  }
  EXPECT_EQ(scripts, 1);
  EXPECT_EQ(sheets, 1);
  ASSERT_NE(ctx::find_asset("/index.html"), nullptr);
  EXPECT_EQ(ctx::find_asset("/index.html")->mime, "text/html; charset=utf-8");
  EXPECT_EQ(ctx::find_asset("/nope.html"), nullptr);
  // Lookup does not add the leading slash, so the relative form finds nothing.
  EXPECT_EQ(ctx::find_asset("index.html"), nullptr);
}

TEST(AssetTable, RefusesBytesThatDoNotDecompressToTheRecordedSize) {
  const ctx::Asset& real = *ctx::find_asset("/index.html");
  ctx::Asset shorter = real;
  // The buffer is now one byte too small for the stream, so the decoder itself reports failure.
  shorter.size -= 1;
  EXPECT_EQ(ctx::decompress(shorter).error(), ctx::AssetError::corrupt);
  ctx::Asset cut = real;
  // Half the stream ends before the decoder is finished, while the recorded size stays right.
  cut.brotli = real.brotli.first(real.brotli.size() / 2);
  EXPECT_EQ(ctx::decompress(cut).error(), ctx::AssetError::corrupt);
}

TEST(Context, IdentityWindowAndPolicy) {
  EXPECT_EQ(ctx::app_version, "0.8.6");
  EXPECT_EQ(ctx::identity.product_name, "quillmar");
  EXPECT_EQ(ctx::identity.package_name, "quillmar-desktop");
  EXPECT_EQ(ctx::identity.description, "quillmar desktop app");
  EXPECT_EQ(ctx::identity.bundle_id, "app.quillmar.desktop");
  EXPECT_TRUE(ctx::built_in_relay_url.starts_with("wss://"));
  EXPECT_EQ(ctx::main_window.label, "main");
  EXPECT_EQ(ctx::main_window.title, "quillmar");
  EXPECT_EQ(ctx::main_window.width, 1120);
  EXPECT_EQ(ctx::main_window.height, 720);
  EXPECT_EQ(ctx::main_window.min_width, 720);
  EXPECT_EQ(ctx::main_window.min_height, 480);
  EXPECT_FALSE(ctx::main_window.visible);
  EXPECT_EQ(ctx::content_security_policy,
            "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; font-src 'self'; "
            "connect-src 'none'");
}

TEST(Context, AccessListAdmitsExactlyTheCommandsToTheMainWindow) {
  // The set drops duplicates, so a size of 52 shows that the 52 entries are all different.
  std::set<std::string_view> names(ctx::access_list.begin(), ctx::access_list.end());
  EXPECT_EQ(names.size(), 52U);
  EXPECT_TRUE(std::ranges::is_sorted(ctx::access_list));
  EXPECT_TRUE(ctx::command_allowed("main", "engine_snapshot"));
  EXPECT_TRUE(ctx::command_allowed("main", "update_notice_set_enabled"));
  EXPECT_FALSE(ctx::command_allowed("main", "app_exit"));
  EXPECT_FALSE(ctx::command_allowed("main", ""));
  EXPECT_FALSE(ctx::command_allowed("other", "engine_snapshot"));
  // A label that merely starts with "main" must not pass.
  EXPECT_FALSE(ctx::command_allowed("main2", "engine_snapshot"));
}

TEST(Context, WindowIconIs32By32Rgba) {
  const auto& icon = ctx::window_icon();
  EXPECT_EQ(icon.size(), 4096U);
  // Opaque in the middle, transparent in the corner.
  EXPECT_EQ(icon[(16 * 32 + 16) * 4 + 3], 0xff);
  // Byte 3 is the alpha of pixel (0, 0). There dx and dy are both -31, and 961 + 961 = 1922
  // exceeds the disc's limit of 961.
  EXPECT_EQ(icon[3], 0x00);
}
