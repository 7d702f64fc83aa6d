/*
 * Checks that transfer states and pause reasons survive the trip to text and back, and that the
 * parsers refuse near misses.
 */
#include "weftline_core/transfer/model.hpp"

#include <gtest/gtest.h>

namespace model = weftline_core::transfer::model;

TEST(TransferModel, StateTextsRoundTripAndParseExactly) {
  for (std::uint8_t v = 0; v <= 6; ++v) {
    auto s = static_cast<model::InState>(v);
    EXPECT_EQ(model::parse_in_state(model::text(s)), s);
    // Terminal states must stay at the end of each enum: values 4 to 6 here, 7 to 9 below.
    EXPECT_EQ(model::is_terminal(s), v >= 4);
  }
  for (std::uint8_t v = 0; v <= 9; ++v) {
    auto s = static_cast<model::OutState>(v);
    EXPECT_EQ(model::parse_out_state(model::text(s)), s);
    EXPECT_EQ(model::is_terminal(s), v >= 7);
  }
  EXPECT_EQ(model::parse_in_state("paused"), model::InState::Paused);
  EXPECT_EQ(model::parse_out_state("paused"), model::OutState::Paused);
  // Wrong case, a trailing space and empty text each fail.
  for (std::string_view bad : {"Paused", "paused ", ""}) {
    EXPECT_FALSE(model::parse_in_state(bad)) << bad;
    EXPECT_FALSE(model::parse_out_state(bad)) << bad;
  }
  EXPECT_EQ(model::parse_pause_reason("space"), model::PauseReason::Space);
  EXPECT_EQ(model::text(model::PauseReason::User), "user");
  EXPECT_FALSE(model::parse_pause_reason("User"));
}
