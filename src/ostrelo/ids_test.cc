/*
 * Pins which strings parse as a numeric ID and the exact error text for a malformed one.
 */
#include "ostrelo/ids.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace ostrelo {
namespace {

TEST(IdsTest, NumericIds) {
  EXPECT_EQ(*ParseNumericId("0"), 0u);
  EXPECT_EQ(*ParseNumericId("18446744073709551615"), UINT64_MAX);
  // The 20-digit entry is UINT64_MAX plus one: it must fail, not wrap to 0.
  for (const char* bad : {"", "12x", "-1", "+1", " 1", "18446744073709551616", "0x10"}) {
    EXPECT_FALSE(ParseNumericId(bad).ok()) << bad;
  }
  EXPECT_EQ(ParseNumericId("12x").status().message(),
            R"(strconv.ParseUint: parsing "12x": invalid syntax)");
}

}  // namespace
}  // namespace ostrelo
