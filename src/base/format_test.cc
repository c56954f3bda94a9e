/*
 * Pins the exact text produced by quoting, float rendering and Format. Each table test lists
 * inputs beside expected strings and then walks them with EXPECT_EQ, so one mismatch does not keep
 * the later rows from being checked. The Format tables run their calls while the table is being
 * built and only compare afterwards. Static assertions between the tests cover a rule that has to
 * hold at compile time: which types may bind to FormatArg.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <type_traits>

namespace base {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(QuoteTest, EscapesLikeThePlatform) {
  struct Case {
    // A std::string rather than a C string so that an input can contain a NUL byte: the row with
    // \x00\x1f\x7f passes its length 3 explicitly, since a bare literal would end at its first
    // byte.
    std::string in;
    std::string want;
  } cases[] = {
      {"", R"("")"},
      {"abc 'x'", R"("abc 'x'")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"héllo 世界 e\u0301 \U0001F600", "\"héllo 世界 e\u0301 \U0001F600\""},
      {"\ufffd", "\"\ufffd\""},  // a real replacement character is printable
      // Bytes that are not valid UTF-8: stray, truncated, overlong, surrogate,
      // past U+10FFFF.
      {"\xff", R"("\xff")"},
      {"a\xe2\x82", R"("a\xe2\x82")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      // Non-printable runes: controls above ASCII, spaces other than U+0020,
      // format characters, line and paragraph separators, private use,
      // unassigned.
      {"\u0085", R"("\u0085")"},
      {"\u00a0", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")"},
      {"\u200b\u200f", R"("\u200b\u200f")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"\ufeff", R"("\ufeff")"},
      {"\ue000", R"("\ue000")"},
      {"\U000e0001", R"("\U000e0001")"},
      {"\U0010ffff", R"("\U0010ffff")"},
      {"\u0378", R"("\u0378")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(FloatTextTest, AllFormsFromShortestDigits) {
  struct Case {
    double x;
    // The rows sit on both sides of the switch to an exponent: 100000 (decimal exponent 5) and
    // 0.0001 (exponent -4) stay plain, while 1e6 (exponent 6) and 0.00001 (exponent -5) do not.
    const char* g;
    const char* e;
    // Null for values whose plain text runs past a hundred characters; 1e100 and 5e-324 are
    // checked after the loop instead.
    const char* plain;
    // The JSON limits differ from the other forms: 1e-6 and 1e20 are still plain, 1e-7 and 1e21
    // are not, and the exponent has no leading zero ("1e-7" against "1e-07").
    const char* json;
  } cases[] = {
      {0, "0", "0", "0", "0"},
      {-0.0, "-0", "-0", "-0", "-0"},
      {1, "1", "1", "1", "1"},
      {-2.5, "-2.5", "-2.5", "-2.5", "-2.5"},
      {0.5, "0.5", "0.5", "0.5", "0.5"},
      {100000, "100000", "100000", "100000", "100000"},
      {123456.7, "123456.7", "123456.7", "123456.7", "123456.7"},
      {1e6, "1e+06", "1E+06", "1000000", "1000000"},
      {1.23456789e8, "1.23456789e+08", "1.23456789E+08", "123456789", "123456789"},
      {0.0001, "0.0001", "0.0001", "0.0001", "0.0001"},
      {0.00001, "1e-05", "1E-05", "0.00001", "0.00001"},
      {1.5e-05, "1.5e-05", "1.5E-05", "0.000015", "0.000015"},
      {1e-6, "1e-06", "1E-06", "0.000001", "0.000001"},
      {1e-7, "1e-07", "1E-07", "0.0000001", "1e-7"},
      {1.25e-10, "1.25e-10", "1.25E-10", "0.000000000125", "1.25e-10"},
      {1e20, "1e+20", "1E+20", "100000000000000000000", "100000000000000000000"},
      {1e21, "1e+21", "1E+21", "1000000000000000000000", "1e+21"},
      {0.1 + 0.2, "0.30000000000000004", "0.30000000000000004", "0.30000000000000004",
       "0.30000000000000004"},
      {1e100, "1e+100", "1E+100", nullptr, "1e+100"},
      {5e-324, "5e-324", "5E-324", nullptr, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308", "1.7976931348623157E+308", nullptr,
       "1.7976931348623157e+308"},
      {kInf, "+Inf", "+Inf", "+Inf", "+Inf"},
      {-kInf, "-Inf", "-Inf", "-Inf", "-Inf"},
      {kNaN, "NaN", "NaN", "NaN", "NaN"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloatG(c.x), c.g) << c.g;
    EXPECT_EQ(FormatFloatE(c.x), c.e) << c.g;
    // The guard is required: comparing a std::string with a null C string is undefined behaviour.
    if (c.plain) {
      EXPECT_EQ(FormatFloatPlain(c.x), c.plain) << c.g;
    }
    EXPECT_EQ(FormatFloatJSON(c.x), c.json) << c.g;
  }
  // Shortest digits, then zeros: never the float's exact binary expansion.
  EXPECT_EQ(FormatFloatPlain(1e100), "1" + std::string(100, '0'));
  // The plain form of the smallest value has every digit.
  const std::string tiny = FormatFloatPlain(5e-324);
  EXPECT_EQ(tiny.substr(0, 4), "0.00");
  // Two characters for "0.", then 323 zeros, then the single digit 5 in the 324th decimal place:
  // 326 in all.
  EXPECT_EQ(tiny.size(), 2 + 323 + 1u);
  EXPECT_EQ(tiny.back(), '5');
}

// 2.5, 3.5, -1.5 and 0.125 are exact in binary, so they are true ties and go to the even digit: 2,
// 4, -2 and 0.12. The row for 0.1 with 20 decimals shows that fixed form rounds the double's exact
// value, not its shortest digits, which would give only zeros after the 1.
TEST(FloatTextTest, FixedRoundsCorrectly) {
  struct Case {
    double x;
    int decimals;
    const char* want;
  } cases[] = {
      {90, 6, "90.000000"},
      {2.5, 0, "2"},
      {3.5, 0, "4"},
      {-1.5, 0, "-2"},
      {0.125, 2, "0.12"},
      {89.6, 0, "90"},
      {0.1, 20, "0.10000000000000000555"},
      {1e21, 1, "1000000000000000000000.0"},
      {-0.0, 2, "-0.00"},
      {kInf, 3, "+Inf"},
      {kNaN, 3, "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatFloatFixed(c.x, c.decimals), c.want) << c.want;
}

TEST(FloatTextTest, Float32UsesItsOwnShortestDigits) {
  EXPECT_EQ(FormatFloat32G(0.1f), "0.1");
  // Widening keeps the float's value exactly, but a double needs more digits to tell it from its
  // neighbours. The same number therefore prints differently unless the formatter knows it came
  // from a float.
  EXPECT_EQ(FormatFloatG(static_cast<double>(0.1f)), "0.10000000149011612");
  EXPECT_EQ(FormatFloat32G(3e38f), "3e+38");
}

// Arguments are borrowed, so a Value made on the fly from a map or list
// would dangle: only a real Value binds.
static_assert(std::is_constructible_v<FormatArg, const Value&>);
// The converting constructor deduces T as ValueMap, which is not the same type as Value, so the
// constraint removes it before any implicit conversion is tried.
static_assert(!std::is_constructible_v<FormatArg, ValueMap>);
static_assert(!std::is_constructible_v<FormatArg, ValueList>);

TEST(FormatTest, VerbsOverEveryArgumentType) {
  // The keys are given in the order b, a, while the expected text is map[a:1 b:2]: printing must
  // not follow the order of insertion. The StringMap below does the same with k and j.
  const Value map(ValueMap{{"b", Value(2)}, {"a", Value(1)}});
  const Value list(ValueList{Value(1), Value("x"), Value(), Value(1.5), Value(true)});
  const Value maps(MapList{ValueMap{{"a", Value(1)}}, ValueMap{{"b", Value("x")}}});
  const Value strings(StringMap{{"k", "v"}, {"j", "w"}});
  const Value nested(ValueMap{{"n", Value(ValueMap{{"x", Value(1e6)}})}});
  const Value absent;
  const Value u8 = Value::Unsigned(7, NumTag::kUint8);
  // Holds 0.1f widened to double, with a tag recording the narrower type. The expected "0.1"
  // depends on that tag; without it the digits would be 0.10000000149011612.
  const Value f32 = Value::Float(static_cast<double>(0.1f), NumTag::kFloat32);
  // Above the int64 maximum, so a detour through a signed integer would print -1.
  const Value big = Value::Unsigned(~0ull);
  const Status err = Status::Error("boom");
  // A Status without an error prints like an absent value: <nil> for %v and %!s(<nil>) for %s.
  const Status ok;
  const std::string str = "text";
  const std::string_view view = "view";
  struct Case {
    // Holds the finished text, not the arguments, so nothing borrowed by Format is needed once the
    // table exists.
    std::string got;
    const char* want;
  } cases[] = {
      {Format("%s|%s|%s", "lit", str, view), "lit|text|view"},
      {Format("%d %d %d", 42, -7, std::numeric_limits<int64_t>::min()),
       "42 -7 -9223372036854775808"},
      {Format("%d %v", std::numeric_limits<uint64_t>::max(), size_t{3}), "18446744073709551615 3"},
      {Format("%t %v", true, false), "true false"},
      {Format("%v %v %v %v", 1e6, 0.5, 1.0, 0.0001), "1e+06 0.5 1 0.0001"},
      {Format("%v", 0.1f), "0.1"},
      {Format("%q", "a\nb"), R"("a\nb")"},
      {Format("%f %.f %.f %.2f", 90.0, 2.5, 89.6, 3.14159), "90.000000 2 90 3.14"},
      {Format("%e %g %.3g %.3g %G", 1234.5678, 1e6, 1234.5678, 0.5, 1e-7),
       "1.234568e+03 1e+06 1.23e+03 0.5 1E-07"},
      {Format("100%% %%d"), "100% %d"},
      {Format("%T %T %T %T %T", "x", 1, 1.5, true, 2u), "string int float64 bool uint"},
      {Format("%T %T %T %T", map, absent, u8, err),
       "map[string]interface {} <nil> uint8 *errors.errorString"},
      {Format("%v", map), "map[a:1 b:2]"},
      {Format("%v", list), "[1 x <nil> 1.5 true]"},
      {Format("%v", maps), "[map[a:1] map[b:x]]"},
      {Format("%v", strings), "map[j:w k:v]"},
      {Format("%v", nested), "map[n:map[x:1e+06]]"},
      {Format("%v %d %v %v", u8, u8, f32, big), "7 7 0.1 18446744073709551615"},
      {Format("%s", list), "[%!s(int=1) x %!s(<nil>) %!s(float64=1.5) %!s(bool=true)]"},
      {Format("%q", Value(ValueList{Value("a"), Value("b")})), R"(["a" "b"])"},
      {Format("%q", strings), R"(map["j":"w" "k":"v"])"},
      {Format("%v %s %d", absent, absent, absent), "<nil> %!s(<nil>) %!d(<nil>)"},
      {Format("%v: %s %q", err, err, err), R"(boom: boom "boom")"},
      {Format("%v %s", ok, ok), "<nil> %!s(<nil>)"},
      {Format("%d", err), "%!d(*errors.errorString=boom)"},
      {Format("%#v %#v %#v", "a\"", 5, true), R"("a\"" 5 true)"},
      {Format("%#v", Value(ValueList{Value("a")})), R"([]interface {}{"a"})"},
      {Format("%x %X %#x %x %o %#o %b", 255, 255, 255, -255, 8, 8, 5), "ff FF 0xff -ff 10 010 101"},
      {Format("%x %X", "hi", "hi"), "6869 6869"},
      {Format("%c%c %q %q", 0x4e16, 0x754c, 'x', 0x2028), "世界 'x' '\\u2028'"},
      {Format("[%5s|%-5s|%.3s|%5.1s]", "ab", "cd", "héllo", "xyz"), "[   ab|cd   |hél|    x]"},
      {Format("[%05d|%+d|% d|%6.2f|%-8v|%08.3f|%+.1f]", -42, 5, 5, 3.14159, 1.5, -3.14159, 2.0),
       "[-0042|+5| 5|  3.14|1.5     |-003.142|+2.0]"},
      {Format("[%.3d|%5.0d]", 7, 0), "[007|     ]"},
      {Format("%v %f %5.1f %05v %+v %+f %+v", kInf, kNaN, -kInf, kInf, kNaN, kNaN, 5),
       "+Inf NaN  -Inf  +Inf NaN +NaN 5"},
      {Format("%[2]s %[1]s %s", "a", "b"), "b a b"},
      {Format("%*d|%-*d|%.*f", 4, 7, 3, 8, 2, 3.14159), "   7|8  |3.14"},
      {Format("%d error(s) occurred", size_t{3}), "3 error(s) occurred"},
  };
  // Some rows fix easily missed rules. Width counts the sign, so %05d of -42 is "-0042". String
  // precision counts characters, not bytes: %.3s of "héllo" is "hél", four bytes long. Zero
  // padding does not apply to infinities, so %05v gives " +Inf". After an explicit index, counting
  // goes on from there: "%[2]s %[1]s %s" over a and b gives "b a b".
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

// An unusable star width still consumes its argument, so "%*d" over "w" and 5 reports BADWIDTH and
// then prints 5 unpadded. In the row with bad indexes the argument 1 is never printed, yet no
// EXTRA note is expected.
TEST(FormatTest, MisuseRendersInline) {
  const std::string s = "x";
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {Format("%d", s), "%!d(string=x)"},
      {Format("%s", 5), "%!s(int=5)"},
      {Format("%d", 1.5), "%!d(float64=1.5)"},
      {Format("%t", 1), "%!t(int=1)"},
      {Format("%d", true), "%!d(bool=true)"},
      {Format("%z %é", "a", 1), "%!z(string=a) %!é(int=1)"},
      {Format("a %d b"), "a %!d(MISSING) b"},
      {Format("x", 1, "y"), "x%!(EXTRA int=1, string=y)"},
      {Format("x", Value()), "x%!(EXTRA <nil>)"},
      {Format("end %"), "end %!(NOVERB)"},
      {Format("%-"), "%!(NOVERB)"},
      {Format("%[3]d %[x]d %[1", 1), "%!d(BADINDEX) %!d(BADINDEX) %!(NOVERB)"},
      {Format("%*d", "w", 5), "%!(BADWIDTH)5"},
      {Format("%99999999999d", 1).size() == 1000000 ? "capped" : "uncapped", "capped"},
  };
  // The last row compares only a word derived from the length, 1000000 for the oversized width, so
  // a failure does not dump a million characters.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace base
