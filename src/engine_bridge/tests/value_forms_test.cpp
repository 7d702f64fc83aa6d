/*
 * Checks the two readers that turn a JSON argument into an AcceptMode or a ByteLimit, or into an
 * ArgError with a kind. Each test walks a table whose rows hold either the expected value or, with
 * an empty optional, the expected error kind. The row's text goes through json::parse first, so
 * what is tested is the form of the value and not JSON syntax.
 */
#include <gtest/gtest.h>

#include "quillmar_desktop/engine_bridge/value_forms.hpp"

namespace {

using quillmar_desktop::engine_bridge::model::ArgError;
using quillmar_desktop::engine_bridge::model::read_accept_mode;
using quillmar_desktop::engine_bridge::model::read_size_limit;
using weftline_protocol::ipc::AcceptMode;
using weftline_protocol::ipc::ByteLimit;
using nlohmann::json;

TEST(ValueForms, AcceptModeReader) {
  struct Case {
    const char* input;
    std::optional<AcceptMode> mode;
    // Compared only in rows without a mode; the default lets the accepting rows leave it out.
    ArgError::Kind error = ArgError::Kind::InvalidType;
  };
  const std::vector<Case> cases{
      {R"("ask")", AcceptMode::Ask},
      {R"({"auto":null})", AcceptMode::Auto},
      {R"("deny")", AcceptMode::Deny},
      {R"("Ask")", std::nullopt, ArgError::Kind::UnknownVariant},
      {R"({"deny":1})", std::nullopt, ArgError::Kind::UnexpectedValue},
      {R"({"ask":null,"auto":null})", std::nullopt, ArgError::Kind::InvalidType},
      {R"(3)", std::nullopt, ArgError::Kind::InvalidType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = read_accept_mode(json::parse(c.input));
    if (c.mode) {
      // Fatal on purpose: a failed read must not be dereferenced on the next line.
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.mode);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.error);
    }
  }
  EXPECT_EQ(read_accept_mode(json::parse(R"("Ask")")).error().message,
            "unknown variant `Ask`, expected one of `ask`, `auto`, `deny`");
}

TEST(ValueForms, SizeLimitReader) {
  struct Case {
    const char* input;
    std::optional<ByteLimit> limit;
    ArgError::Kind error = ArgError::Kind::InvalidType;
  };
  // The first number is a limit of zero bytes, the second is 2^64 - 1, the largest unsigned 64-bit
  // value, which has to arrive without loss. -1 is refused as a value, while 1.5 and the text "10"
  // are refused as types.
  const std::vector<Case> cases{
      {R"("unlimited")", ByteLimit{}},
      {R"({"unlimited":null})", ByteLimit{}},
      {R"({"bytes":0})", ByteLimit{0}},
      {R"({"bytes":18446744073709551615})", ByteLimit{18446744073709551615u}},
      {R"({"bytes":-1})", std::nullopt, ArgError::Kind::InvalidValue},
      {R"({"bytes":1.5})", std::nullopt, ArgError::Kind::InvalidType},
      {R"({"bytes":"10"})", std::nullopt, ArgError::Kind::InvalidType},
      {R"("bytes")", std::nullopt, ArgError::Kind::InvalidType},
      {R"({"unlimited":0})", std::nullopt, ArgError::Kind::UnexpectedValue},
      {R"("none")", std::nullopt, ArgError::Kind::UnknownVariant},
      {R"(null)", std::nullopt, ArgError::Kind::InvalidType},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto got = read_size_limit(json::parse(c.input));
    if (c.limit) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.limit);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, c.error);
    }
  }
}

}  // namespace
