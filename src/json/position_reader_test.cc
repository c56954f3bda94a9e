/*
 * Checks the position-tracking reader through ParseJson, so the choice made by the `positions`
 * option is covered as well. The tests parse short texts and compare node positions or the
 * complete error message, place included. Most use the options from Strict; one leaves duplicates
 * and invalid text at their defaults, and the last leaves positions off to show that the other
 * reader records none.
 */
#include "json/position_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "json/reader.h"

namespace json {
namespace {

// The options devhost reads its files with: positions, strict text.
JsonOptions Strict() {
  // Both refusals are set by hand because the defaults are lenient, which the test of lenient
  // options depends on. The depth limit of 64 is what the nesting test counts against.
  JsonOptions o;
  o.positions = true;
  o.limits.max_depth = 64;
  o.duplicate_keys = DuplicateKeys::kRefuse;
  o.invalid_utf8 = InvalidText::kRefuse;
  return o;
}

// Gives the same line:column form that error messages begin with.
std::string Where(TextPosition p) { return std::to_string(p.line) + ":" + std::to_string(p.column); }

TEST(JsonPositionsTest, NodesRecordWhereValuesAndKeysStart) {
  base::Result<JsonNode> r = ParseJson(
      "{\n  \"a\": [1, -2, 9223372036854775807, 18446744073709551615,\n"
      "        2.5, 1e3, 18446744073709551616],\n  \"b\": \"x\\u00e9\\ud83d\\ude00\",\n"
      "  \"c\": true, \"d\": null\n}",
      Strict());
  ASSERT_TRUE(r.ok()) << r.status().message();
  const JsonNode& v = *r;
  ASSERT_TRUE(v.IsObject());
  EXPECT_EQ(Where(v.pos), "1:1");
  const JsonNode* a = v.Find("a");
  ASSERT_NE(a, nullptr);
  // Two blanks put the key's quote in column 3; the key, the colon and a blank fill columns 3 to
  // 7, so the bracket is in column 8.
  EXPECT_EQ(Where(a->pos), "2:8");
  EXPECT_EQ(Where(a->key_pos), "2:3");
  ASSERT_EQ(a->items.size(), 7u);
  // Numbers keep their literal, as without positions.
  const char* literals[] = {"1",   "-2",  "9223372036854775807", "18446744073709551615",
                            "2.5", "1e3", "18446744073709551616"};
  // The third number is the largest signed 64-bit integer, the fourth the largest unsigned one and
  // the last is one more than that, so each takes a different way through the range check.
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(a->items[i].text, literals[i]);
  EXPECT_EQ(Where(a->items[1].pos), "2:12");
  EXPECT_EQ(Where(a->items[4].pos), "3:9");
  EXPECT_EQ(v.Find("b")->text, "x\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE(v.Find("c")->IsBool() && v.Find("c")->boolean);
  EXPECT_EQ(Where(v.Find("d")->key_pos), "5:14");
  EXPECT_TRUE(v.Find("d")->IsNull());
  EXPECT_EQ(v.Find("e"), nullptr);
}

TEST(JsonPositionsTest, ColumnsCountCharactersNotBytes) {
  base::Result<JsonNode> r = ParseJson("{\"\xC3\xA9\xC3\xA9\": x}", Strict());
  ASSERT_FALSE(r.ok());
  // Each of the two letters is two bytes long: the x is the tenth byte but the eighth character.
  EXPECT_EQ(r.status().message(), "1:8: unexpected 'x', expected a value");
  r = ParseJson("[\"\xF0\x9F\x98\x80\", 7]", Strict());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Where(r->items[1].pos), "1:7");
}

TEST(JsonPositionsTest, ErrorsCarryLineAndColumn) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The expected places follow a pattern: numbers are reported at their first character, bad
  // escapes at the backslash, missing hex digits where the digits should begin, and a wrong or
  // missing token at the cursor.
  const Case cases[] = {
      {"", "1:1: unexpected end of file, expected a value"},
      {"{\"a\": 1,\n}", "2:1: unexpected '}', expected a string key"},
      {"{\"a\": 1 \"b\": 2}", "1:9: unexpected '\"', expected ',' or '}'"},
      {"{\"a\" 1}", "1:6: unexpected '1', expected ':' after the key"},
      {"{\"a\": 1, \"a\": 2}", "1:10: duplicate key \"a\""},
      {"[1, 2", "1:6: unexpected end of file, expected ',' or ']'"},
      {"[01]", "1:2: invalid number: leading zero"},
      {"[1.]", "1:2: invalid number: expected a digit after '.'"},
      {"[1e+]", "1:2: invalid number: expected a digit in the exponent"},
      {"[-]", "1:2: invalid number: expected a digit"},
      {"[1e400]", "1:2: number 1e400 is out of range"},
      {"[1e-400]", "1:2: number 1e-400 is out of range"},
      {"\"a\nb\"", "1:3: control character inside a string (write it as an escape)"},
      {"\"\\x\"", "1:2: invalid escape \\x in a string"},
      {"\"\\u12\"", "1:4: invalid \\u escape: expected four hex digits"},
      {"\"\\udc00\"", "1:2: invalid \\u escape: lone low surrogate"},
      {"\"\\ud800x\"", "1:2: invalid \\u escape: high surrogate without its low half"},
      {"\"\\ud800\\u0041\"", "1:2: invalid \\u escape: high surrogate without its low half"},
      {"\"\xFF\"", "1:2: invalid UTF-8 in a string"},
      {"\"\xC0\xAF\"", "1:2: invalid UTF-8 in a string"},
      {"\"\xED\xA0\x80\"", "1:2: invalid UTF-8 in a string"},
      {"\"abc", "1:5: unexpected end of file inside a string"},
      {"{} {}", "1:4: unexpected text after the JSON value"},
      {"tru", "1:1: unexpected 't', expected a value"},
      {"[\x01]", "1:2: unexpected byte 0x01, expected a value"},
      {"\r\n\t [x]", "2:4: unexpected 'x', expected a value"},
  };
  for (const Case& c : cases) {
    base::Result<JsonNode> r = ParseJson(c.text, Strict());
    // Some of the texts hold control bytes or invalid UTF-8, so PrintToString is used to make them
    // readable in a failure message.
    ASSERT_FALSE(r.ok()) << testing::PrintToString(c.text);
    EXPECT_EQ(r.status().message(), c.message) << testing::PrintToString(c.text);
  }
}

TEST(JsonPositionsTest, DuplicateKeysInLargeObjectsAreTheFirstRepeatInWrittenOrder) {
  std::string text = "{";
  // Forty keys exceed the 16 that are looked up one by one, so the repeats are left to the sorted
  // check. There k3 comes before k7, but k7 is repeated first in the text and must be the one
  // named.
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\": 1, ";
  text += "\"k7\": 2, \"k3\": 3}";
  base::Result<JsonNode> r = ParseJson(text, Strict());
  ASSERT_FALSE(r.ok());
  // The text is a single line of ASCII, so a column is the byte offset plus one.
  EXPECT_EQ(r.status().message(),
            "1:" + std::to_string(text.find("\"k7\": 2") + 1) + ": duplicate key \"k7\"");
}

TEST(JsonPositionsTest, LenientOptionsKeepDuplicatesAndReplaceInvalidText) {
  JsonOptions o;
  o.positions = true;
  base::Result<JsonNode> r = ParseJson("{\"a\": 1, \"a\": \"\xFFz\\udc00\\ud800\\u0041\"}", o);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(r->members.size(), 2u);
  EXPECT_EQ(Where(r->members[1].second.key_pos), "1:10");
  // The raw byte, the lone low half and the high half without a partner become one U+FFFD each,
  // and the escape after the high half is read again as A. The literal is split because A would
  // otherwise count as another hex digit of \xBD.
  EXPECT_EQ(r->members[1].second.text, "\xEF\xBF\xBDz\xEF\xBF\xBD\xEF\xBF\xBD" "A");
  // A large object too.
  std::string text = "{";
  // With the last member added below there are 21, past the bound of 16, so this shows that the
  // check at the closing brace is skipped as well.
  for (int i = 0; i < 20; ++i) text += "\"k\": " + std::to_string(i) + ", ";
  text += "\"k\": 20}";
  r = ParseJson(text, o);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->members.size(), 21u);
}

TEST(JsonPositionsTest, LimitsAndByteOrderMark) {
  // One bracket more than the limit: the 65th, in column 65, is refused, while 64 levels still
  // pass.
  std::string deep(65, '[');
  deep += std::string(65, ']');
  base::Result<JsonNode> r = ParseJson(deep, Strict());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "1:65: nesting deeper than 64 levels");
  EXPECT_TRUE(ParseJson(std::string(64, '[') + std::string(64, ']'), Strict()).ok());
  JsonOptions small = Strict();
  small.limits.max_bytes = 4;
  EXPECT_EQ(ParseJson("[1,2]", small).status().message(),
            "1:1: the document is larger than 4 bytes");
  r = ParseJson("\xEF\xBB\xBF {}", Strict());
  ASSERT_TRUE(r.ok());
  // The byte order mark takes column 1 and the blank column 2.
  EXPECT_EQ(Where(r->pos), "1:3");
}

TEST(JsonPositionsTest, WithoutTheOptionNothingIsRecorded) {
  base::Result<JsonNode> r = ParseJson("{\"a\": [1]}");
  ASSERT_TRUE(r.ok());
  const JsonNode& a = r->members[0].second;
  // Lines and columns count from 1, so 0:0 cannot be mistaken for a recorded place.
  EXPECT_EQ(Where(a.pos), "0:0");
  EXPECT_EQ(Where(a.key_pos), "0:0");
  EXPECT_EQ(Where(a.items[0].pos), "0:0");
}

}  // namespace
}  // namespace json
