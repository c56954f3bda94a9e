/*
 * Checks the parser and the formatter of durations against tables of texts, then against each
 * other. The tables cover accepted texts, rejected texts with their exact messages, and formatted
 * output. The last test feeds the formatter's output back to the parser, so a change to one form
 * has to keep the other in step.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace base {
namespace {

// Its magnitude is 2^63, one more than kMax, so its digits are valid only behind a minus sign.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Terms simply add up, in whatever order and even with a repeated unit: 3m3m is 6 minutes. In the
// longest case 5us6ns supplies the final 5006.
TEST(ParseDurationTest, Texts) {
  struct Case {
    std::string in;
    int64_t want;
  } cases[] = {
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"0s", 0},
      {"10m", 10 * kMinute},
      {"1h30m", kHour + 30 * kMinute},
      {"1.5h", kHour + 30 * kMinute},
      {"-2s", -2 * kSecond},
      {"+5s", 5 * kSecond},
      {"300ms", 300 * kMillisecond},
      {"1us", kMicrosecond},
      {"1\u00b5s", kMicrosecond},
      {"1\u03bcs", kMicrosecond},
      {"5ns", 5},
      {".5s", 500 * kMillisecond},
      {"1.s", kSecond},
      {"1h2m3s4ms5us6ns", kHour + 2 * kMinute + 3 * kSecond + 4 * kMillisecond + 5006},
      {"3m3m", 6 * kMinute},
      {"0.3333333333333333333h", 20 * kMinute},  // fraction digits past 63 bits are dropped
      {"9223372036854775807ns", kMax},
      {"-9223372036854775808ns", kMin},
      {"2562047h47m16.854775807s", kMax},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = ParseDuration(c.in);
    // ASSERT ends the test here, so a failed result is never dereferenced below.
    ASSERT_TRUE(r.ok()) << c.in << ": " << r.status().message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
}

// A unit runs up to the next digit or point, which is why 1h-2m complains about the unit "h-". The
// too-large inputs stop at different checks: the twenty nines while digits are read, 2562048h only
// when the hours are scaled, since 2^63 ns holds 2562047 whole hours.
TEST(ParseDurationTest, Errors) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"(time: invalid duration "")"},
      {"x", R"(time: invalid duration "x")"},
      {"-", R"(time: invalid duration "-")"},
      {".s", R"(time: invalid duration ".s")"},
      {"1h-2m", R"(time: unknown unit "h-" in duration "1h-2m")"},
      {"1h.", R"(time: invalid duration "1h.")"},
      {" 1s", R"(time: invalid duration " 1s")"},
      {"10", R"(time: missing unit in duration "10")"},
      {"1h30", R"(time: missing unit in duration "1h30")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1s ", R"(time: unknown unit "s " in duration "1s ")"},
      {"1\"q\\", R"(time: unknown unit "\"q\\" in duration "1\"q\\")"},
      // Anything outside printable ASCII is shown byte by byte.
      {"1\u00b5", R"(time: unknown unit "\xc2\xb5" in duration "1\xc2\xb5")"},
      {"1m\n", R"(time: unknown unit "m\x0a" in duration "1m\x0a")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"99999999999999999999s", R"(time: invalid duration "99999999999999999999s")"},
      {"2562048h", R"(time: invalid duration "2562048h")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
  };
  for (const Case& c : cases) {
    Result<int64_t> r = ParseDuration(c.in);
    // The value is read only when there is one; a failed result prints 0.
    ASSERT_FALSE(r.ok()) << c.in << " gave " << (r.ok() ? *r : 0);
    EXPECT_EQ(r.status().message(), c.want);
  }
}

TEST(FormatDurationTest, Texts) {
  struct Case {
    int64_t in;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1500, "1.5\u00b5s"},
      {kMicrosecond, "1\u00b5s"},
      {500 * kMillisecond, "500ms"},
      {1500 * kMicrosecond, "1.5ms"},
      {kSecond, "1s"},
      {1500 * kMillisecond, "1.5s"},
      {kMinute, "1m0s"},
      {5 * kMinute, "5m0s"},
      {90 * kSecond, "1m30s"},
      {kHour, "1h0m0s"},
      {kHour + 1, "1h0m0.000000001s"},
      {-2 * kSecond, "-2s"},
      {-1500, "-1.5\u00b5s"},
      {kMax, "2562047h47m16.854775807s"},
      {kMin, "-2562047h47m16.854775808s"},
  };
  // The left side is a std::string, so the texts compare by content and not by pointer.
  for (const Case& c : cases) EXPECT_EQ(FormatDuration(c.in), c.want) << c.in;
}

TEST(DurationTest, FormattedTextsParseBack) {
  // The braces need one common element type, hence int64_t{0} and not a plain 0.
  for (int64_t d : {int64_t{0}, int64_t{1}, int64_t{1500}, 5 * kMinute, kHour + 1, -kSecond, kMax,
                    kMin, int64_t{123456789012345}}) {
    Result<int64_t> r = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(r.ok()) << d;
    EXPECT_EQ(*r, d);
  }
}

}  // namespace
}  // namespace base
