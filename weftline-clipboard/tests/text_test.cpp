/*
 * Checks classification through its public entry point, so decoding is exercised only by way of
 * the result it leads to. A table covers well-formed and malformed input in the three encodings,
 * and separate tests cover skipped or absent input and the two size limits.
 */
#include "weftline_clipboard/text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace weftline_clipboard::text {
namespace {

// Takes ints so that the tables can list values above 0x7F without a narrowing error or a cast on
// each one.
std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

std::string as_string(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST(ClassifyTest, DecodesEachEncodingOrGivesNothing) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> in;
    TextEncoding enc;
    // An empty optional expects the nothing result, which malformed input and zero-length input
    // share.
    std::optional<std::string> want;  // none: Nothing
  };
  const std::vector<Case> cases{
      {"latin1 cafe", bytes({0x63, 0x61, 0x66, 0xE9}), TextEncoding::Latin1, as_string(bytes({0x63, 0x61, 0x66, 0xC3, 0xA9}))},
      {"latin1 ascii and 0x80", bytes({0x41, 0x80}), TextEncoding::Latin1, as_string(bytes({0x41, 0xC2, 0x80}))},
      {"utf8", bytes({0x68, 0xC3, 0xA9}), TextEncoding::Utf8, as_string(bytes({0x68, 0xC3, 0xA9}))},
      {"utf8 invalid", bytes({0x68, 0xC3}), TextEncoding::Utf8, std::nullopt},
      {"utf8 overlong", bytes({0xC0, 0xAF}), TextEncoding::Utf8, std::nullopt},
      {"utf8 surrogate", bytes({0xED, 0xA0, 0x80}), TextEncoding::Utf8, std::nullopt},
      {"empty", {}, TextEncoding::Utf8, std::nullopt},
      {"utf16", bytes({0x68, 0x00, 0xE9, 0x00}), TextEncoding::Utf16, as_string(bytes({0x68, 0xC3, 0xA9}))},
      {"utf16 pair", bytes({0x3D, 0xD8, 0x00, 0xDE}), TextEncoding::Utf16, as_string(bytes({0xF0, 0x9F, 0x98, 0x80}))},
      {"utf16 odd", bytes({0x68, 0x00, 0x69}), TextEncoding::Utf16, std::nullopt},
      {"utf16 lone high", bytes({0x3D, 0xD8, 0x68, 0x00}), TextEncoding::Utf16, std::nullopt},
      {"utf16 lone low", bytes({0x00, 0xDE}), TextEncoding::Utf16, std::nullopt},
      {"utf16 high at end", bytes({0x68, 0x00, 0x3D, 0xD8}), TextEncoding::Utf16, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = classify(RawText{c.in, false, c.enc}, false);
    if (c.want) {
      // Must be an ASSERT: the next line dereferences this pointer, so a failure has to end the
      // test here.
      ASSERT_NE(r.text(), nullptr) << c.name;
      EXPECT_EQ(r.text()->view(), *c.want) << c.name;
    } else {
      EXPECT_TRUE(r.is_nothing()) << c.name;
    }
  }
}

// The skipped input is valid text, so only the flag can account for its result.
TEST(ClassifyTest, SkipAndAbsentGiveNothing) {
  EXPECT_TRUE(classify(std::nullopt, false).is_nothing());
  EXPECT_TRUE(classify(RawText{bytes({0x41}), false, TextEncoding::Utf8}, true).is_nothing());
}

TEST(ClassifyTest, SizeLimits) {
  // Exactly at the limit is still text, because the comparison is strictly greater; one byte more
  // tips it over.
  std::vector<std::uint8_t> exact(kTextLimit, 'a');
  auto r = classify(RawText{exact, false, TextEncoding::Utf8}, false);
  ASSERT_NE(r.text(), nullptr);
  EXPECT_EQ(r.text()->size(), kTextLimit);

  std::vector<std::uint8_t> over(kTextLimit + 1, 'a');
  EXPECT_EQ(classify(RawText{over, false, TextEncoding::Utf8}, false).oversize(), kTextLimit + 1);

  // Latin-1 that doubles past the text limit reports the decoded length.
  std::vector<std::uint8_t> wide(kTextLimit / 2 + 1, 0xE9);
  // Each 0xE9 becomes two bytes, so kTextLimit / 2 + 1 of them decode to kTextLimit + 2. This
  // relies on an even limit, as an odd one would lose a byte in the division.
  EXPECT_EQ(classify(RawText{wide, false, TextEncoding::Latin1}, false).oversize(), kTextLimit + 2);

  // Raw data over its limit reports the limit, not its own length.
  EXPECT_EQ(classify(RawText{{}, true, TextEncoding::Utf8}, false).oversize(), kRawLimit);
  // Here the flag is false, so the byte count alone must trigger the raw limit. Getting kRawLimit
  // rather than kRawLimit + 1 also shows that the check ran before decoding.
  std::vector<std::uint8_t> raw_over(kRawLimit + 1, 'a');
  EXPECT_EQ(classify(RawText{raw_over, false, TextEncoding::Utf8}, false).oversize(), kRawLimit);
}

}  // namespace
}  // namespace weftline_clipboard::text
