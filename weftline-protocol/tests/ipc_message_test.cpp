/*
 * Pins the exact bytes and error texts of the four message kinds: request, response, error and
 * event. Expected bytes come from bytes_of, which takes a map written as text, so a table row can
 * be checked by eye. Encoding is compared with those bytes and then decoded back. Decoding is
 * tested for its fields, for the first error it reports and for its limits on depth, entry count
 * and frame size.
 */
#include "weftline_protocol/ipc/ipc_message.hpp"

#include <gtest/gtest.h>

#include "ipc_test_values.hpp"

namespace ipc_message_test {

using namespace weftline_protocol::ipc;
using ipc_test::bytes_of;
using ipc_test::entries;
using ipc_test::val;
namespace cbor = weftline_protocol::cbor;

namespace {

// Copies the bytes out, because the buffer b ends with this call, and gives a vector that compares
// directly with bytes_of.
std::vector<std::uint8_t> body_of(const IpcMessage& m) {
  auto b = m.encode();
  return {b.bytes().begin(), b.bytes().end()};
}

// Turns success into the text "decoded", so that one string comparison covers accepted and refused
// input and a mismatch shows the actual error.
std::string decode_error(const std::vector<std::uint8_t>& body) {
  auto m = IpcMessage::decode(body);
  return m ? "decoded" : m.error().message();
}

}  // namespace

// Absent and empty parts differ by kind: a request without params has no key 3, yet an event
// without entries still carries an empty map. A response keeps a null result apart from no result,
// and an error keeps an empty text apart from no text.
TEST(IpcMessage, FourKindsEncodeAsTheirMaps) {
  struct Case {
    IpcMessage message;
    const char* map;
  };
  Case cases[] = {
      {{IpcMessage::Request{7, 3, {}}}, "{0: 1, 1: 7, 2: 3}"},
      {{IpcMessage::Request{4294967295u, 65535, entries("{1: [2, 5]}")}},
       "{0: 1, 1: 4294967295, 2: 65535, 3: {1: [2, 5]}}"},
      // Entries built in memory in any order are written in ascending key order.
      {{IpcMessage::Request{1, 2, MapEntries{{5, cbor::Value::uint(1)}, {1, cbor::Value::boolean(true)}}}},
       "{0: 1, 1: 1, 2: 2, 3: {1: true, 5: 1}}"},
      {{IpcMessage::Response{9, std::nullopt}}, "{0: 2, 1: 9}"},
      {{IpcMessage::Response{9, val("[\"a\", null]")}}, "{0: 2, 1: 9, 2: [\"a\", null]}"},
      {{IpcMessage::Response{9, val("null")}}, "{0: 2, 1: 9, 2: null}"},
      {{IpcMessage::Error{9, 0x8004, std::nullopt}}, "{0: 3, 1: 9, 2: 32772}"},
      {{IpcMessage::Error{9, 303, std::string()}}, "{0: 3, 1: 9, 2: 303, 3: \"\"}"},
      {{IpcMessage::Error{9, 6, std::string("Größe überschritten")}}, "{0: 3, 1: 9, 2: 6, 3: \"Größe überschritten\"}"},
      {{IpcMessage::Event{6, {}}}, "{0: 4, 1: 6, 2: {}}"},
      {{IpcMessage::Event{11, entries("{1: 2, 2: true}")}}, "{0: 4, 1: 11, 2: {1: 2, 2: true}}"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.map);
    auto body = body_of(c.message);
    EXPECT_EQ(body, bytes_of(c.map));
    // Decoding gives the same message back.
    auto back = IpcMessage::decode(body);
    // Must end the test on failure, since the next line dereferences back.
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(body_of(*back), body);
  }
}

TEST(IpcMessage, DecodedFieldsAndAbsentParts) {
  auto req = IpcMessage::decode(bytes_of("{0: 1, 1: 7, 2: 3, 3: {}}"));
  ASSERT_TRUE(req);
  auto& r = std::get<IpcMessage::Request>(req->body);
  EXPECT_EQ(r.id, 7u);
  EXPECT_EQ(r.method, 3u);
  EXPECT_TRUE(r.params.empty());

  auto resp = IpcMessage::decode(bytes_of("{0: 2, 1: 5}"));
  ASSERT_TRUE(resp);
  EXPECT_FALSE(std::get<IpcMessage::Response>(resp->body).result.has_value());

  // The text is optional, so the comparison also proves that it is present: an optional without a
  // value never equals a string.
  auto empty = IpcMessage::decode(bytes_of("{0: 3, 1: 5, 2: 6, 3: \"\"}"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::get<IpcMessage::Error>(empty->body).message, std::string());

  // An unknown key is ignored.
  auto extra = IpcMessage::decode(bytes_of("{0: 4, 1: 12, 2: {}, 9: \"ignored\"}"));
  ASSERT_TRUE(extra);
  EXPECT_EQ(std::get<IpcMessage::Event>(extra->body).kind, 12u);
}

// Several rows use the first value past a limit, such as 65536 for a method and 4294967296 for an
// id.
TEST(IpcMessage, DecodeErrorsInOrder) {
  struct Case {
    const char* map;
    const char* error;
  };
  const Case cases[] = {
      {"[1, 2]", "payload is not a map"},
      {"7", "payload is not a map"},
      {"{1: 7, 2: 3}", "missing field 0"},
      {"{0: \"request\"}", "field 0 has the wrong type"},
      {"{0: 0, 1: 7}", "field 0 is out of range"},
      {"{0: 5, 1: 7}", "field 0 is out of range"},
      {"{0: 1, 2: 3}", "missing field 1"},
      {"{0: 1, 1: 4294967296, 2: 3}", "field 1 is out of range"},
      {"{0: 1, 1: 7, 2: 65536}", "field 2 is out of range"},
      {"{0: 1, 1: 7, 2: \"m\"}", "field 2 has the wrong type"},
      {"{0: 1, 1: 7}", "missing field 2"},
      {"{0: 1, 1: 7, 2: 3, 3: []}", "field 3 has the wrong type"},
      {"{0: 2, 1: true}", "field 1 has the wrong type"},
      {"{0: 3, 1: 7}", "missing field 2"},
      {"{0: 3, 1: 7, 2: 4294967296}", "field 2 is out of range"},
      {"{0: 3, 1: 7, 2: 6, 3: h'00'}", "field 3 has the wrong type"},
      {"{0: 3, 1: 7, 2: 6, 3: \"x\"*513}", "field 3 violates its length constraint"},
      {"{0: 4, 1: 65536, 2: {}}", "field 1 is out of range"},
      {"{0: 4, 1: 3}", "missing field 2"},
      {"{0: 4, 1: 3, 2: [1]}", "field 2 has the wrong type"},
      // The first failing key is reported, whatever fails later.
      {"{0: 1, 1: \"id\", 2: 65536}", "field 1 has the wrong type"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_error(bytes_of(c.map)), c.error) << c.map;

  // One character less than the 513 refused above, which fixes the limit at 512.
  EXPECT_EQ(decode_error(bytes_of("{0: 3, 1: 7, 2: 6, 3: \"x\"*512}")), "decoded");
}

TEST(IpcMessage, ProfileViolationsAndLimits) {
  auto nested = [](int levels) {
    // The outer message map is level 1; the params map level 2; then arrays.
    std::string inner = "0";
    // Starts at 2 because the two maps already count: nested(8) wraps 0 in six arrays and
    // nested(9) in seven. The number itself adds no level.
    for (int i = 2; i < levels; ++i) inner = "[" + inner + "]";
    return "{0: 1, 1: 1, 2: 1, 3: {1: " + inner + "}}";
  };
  EXPECT_EQ(decode_error(bytes_of(nested(8))), "decoded");
  EXPECT_EQ(decode_error(bytes_of(nested(9))), "cbor: nesting too deep");

  auto array_of = [](int n) {
    std::string s = "{0: 2, 1: 1, 2: [";
    for (int i = 0; i < n; ++i) s += i ? ", 0" : "0";
    return s + "]}";
  };
  EXPECT_EQ(decode_error(bytes_of(array_of(1024))), "decoded");
  EXPECT_EQ(decode_error(bytes_of(array_of(1025))), "cbor: too many entries in a map or array");

  auto trailing = bytes_of("{0: 2, 1: 1}");
  // A zero byte is a whole CBOR item, the integer 0, so even well-formed data after the map is
  // refused.
  trailing.push_back(0x00);
  EXPECT_EQ(decode_error(trailing), "cbor: bytes after the data item");
  EXPECT_EQ(decode_error({}), "cbor: input ends inside a data item");
  // These bytes are a map of one pair, with key 0 and value -1.
  EXPECT_EQ(decode_error({0xa1, 0x00, 0x20}), "cbor: negative integers are not part of the profile");
}

TEST(IpcMessage, FrameLimit) {
  // {0: 2, 1: 1, 2: bytes(n)} takes 11 bytes besides the n bytes once n needs a 4-byte length.
  auto response_of = [](std::size_t n) {
    // The map head, two pairs and the third key take 6 bytes, and the head of the byte string
    // takes 5.
    return IpcMessage{IpcMessage::Response{1, cbor::Value::bytes(std::vector<std::uint8_t>(n, 0x5a))}};
  };
  auto at_limit = response_of(kMaxFrameBody - 11).frame();
  ASSERT_TRUE(at_limit);
  // Must hold before p[0] to p[3] are read below.
  ASSERT_EQ(at_limit->size(), kMaxFrameBody + 4u);
  const auto* p = at_limit->data();
  // The prefix is big-endian and counts the body alone: 0x00100000 is 1048576, without its own 4
  // bytes.
  EXPECT_EQ((std::vector<std::uint8_t>{p[0], p[1], p[2], p[3]}), (std::vector<std::uint8_t>{0x00, 0x10, 0x00, 0x00}));
  auto body = IpcMessage::decode(at_limit->bytes().subspan(4));
  ASSERT_TRUE(body);

  // One more payload byte makes the body kMaxFrameBody + 1 bytes long, and frame then gives no
  // value rather than a shortened frame.
  EXPECT_FALSE(response_of(kMaxFrameBody - 10).frame().has_value());
  // encode itself has no limit.
  EXPECT_EQ(response_of(kMaxFrameBody - 10).encode().size(), kMaxFrameBody + 1u);
}

TEST(IpcMessage, SmallFrameCarriesItsLength) {
  auto frame = IpcMessage{IpcMessage::Response{9, std::nullopt}}.frame();
  ASSERT_TRUE(frame);
  auto expected = bytes_of("{0: 2, 1: 9}");
  // The size is taken before the insertion grows the vector: the body a2 00 02 01 09 gives the
  // prefix 0, 0, 0, 5. One length byte is enough only for bodies below 256 bytes.
  expected.insert(expected.begin(), {0, 0, 0, static_cast<std::uint8_t>(expected.size())});
  EXPECT_EQ(std::vector<std::uint8_t>(frame->bytes().begin(), frame->bytes().end()), expected);
}

}  // namespace ipc_message_test
