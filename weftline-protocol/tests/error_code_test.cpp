#include <gtest/gtest.h>

#include "weftline_protocol/error.hpp"

namespace error_code_test {

using namespace weftline_protocol::error;

TEST(ErrorCode, OnlyTheThirtyFiveNumbersAreCodes) {
  for (std::uint64_t n : {0u, 9u, 99u, 102u, 109u, 115u, 199u, 208u, 299u, 304u, 32767u, 32776u, 65536u}) {
    EXPECT_FALSE(from_code(n)) << n;
  }
  for (std::uint64_t n : {1u, 8u, 100u, 101u, 110u, 114u, 200u, 207u, 300u, 303u, 32768u, 32775u}) {
    auto code = from_code(n);
    ASSERT_TRUE(code) << n;
    EXPECT_EQ(static_cast<std::uint64_t>(*code), n);
  }
  EXPECT_FALSE(from_code((1ull << 32) + 1));
  int codes = 0;
  for (std::uint64_t n = 0; n < 70000; ++n) codes += from_code(n).has_value();
  EXPECT_EQ(codes, 35);
}

TEST(ErrorCode, NamesAndFinalCancels) {
  EXPECT_EQ(as_str(ErrorCode::IpcInvalidParams), "E_IPC_INVALID_PARAMS");
  EXPECT_EQ(as_str(*from_code(303)), "E_POLICY_DENIED");
  EXPECT_EQ(as_str(*from_code(1)), "E_PROTOCOL_VERSION");
  EXPECT_EQ(as_str(*from_code(32775)), "E_CONFIG_INVALID");
  EXPECT_EQ(debug_name(*from_code(5)), "FrameTooLarge");
  EXPECT_EQ(debug_name(ErrorCode::SasRejected), "SasRejected");
  EXPECT_FALSE(cancel_code_is_final(200));
  EXPECT_FALSE(cancel_code_is_final(301));
  EXPECT_TRUE(cancel_code_is_final(205));
  EXPECT_TRUE(cancel_code_is_final(300));
  EXPECT_TRUE(cancel_code_is_final(9999));
}

}  // namespace error_code_test
