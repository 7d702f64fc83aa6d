/*
 * Tests the QR code drawn for a pairing link from the outside. The SVG-like path is turned back
 * into pixels, saved as an image and read by the zbarimg tool, so the test needs that program on
 * the machine. Further cases cover text too long for a code and, in address sanitizer builds,
 * search each freed heap block for leftover link text.
 */
#include "quillmar_desktop/engine_bridge/pairing.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>

#include "bridge_fixtures.hpp"
#include "temp_dir.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The address sanitizer's allocator hooks; the free hook runs while the block still holds its
// contents.
extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, std::size_t),
                                                         void (*free_hook)(const volatile void*));
extern "C" std::size_t __sanitizer_get_allocated_size(const volatile void* p);
#endif

namespace {

using namespace bridge_test;
namespace pairing = quillmar_desktop::engine_bridge::pairing;
using weftline_protocol::secret::SecretString;

std::optional<pairing::QrCode> qr_of(const std::string& text) { return pairing::qr_path(SecretString(text)); }

#if defined(__SANITIZE_ADDRESS__)
// Counts the freed heap blocks that still hold `needle` while it is set.
namespace freed {
// Null switches the scan off. Both values are atomic because the hook runs on whichever thread
// frees memory.
std::atomic<const std::string*> needle{nullptr};
std::atomic<int> holding{0};
void on_malloc(const volatile void*, std::size_t) {}
void on_free(const volatile void* p) {
  const std::string* n = needle.load();
  if (!n || !p) return;
  const void* block = const_cast<const void*>(p);
  // A block counts once however many copies it holds. The search spans the whole allocated size,
  // so text left beyond a string's current length is found too.
  if (::memmem(block, __sanitizer_get_allocated_size(p), n->data(), n->size())) holding.fetch_add(1);
}
}  // namespace freed
#endif

// The path's dark modules drawn back into a grayscale image with a 4-module quiet zone.
void rasterise(const pairing::QrCode& qr, const std::filesystem::path& out) {
  constexpr int kQuiet = 4;
  constexpr int kScale = 4;
  const int n = static_cast<int>(qr.size);
  const int side = (n + 2 * kQuiet) * kScale;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side * side), 255);
  // Each piece is a run of dark modules one row high: start column, row, then width. M0 0h7v1h-7z
  // gives x 0, y 0, w 7, which fills 28 by 4 pixels from pixel (16, 16).
  const std::regex piece(R"(M(\d+) (\d+)h(\d+)v1h-(\d+)z)");
  for (auto it = std::sregex_iterator(qr.path.begin(), qr.path.end(), piece); it != std::sregex_iterator(); ++it) {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), w = std::stoi((*it)[3]);
    for (int dx = 0; dx < w * kScale; ++dx)
      for (int dy = 0; dy < kScale; ++dy)
        pixels[static_cast<std::size_t>(((y + kQuiet) * kScale + dy) * side + (x + kQuiet) * kScale + dx)] = 0;
  }
  std::ofstream f(out, std::ios::binary);
  // A binary PGM: a text header with width, height and maximum grey, then one byte per pixel.
  // Binary mode keeps those bytes unaltered.
  f << "P5\n" << side << " " << side << "\n255\n";
  f.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // A command that cannot be started gives empty text, and the exit status is ignored, so callers
  // notice a failure only through the output.
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

TEST(InvitationQr, ThePathDecodesToTheLink) {
  const std::string link = "https://pair.quillmar.app/#v1.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdEfGhIjKlMnOp";
  auto qr = qr_of(link);
  ASSERT_TRUE(qr);
  // The finder pattern in the top left corner is seven modules wide with a light module after it,
  // so the first run has exactly this form.
  EXPECT_TRUE(qr->path.starts_with("M0 0h7v1h-7z")) << qr->path.substr(0, 40);
  EXPECT_EQ(qr->size % 4, 1u);  // 17 + 4 × version

  weftline_core::test_support::TempDir tmp;
  rasterise(*qr, tmp.path() / "qr.pgm");
  // The tool ends its output with a newline, hence the one added to the link below.
  const auto decoded = run("zbarimg --quiet --raw " + (tmp.path() / "qr.pgm").string() + " 2>/dev/null");
  EXPECT_EQ(decoded, link + "\n");
}

TEST(InvitationQr, ALinkBeyondVersionFortyHasNoCode) {
  // The largest code holds 2953 bytes at the lowest error correction, so 3000 cannot fit at any
  // level.
  EXPECT_FALSE(qr_of(std::string(3000, 'x')));
  EXPECT_TRUE(qr_of(std::string(2000, 'x')));
}

// The link is a secret: drawing its code leaves no copy of its text on the heap unwiped.
TEST(InvitationQr, LeavesNoUnwipedCopyOfTheLink) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "needs the address sanitizer's free hook";
#else
  // Static, so a repeated run of the test body does not install the hooks again.
  static const bool installed = __sanitizer_install_malloc_and_free_hooks(freed::on_malloc, freed::on_free) != 0;
  ASSERT_TRUE(installed);
  const std::string text = "https://pair.quillmar.app/#v1.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdEfGh";
  freed::holding = 0;
  freed::needle = &text;
  {
    // Built from a view, so the test makes no std::string copy of its own that would be counted.
    // The inner scope destroys the link and the code while the scan is still on.
    SecretString link{std::string_view(text)};
    EXPECT_TRUE(pairing::qr_path(link));
  }
  freed::needle = nullptr;
  EXPECT_EQ(freed::holding.load(), 0);
#endif
}

}  // namespace
