#include "weftline_protocol/text.hpp"
#include "weftline_protocol/utf8.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using weftline_protocol::text::nfc;

namespace {

// Debian's unicode-data installs the conformance file compressed; other systems may not.
constexpr const char* kNormalizationTest = "/usr/share/unicode/NormalizationTest.txt";

std::string read_normalization_test() {
  if (std::ifstream plain(kNormalizationTest); plain) {
    std::ostringstream s;
    s << plain.rdbuf();
    return s.str();
  }
  std::string command = std::string("bzip2 -dc ") + kNormalizationTest + ".bz2 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
  std::string out;
  if (!pipe) return out;
  char buf[65536];
  std::size_t n;
  while ((n = fread(buf, 1, sizeof buf, pipe.get())) > 0) out.append(buf, n);
  return out;
}

using weftline_protocol::utf8::append;

// "0044 0307" -> UTF-8 of U+0044 U+0307.
std::string column_text(const std::string& hex) {
  std::istringstream in(hex);
  std::string out, word;
  while (in >> word) append(out, static_cast<char32_t>(std::stoul(word, nullptr, 16)));
  return out;
}

}  // namespace

TEST(Nfc, PassesTheUnicodeConformanceFile) {
  std::string file = read_normalization_test();
  ASSERT_FALSE(file.empty()) << "NormalizationTest.txt not found (package unicode-data)";

  std::istringstream lines(file);
  std::string line, part;
  std::set<char32_t> part1;
  std::size_t checked = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with("@Part")) {
      part = line.substr(0, line.find(' '));
      continue;
    }
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> c;
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string field;
    while (c.size() < 5 && std::getline(fields, field, ';')) c.push_back(column_text(field));
    ASSERT_EQ(c.size(), 5u) << line;
    // c2 == NFC(c1) == NFC(c2) == NFC(c3); c4 == NFC(c4) == NFC(c5)
    EXPECT_EQ(nfc(c[0]), c[1]) << line;
    EXPECT_EQ(nfc(c[1]), c[1]) << line;
    EXPECT_EQ(nfc(c[2]), c[1]) << line;
    EXPECT_EQ(nfc(c[3]), c[3]) << line;
    EXPECT_EQ(nfc(c[4]), c[3]) << line;
    if (part == "@Part1") part1.insert(static_cast<char32_t>(std::stoul(line, nullptr, 16)));
    ++checked;
  }
  EXPECT_GT(checked, 19000u);

  // Every character the file does not list in its first part is its own NFC.
  std::string one;
  for (char32_t cp = 0; cp <= 0x10ffff; ++cp) {
    if ((cp >= 0xd800 && cp <= 0xdfff) || part1.count(cp)) continue;
    one.clear();
    append(one, cp);
    ASSERT_EQ(nfc(one), one) << std::hex << static_cast<std::uint32_t>(cp);
  }
}

TEST(Nfc, ChangesNothingButTheNormalForm) {
  // No case folding, no compatibility mapping (ﬁ, ①, full-width A), no trimming.
  const std::string kept = " Ab\xef\xac\x81\xe2\x91\xa0\xef\xbc\xa1 ";
  EXPECT_EQ(nfc(kept), kept);
  // e + combining acute composes; the result is shorter than the input.
  EXPECT_EQ(nfc("Cafe\xcc\x81"), "Caf\xc3\xa9");
  // Hangul jamo L V T compose to one syllable.
  EXPECT_EQ(nfc("\xe1\x84\x80\xe1\x85\xa1\xe1\x86\xa8"), "\xea\xb0\x81");
  // Composition can grow a text: U+0958 has a composition exclusion and decomposes.
  EXPECT_EQ(nfc("\xe0\xa5\x98"), "\xe0\xa4\x95\xe0\xa4\xbc");
  EXPECT_EQ(nfc(""), "");
  EXPECT_EQ(nfc(std::string("a\0b", 3)), std::string("a\0b", 3));
}

TEST(Nfc, IllFormedBytesPassThroughAsBoundaries) {
  // An invalid byte between a letter and its combining mark keeps them apart.
  const std::string split = "e\xff\xcc\x81";
  EXPECT_EQ(nfc(split), split);
  EXPECT_EQ(nfc("\xc0\x80 e\xcc\x81"), "\xc0\x80 \xc3\xa9");
}
