/*
 * Checks how the three CBOR bodies of the token service are decoded: the token response, the token
 * error and the token status. The first test builds good bodies as lists of key and value entries
 * and compares the decoded fields. The second sends broken bodies through one table, where small
 * adapters give the three decoders a common signature, and compares the whole error, so a body
 * refused for the wrong reason fails too.
 */
#include "weftline_protocol/token_api.hpp"

#include <gtest/gtest.h>

#include "cbor_build.hpp"
#include "test_bytes.hpp"

namespace token_api_test {

using namespace weftline_protocol::token_api;
using weftline_protocol::cbor::Entry;
using weftline_protocol::cbor::Value;
using weftline_protocol::error::CborError;
using weftline_protocol::error::DecodeError;

namespace {

using cbor_build::b;
using cbor_build::u;
std::vector<std::uint8_t> encode(std::vector<Entry> entries) { return cbor_build::encode_map(std::move(entries)); }

// A body decoder reduced to its outcome, so one table covers all three.
using Decoder = std::expected<void, DecodeError> (*)(const std::vector<std::uint8_t>&);
// Drops the decoded value and passes the error on unchanged, as do the two adapters below. They
// have the same signature so that a table row can hold any of them as a plain function pointer.
std::expected<void, DecodeError> as_response(const std::vector<std::uint8_t>& body) {
  auto r = TokenResponse::decode(body);
  if (!r) return std::unexpected(r.error());
  return {};
}
std::expected<void, DecodeError> as_error(const std::vector<std::uint8_t>& body) {
  auto r = TokenError::decode(body);
  if (!r) return std::unexpected(r.error());
  return {};
}
std::expected<void, DecodeError> as_status(const std::vector<std::uint8_t>& body) {
  auto r = decode_token_status(body);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace

TEST(TokenApi, DecodesTheThreeBodies) {
  std::vector<std::uint8_t> token(32);
  // Gives 32 different bytes, 0 up to 31 * 7 = 217 without wrapping, so a shifted or swapped byte
  // would show in the comparison.
  for (std::size_t i = 0; i < token.size(); ++i) token[i] = static_cast<std::uint8_t>(i * 7);
  // Key 3 is an extra entry; the body must still decode.
  auto response = TokenResponse::decode(encode({{1, Value::bytes(token)}, {2, u(1'900'000'000)}, {3, b(5)}}));
  ASSERT_TRUE(response);
  EXPECT_TRUE(std::equal(token.begin(), token.end(), response->token.bytes().begin()));
  EXPECT_EQ(response->expires_at, 1'900'000'000u);

  auto known = TokenError::decode(encode({{1, u(3)}, {2, u(30)}}));
  ASSERT_TRUE(known);
  EXPECT_EQ(*known, (TokenError{TokenErrorCode::Busy, 30}));
  EXPECT_TRUE(is_known(known->code));
  // A code outside the known set is not a decoding error: 9 comes back as the number 9, and only
  // is_known tells it apart.
  auto unknown = TokenError::decode(encode({{1, u(9)}, {2, u(0)}}));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(static_cast<std::uint64_t>(unknown->code), 9u);
  EXPECT_FALSE(is_known(unknown->code));
  EXPECT_FALSE(is_known(static_cast<TokenErrorCode>(0)));

  // Only key 2 matters to a status: key 1 may be absent, bytes or text, and the result stays 1234.
  EXPECT_EQ(decode_token_status(encode({{2, u(1234)}})), 1234u);
  EXPECT_EQ(decode_token_status(encode({{1, b(32)}, {2, u(1234)}})), 1234u);
  EXPECT_EQ(decode_token_status(encode({{1, Value::text("not read")}, {2, u(1234)}})), 1234u);
}

TEST(TokenApi, RefusedBodiesNameTheirFault) {
  std::vector<Entry> wide;
  // The keys run from 1 to 65 without a repeat, so the number of entries is the fault that gets
  // reported.
  for (std::uint64_t k = 1; k <= 65; ++k) wide.push_back({k, u(k)});
  auto trailing = encode({{1, b(32)}, {2, u(1)}});
  // 0xf6 is CBOR null, a complete item, so the body fails for having a second item and not for a
  // cut-off one.
  trailing.push_back(0xf6);
  // Three nested arrays; the case below wraps them in a fourth inside the map. They sit under key
  // 1, which a status does not read, so the depth limit must hold for ignored values too.
  const std::vector<Value> deep{Value::array({Value::array({Value::array({})})})};
  struct Case {
    std::string what;
    Decoder decoder;
    std::vector<std::uint8_t> body;
    DecodeError error;
  };
  // The number in a field error is the map key at fault: a 31-byte token under key 1 gives
  // length_violation(1).
  const Case cases[] = {
      // Shared by all three: the codec limits, a whole single item, a map.
      {"response, trailing byte", as_response, trailing, DecodeError::cbor(CborError::TrailingBytes)},
      {"error, trailing byte", as_error, trailing, DecodeError::cbor(CborError::TrailingBytes)},
      {"status, trailing byte", as_status, trailing, DecodeError::cbor(CborError::TrailingBytes)},
      {"status, empty", as_status, {}, DecodeError::cbor(CborError::UnexpectedEnd)},
      {"response, not a map", as_response, test_bytes::from_hex("4100"), DecodeError::not_a_map()},
      {"status, not a map", as_status, test_bytes::from_hex("1904d2"), DecodeError::not_a_map()},
      {"error, 65 entries", as_error, encode(wide), DecodeError::cbor(CborError::TooManyEntries)},
      {"status, too deep", as_status, encode({{1, Value::array(deep)}, {2, u(1)}}),
       DecodeError::cbor(CborError::TooDeep)},
      // TokenResponse
      {"response, 31-byte token", as_response, encode({{1, b(31)}, {2, u(1)}}), DecodeError::length_violation(1)},
      {"response, 33-byte token", as_response, encode({{1, b(33)}, {2, u(1)}}), DecodeError::length_violation(1)},
      {"response, token as text", as_response, encode({{1, Value::text(std::string(32, 't'))}, {2, u(1)}}),
       DecodeError::wrong_type(1)},
      {"response, no token", as_response, encode({{2, u(1)}}), DecodeError::missing_field(1)},
      {"response, no expiry", as_response, encode({{1, b(32)}}), DecodeError::missing_field(2)},
      {"response, expiry as bytes", as_response, encode({{1, b(32)}, {2, b(8)}}), DecodeError::wrong_type(2)},
      // TokenError
      {"error, no code", as_error, encode({{2, u(1)}}), DecodeError::missing_field(1)},
      {"error, code as text", as_error, encode({{1, Value::text("1")}, {2, u(1)}}), DecodeError::wrong_type(1)},
      {"error, no retry", as_error, encode({{1, u(1)}}), DecodeError::missing_field(2)},
      {"error, retry as bool", as_error, encode({{1, u(1)}, {2, Value::boolean(true)}}), DecodeError::wrong_type(2)},
      // Token status
      {"status, no expiry", as_status, encode({{1, u(5)}}), DecodeError::missing_field(2)},
      {"status, expiry null", as_status, encode({{2, Value::null()}}), DecodeError::wrong_type(2)},
  };
  for (const auto& c : cases) {
    auto r = c.decoder(c.body);
    // Must be an ASSERT, because reading error() from a result that holds a value is undefined.
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what << ": " << r.error().message();
  }
}

}  // namespace token_api_test
