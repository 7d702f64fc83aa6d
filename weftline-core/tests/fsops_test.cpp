#include "weftline_core/transfer/fsops.hpp"

#include <gtest/gtest.h>

using weftline_core::transfer::fsops::parse_temp_name;
using weftline_core::transfer::fsops::TempKind;

TEST(ParseTempName, RecognisesOnlyReceiverTemporaries) {
  auto part = parse_temp_name(".quillmar-000102030405060708090a0b0c0d0eFF.part");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->kind, TempKind::Partial);
  EXPECT_EQ(part->part_id[0], 0x00);
  EXPECT_EQ(part->part_id[10], 0x0a);
  EXPECT_EQ(part->part_id[15], 0xff);
  auto copy = parse_temp_name(".quillmar-ffffffffffffffffffffffffffffffff.copy");
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->kind, TempKind::Copy);

  for (const char* name : {
           ".quillmar-000102030405060708090a0b0c0d0e0.part",    // 31 digits
           ".quillmar-000102030405060708090a0b0c0d0e0f0.part",  // 33 digits
           ".quillmar-000102030405060708090a0b0c0d0e0g.part",   // not hex
           ".quillmar-000102030405060708090a0b0c0d0e0f.tmp",
           ".quillmar-000102030405060708090a0b0c0d0e0f.PART",
           "quillmar-000102030405060708090a0b0c0d0e0f.part.",
           "x.quillmar-00102030405060708090a0b0c0d0e0f.part",
           "report.pdf",
           "",
       }) {
    EXPECT_FALSE(parse_temp_name(name)) << name;
  }
}
