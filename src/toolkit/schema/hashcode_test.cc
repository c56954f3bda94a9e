#include "toolkit/schema/hashcode.h"

#include <gtest/gtest.h>

#include <string>

namespace schema {
namespace {

TEST(HashcodeTest, Crc32OfTheBytes) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"", 0},
      {"a", 0xE8B7BE43},
      // Above the signed 32-bit range: kept whole, never negative.
      {"123456789", 0xCBF43926},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339},
      {std::string("\0\xff", 2), 0x6CDBFD72},
  };
  for (const Case& c : cases) EXPECT_EQ(HashCode(c.in), c.want) << c.in;
  EXPECT_GT(HashCode("123456789"), int64_t{0x7FFFFFFF});
}

}  // namespace
}  // namespace schema
