#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "bridge_fixtures.hpp"
#include "quillmar_desktop/engine_bridge/pairing.hpp"
#include "temp_dir.hpp"

namespace {

using namespace bridge_test;
namespace pairing = quillmar_desktop::engine_bridge::pairing;

// The path's dark modules drawn back into a grayscale image with a 4-module quiet zone.
void rasterise(const pairing::QrCode& qr, const std::filesystem::path& out) {
  constexpr int kQuiet = 4;
  constexpr int kScale = 4;
  const int n = static_cast<int>(qr.size);
  const int side = (n + 2 * kQuiet) * kScale;
  std::vector<std::uint8_t> pixels(static_cast<std::size_t>(side * side), 255);
  const std::regex piece(R"(M(\d+) (\d+)h(\d+)v1h-(\d+)z)");
  for (auto it = std::sregex_iterator(qr.path.begin(), qr.path.end(), piece); it != std::sregex_iterator(); ++it) {
    const int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), w = std::stoi((*it)[3]);
    for (int dx = 0; dx < w * kScale; ++dx)
      for (int dy = 0; dy < kScale; ++dy)
        pixels[static_cast<std::size_t>(((y + kQuiet) * kScale + dy) * side + (x + kQuiet) * kScale + dx)] = 0;
  }
  std::ofstream f(out, std::ios::binary);
  f << "P5\n" << side << " " << side << "\n255\n";
  f.write(reinterpret_cast<const char*>(pixels.data()), static_cast<std::streamsize>(pixels.size()));
}

std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, p)) out += buf;
  ::pclose(p);
  return out;
}

TEST(InvitationQr, ThePathDecodesToTheLink) {
  const std::string link = "https://pair.quillmar.app/#v1.AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_AbCdEfGhIjKlMnOp";
  auto qr = pairing::qr_path(link);
  ASSERT_TRUE(qr);
  EXPECT_TRUE(qr->path.starts_with("M0 0h7v1h-7z")) << qr->path.substr(0, 40);
  EXPECT_EQ(qr->size % 4, 1u);  // 17 + 4 × version

  weftline_core::test_support::TempDir tmp;
  rasterise(*qr, tmp.path() / "qr.pgm");
  const auto decoded = run("zbarimg --quiet --raw " + (tmp.path() / "qr.pgm").string() + " 2>/dev/null");
  EXPECT_EQ(decoded, link + "\n");
}

TEST(InvitationQr, ALinkBeyondVersionFortyHasNoCode) {
  EXPECT_FALSE(pairing::qr_path(std::string(3000, 'x')));
  EXPECT_TRUE(pairing::qr_path(std::string(2000, 'x')));
}

}  // namespace
