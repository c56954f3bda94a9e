/*
 * Table-driven tests of ParseInt, ParseUint, ParseBool and ParseFloat. In the tables, an empty
 * want_err marks a row that must succeed with want; otherwise the whole error message must match,
 * including the function name and the quoted input. Inputs sit on both sides of each limit, so
 * that an off-by-one in a range check shows up.
 */
#include "base/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base {
namespace {

// The magnitude of kMin is one more than that of kMax, which is why the parser needs separate
// limits for negative and positive input.
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// `want_err` empty means success with `want`.
TEST(ParseIntTest, BaseZeroAndErrors) {
  // Rows that expect an error carry 0 in want, which the loop never looks at.
  struct Case {
    std::string in;
    int base;
    int bits;
    int64_t want;
    std::string want_err;
  } cases[] = {
      {"0", 0, 64, 0, ""},
      {"42", 0, 64, 42, ""},
      {"+42", 0, 64, 42, ""},
      {"-42", 0, 64, -42, ""},
      {"0x1F", 0, 64, 31, ""},
      {"0XfF", 0, 64, 255, ""},
      {"-0x10", 0, 64, -16, ""},
      {"017", 0, 64, 15, ""},
      {"-017", 0, 64, -15, ""},
      {"9223372036854775807", 0, 64, kMax, ""},
      {"-9223372036854775808", 0, 64, kMin, ""},
      {"0x7fffffffffffffff", 0, 64, kMax, ""},
      {"zz", 36, 64, 1295, ""},
      {"127", 10, 8, 127, ""},
      {"-128", 10, 8, -128, ""},
      {"", 0, 64, 0, R"(strconv.ParseInt: parsing "": invalid syntax)"},
      {"abc", 0, 64, 0, R"(strconv.ParseInt: parsing "abc": invalid syntax)"},
      {"-", 0, 64, 0, R"(strconv.ParseInt: parsing "-": invalid syntax)"},
      {"+-1", 0, 64, 0, R"(strconv.ParseInt: parsing "+-1": invalid syntax)"},
      {" 1", 0, 64, 0, R"(strconv.ParseInt: parsing " 1": invalid syntax)"},
      {"1 ", 0, 64, 0, R"(strconv.ParseInt: parsing "1 ": invalid syntax)"},
      {"1.0", 0, 64, 0, R"(strconv.ParseInt: parsing "1.0": invalid syntax)"},
      {"08", 0, 64, 0, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"0x", 0, 64, 0, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"0x1g", 0, 64, 0, R"(strconv.ParseInt: parsing "0x1g": invalid syntax)"},
      {"1_000", 0, 64, 0, R"(strconv.ParseInt: parsing "1_000": invalid syntax)"},
      {"0b101", 0, 64, 0, R"(strconv.ParseInt: parsing "0b101": invalid syntax)"},
      {"0x1f", 10, 64, 0, R"(strconv.ParseInt: parsing "0x1f": invalid syntax)"},
      {"a\n", 0, 64, 0, R"(strconv.ParseInt: parsing "a\n": invalid syntax)"},
      {"99999999999999999999", 0, 64, 0,
       R"(strconv.ParseInt: parsing "99999999999999999999": value out of range)"},
      // The first overflowing digit decides, whatever follows.
      {"99999999999999999999x", 0, 64, 0,
       R"(strconv.ParseInt: parsing "99999999999999999999x": value out of range)"},
      {"9223372036854775808", 0, 64, 0,
       R"(strconv.ParseInt: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 0, 64, 0,
       R"(strconv.ParseInt: parsing "-9223372036854775809": value out of range)"},
      {"128", 10, 8, 0, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-129", 10, 8, 0, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"1", 1, 64, 0, R"(strconv.ParseInt: parsing "1": invalid base 1)"},
      {"1", 10, 65, 0, R"(strconv.ParseInt: parsing "1": invalid bit size 65)"},
  };
  // With base 0 the prefix picks the base: "017" is octal, 1 * 8 + 7 = 15, while "08" fails
  // because 8 is no octal digit. "0x" is too short for the hexadecimal form, so it is read as
  // octal and fails at the x. An explicit base 10 accepts no prefix, hence the error for "0x1f".
  for (const Case& c : cases) {
    // In 8 bits the cutoff is 1 << 7 = 128. A positive value must stay below it and a negative
    // magnitude may reach it, so 127 and -128 pass while 128 and -129 are out of range.
    Result<int64_t> r = ParseInt(c.in, c.base, c.bits);
    if (c.want_err.empty()) {
      // This must be an ASSERT: dereferencing a failed Result would read an empty optional. It
      // also ends the test, so later rows do not run.
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.status().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.status().message(), c.want_err);
    }
  }
}

// ParseUint strips no sign, so "+" and "-" count as bad digits and give a syntax error, not a
// range error.
TEST(ParseUintTest, RangeAndSign) {
  struct Case {
    std::string in;
    int bits;
    uint64_t want;
    std::string want_err;
  } cases[] = {
      {"18446744073709551615", 64, std::numeric_limits<uint64_t>::max(), ""},
      {"0xffffffffffffffff", 64, std::numeric_limits<uint64_t>::max(), ""},
      {"4294967295", 32, 4294967295u, ""},
      {"007", 64, 7, ""},
      {"18446744073709551616", 64, 0,
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
      {"4294967296", 32, 0, R"(strconv.ParseUint: parsing "4294967296": value out of range)"},
      {"2", 1, 0, R"(strconv.ParseUint: parsing "2": value out of range)"},
      {"9", 3, 0, R"(strconv.ParseUint: parsing "9": value out of range)"},
      {"1", 1, 1, ""},
      {"-1", 64, 0, R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"+1", 64, 0, R"(strconv.ParseUint: parsing "+1": invalid syntax)"},
      {"", 64, 0, R"(strconv.ParseUint: parsing "": invalid syntax)"},
  };
  for (const Case& c : cases) {
    // Base 0 applies to every row, so "007" is read as octal. For 32 bits, the last digit of
    // 4294967296 is refused because 429496729 exceeds (4294967295 - 6) / 10 = 429496728; with a
    // final 5 the quotient is 429496729 and the value fits.
    Result<uint64_t> r = ParseUint(c.in, 0, c.bits);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.status().message();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      EXPECT_EQ(r.status().message(), c.want_err);
    }
  }
}

TEST(ParseBoolTest, ThePlatformWords) {
  for (const char* s : {"1", "t", "T", "TRUE", "true", "True"}) {
    Result<bool> r = ParseBool(s);
    ASSERT_TRUE(r.ok()) << s;
    EXPECT_TRUE(*r) << s;
  }
  for (const char* s : {"0", "f", "F", "FALSE", "false", "False"}) {
    Result<bool> r = ParseBool(s);
    ASSERT_TRUE(r.ok()) << s;
    EXPECT_FALSE(*r) << s;
  }
  // The words are compared exactly, so mixed case such as "tRUE" and a trailing blank are refused.
  for (const char* s : {"", "x", "yes", "tRUE", "true ", "2", "on"}) {
    Result<bool> r = ParseBool(s);
    ASSERT_FALSE(r.ok()) << s;
    // None of these inputs needs escaping, so plain quotes around the text equal what Quote
    // produces.
    EXPECT_EQ(r.status().message(),
              "strconv.ParseBool: parsing " + std::string("\"") + s + "\": invalid syntax");
  }
}

TEST(ParseFloatTest, FormsAndErrors) {
  struct Case {
    std::string in;
    double want;
    std::string want_err;
  } cases[] = {
      {"0", 0, ""},
      {"1.5", 1.5, ""},
      {"-2.25", -2.25, ""},
      {"+3", 3, ""},
      {".5", 0.5, ""},
      {"5.", 5, ""},
      {"1e6", 1e6, ""},
      {"1E+06", 1e6, ""},
      {"1.5e-05", 1.5e-05, ""},
      {"0.30000000000000004", 0.30000000000000004, ""},
      {"1e-400", 0, ""},  // underflow rounds to zero
      {"4.9e-324", 5e-324, ""},
      {"0x1.8p1", 3, ""},
      {"-0X.8P0", -0.5, ""},
      {"inf", INFINITY, ""},
      {"+Inf", INFINITY, ""},
      {"-INFINITY", -INFINITY, ""},
      {"", 0, R"(strconv.ParseFloat: parsing "": invalid syntax)"},
      {"x", 0, R"(strconv.ParseFloat: parsing "x": invalid syntax)"},
      {".", 0, R"(strconv.ParseFloat: parsing ".": invalid syntax)"},
      {"1e", 0, R"(strconv.ParseFloat: parsing "1e": invalid syntax)"},
      {"1e+", 0, R"(strconv.ParseFloat: parsing "1e+": invalid syntax)"},
      {" 1", 0, R"(strconv.ParseFloat: parsing " 1": invalid syntax)"},
      {"1 ", 0, R"(strconv.ParseFloat: parsing "1 ": invalid syntax)"},
      {"1,5", 0, R"(strconv.ParseFloat: parsing "1,5": invalid syntax)"},
      {"0x1.8", 0, R"(strconv.ParseFloat: parsing "0x1.8": invalid syntax)"},
      {"infin", 0, R"(strconv.ParseFloat: parsing "infin": invalid syntax)"},
      {"+nan", 0, R"(strconv.ParseFloat: parsing "+nan": invalid syntax)"},
      {"1_0", 0, R"(strconv.ParseFloat: parsing "1_0": invalid syntax)"},
      {"1e309", 0, R"(strconv.ParseFloat: parsing "1e309": value out of range)"},
      {"-1e309", 0, R"(strconv.ParseFloat: parsing "-1e309": value out of range)"},
  };
  // The hexadecimal exponent is a power of two: "0x1.8p1" is 1.5 * 2 = 3. Without an exponent,
  // "0x1.8" is a syntax error. "infin" matches neither word for infinity and has no digits, so the
  // grammar check refuses it.
  for (const Case& c : cases) {
    Result<double> r = ParseFloat(c.in);
    if (c.want_err.empty()) {
      ASSERT_TRUE(r.ok()) << c.in << ": " << r.status().message();
      // Exact comparison is intended, since the parser rounds correctly: "4.9e-324" and the
      // literal 5e-324 both become the smallest subnormal double. Infinities also compare equal to
      // themselves.
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r.ok()) << c.in;
      // "1e309" is well formed but above the largest double, about 1.8e308, so it gives a range
      // error; "1e-400" underflows and succeeds as zero.
      EXPECT_EQ(r.status().message(), c.want_err);
    }
  }
  // NaN is unequal even to itself, so it cannot be a row in the table above.
  for (const char* s : {"nan", "NaN", "NAN"}) {
    Result<double> r = ParseFloat(s);
    ASSERT_TRUE(r.ok()) << s;
    EXPECT_TRUE(std::isnan(*r)) << s;
  }
  // Negative zero compares equal to zero, so only the sign bit shows that the minus was kept.
  EXPECT_TRUE(std::signbit(*ParseFloat("-0")));
}

}  // namespace
}  // namespace base
