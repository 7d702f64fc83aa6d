#include "weftline_protocol/caps.hpp"

#include <gtest/gtest.h>

namespace caps_test {

using namespace weftline_protocol::caps;
using weftline_protocol::error::ErrorCode;
using weftline_protocol::message::Capability;

namespace {

using List = std::vector<Capability>;

// What the sessions of this system announce: all seven, none critical.
List announced() {
  return {{1, std::uint64_t{1048576}, false},
          {2, true, false},
          {3, std::uint64_t{65536}, false},
          {4, true, false},
          {5, false, false},
          {6, std::uint64_t{4}, false},
          {7, std::uint64_t{67108864}, false}};
}

List with(List list, Capability extra) {
  list.push_back(std::move(extra));
  return list;
}

List without(List list, std::uint16_t id) {
  std::erase_if(list, [id](const Capability& c) { return c.id == id; });
  return list;
}

std::expected<CapabilitySet, CapsError> fail(CapsError::Kind kind, std::uint16_t id) {
  return std::unexpected(CapsError{kind, id});
}

}  // namespace

TEST(CapabilitySet, ReadsTheSevenValues) {
  auto set = CapabilitySet::from_message(announced());
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (CapabilitySet{1048576, true, 65536, true, false, 4, 67108864}));
}

TEST(CapabilitySet, CriticalFlagMissingAndWrongShapes) {
  using K = CapsError::Kind;
  auto list = announced();
  list[0].value = true;
  EXPECT_EQ(CapabilitySet::from_message(list), fail(K::WrongCapabilityType, 1));
  list = announced();
  list[1].value = std::string("yes");
  EXPECT_EQ(CapabilitySet::from_message(list), fail(K::WrongCapabilityType, 2));
  list = announced();
  list[6].value = std::vector<std::uint64_t>{1};
  EXPECT_EQ(CapabilitySet::from_message(list), fail(K::WrongCapabilityType, 7));

  EXPECT_EQ(CapabilitySet::from_message(without(announced(), 4)), fail(K::MissingCapability, 4));
  EXPECT_EQ(CapabilitySet::from_message({}), fail(K::MissingCapability, 1));
  EXPECT_TRUE(CapabilitySet::from_message(with(announced(), {9, std::string("later"), false})));
  EXPECT_EQ(CapabilitySet::from_message(with(announced(), {9, true, true})), fail(K::UnknownCriticalCapability, 9));
  // The critical check comes first, even with a known id missing.
  EXPECT_EQ(CapabilitySet::from_message(with(without(announced(), 3), {9, true, true})),
            fail(K::UnknownCriticalCapability, 9));
  EXPECT_EQ(CapabilitySet::from_message(with(announced(), {0, true, true})), fail(K::UnknownCriticalCapability, 0));
  EXPECT_TRUE(CapabilitySet::from_message(with(announced(), {0, true, false})));
  // A known id marked critical is fine.
  list = announced();
  list[2].critical = true;
  EXPECT_TRUE(CapabilitySet::from_message(list));
  // The first entry of a repeated id counts.
  list = with(announced(), {1, true, false});
  EXPECT_EQ(CapabilitySet::from_message(list)->max_frame_payload, 1048576u);
  list = announced();
  list.insert(list.begin(), Capability{1, true, false});
  EXPECT_EQ(CapabilitySet::from_message(list), fail(K::WrongCapabilityType, 1));

  EXPECT_EQ((CapsError{K::UnknownCriticalCapability, 9}.wire_code()), ErrorCode::UnsupportedCritical);
  EXPECT_EQ((CapsError{K::MissingCapability, 1}.wire_code()), ErrorCode::ProtocolViolation);
  EXPECT_EQ((CapsError{K::WrongCapabilityType, 1}.wire_code()), ErrorCode::LimitExceeded);
}

}  // namespace caps_test
