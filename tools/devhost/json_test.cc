#include "json.h"

#include <gtest/gtest.h>

#include <string>

namespace devhost {
namespace {

TEST(JsonParse, ValuesNumbersAndPositions) {
  auto r = ParseJson(
      "{\n  \"a\": [1, -2, 9223372036854775807, 18446744073709551615,\n"
      "        2.5, 1e3, 18446744073709551616],\n  \"b\": \"x\\u00e9\\ud83d\\ude00\",\n"
      "  \"c\": true, \"d\": null\n}");
  ASSERT_TRUE(r.ok()) << r.status().message();
  const JsonValue& v = *r;
  ASSERT_TRUE(v.is_object());
  const JsonValue* a = v.Find("a");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->pos().line, 2);
  EXPECT_EQ(a->pos().column, 8);
  EXPECT_EQ(v.KeyPos("a").column, 3);
  const auto& items = a->items();
  ASSERT_EQ(items.size(), 7u);
  EXPECT_EQ(items[0].number_kind(), JsonValue::NumberKind::kInt);
  EXPECT_EQ(items[1].int_value(), -2);
  EXPECT_EQ(items[2].int_value(), INT64_MAX);
  EXPECT_EQ(items[3].number_kind(), JsonValue::NumberKind::kUint);
  EXPECT_EQ(items[3].uint_value(), UINT64_MAX);
  EXPECT_EQ(items[4].number_kind(), JsonValue::NumberKind::kFloat);
  EXPECT_EQ(items[4].float_value(), 2.5);
  EXPECT_EQ(items[5].number_kind(), JsonValue::NumberKind::kFloat);
  EXPECT_EQ(items[6].number_kind(), JsonValue::NumberKind::kFloat);
  EXPECT_EQ(items[4].pos().line, 3);
  EXPECT_EQ(v.Find("b")->str(), "x\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_TRUE(v.Find("c")->boolean());
  EXPECT_TRUE(v.Find("d")->is_null());
}

TEST(JsonParse, ColumnsCountCharactersNotBytes) {
  auto r = ParseJson("{\"\xC3\xA9\xC3\xA9\": x}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "1:8: unexpected 'x', expected a value");
}

TEST(JsonParse, ErrorsCarryLineAndColumn) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "1:1: unexpected end of file, expected a value"},
      {"{\"a\": 1,\n}", "2:1: unexpected '}', expected a string key"},
      {"{\"a\": 1 \"b\": 2}", "1:9: unexpected '\"', expected ',' or '}'"},
      {"{\"a\": 1, \"a\": 2}", "1:10: duplicate key \"a\""},
      {"[1, 2", "1:6: unexpected end of file, expected ',' or ']'"},
      {"[01]", "1:2: invalid number: leading zero"},
      {"[1.]", "1:2: invalid number: expected a digit after '.'"},
      {"[-]", "1:2: invalid number: expected a digit"},
      {"[1e400]", "1:2: number 1e400 is out of range"},
      {"\"a\nb\"", "1:3: control character inside a string (write it as an escape)"},
      {"\"\\x\"", "1:2: invalid escape \\x in a string"},
      {"\"\\udc00\"", "1:2: invalid \\u escape: lone low surrogate"},
      {"\"\\ud800x\"", "1:2: invalid \\u escape: high surrogate without its low half"},
      {"\"\xFF\"", "1:2: invalid UTF-8 in a string"},
      {"\"\xC0\xAF\"", "1:2: invalid UTF-8 in a string"},
      {"\"\xED\xA0\x80\"", "1:2: invalid UTF-8 in a string"},
      {"{} {}", "1:4: unexpected text after the JSON value"},
      {"tru", "1:1: unexpected 't', expected a value"},
      {"[\x01]", "1:2: unexpected byte 0x01, expected a value"},
  };
  for (const Case& c : cases) {
    auto r = ParseJson(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.status().message(), c.message) << c.text;
  }
}

TEST(JsonParse, DuplicateKeysInLargeObjects) {
  std::string text = "{";
  for (int i = 0; i < 40; ++i) text += "\"k" + std::to_string(i) + "\": 1, ";
  text += "\"k7\": 2, \"k3\": 3}";
  auto r = ParseJson(text);
  ASSERT_FALSE(r.ok());
  // The first repeat in written order, at its own position.
  EXPECT_EQ(r.status().message(),
            "1:" + std::to_string(text.find("\"k7\": 2") + 1) + ": duplicate key \"k7\"");
}

TEST(JsonParse, Limits) {
  std::string deep(65, '[');
  deep += std::string(65, ']');
  auto r = ParseJson(deep);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "1:65: nesting deeper than 64 levels");
  EXPECT_TRUE(ParseJson(std::string(64, '[') + std::string(64, ']')).ok());
  JsonLimits small;
  small.max_bytes = 4;
  EXPECT_FALSE(ParseJson("[1,2]", small).ok());
  EXPECT_TRUE(ParseJson("\xEF\xBB\xBF{}").ok());
}

TEST(JsonWrite, RoundTripsAndKeepsNumberKinds) {
  JsonValue o = JsonValue::Object();
  o.Add("i", JsonValue::Int(-5));
  o.Add("u", JsonValue::Uint(UINT64_MAX));
  o.Add("f", JsonValue::Float(1));
  o.Add("g", JsonValue::Float(1e21));
  o.Add("s", JsonValue::String("q\"\\\n\x01\xC3\xA9"));
  o.Add("a", JsonValue::Array({JsonValue::Bool(false), JsonValue::Null()}));
  o.Add("e", JsonValue::Object());
  const std::string text = WriteJson(o);
  EXPECT_EQ(text,
            "{\n  \"i\": -5,\n  \"u\": 18446744073709551615,\n  \"f\": 1.0,\n  \"g\": 1e+21,\n"
            "  \"s\": \"q\\\"\\\\\\n\\u0001\xC3\xA9\",\n  \"a\": [false, null],\n"
            "  \"e\": {}\n}\n");
  auto back = ParseJson(text);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(back->Find("u")->uint_value(), UINT64_MAX);
  EXPECT_EQ(back->Find("f")->number_kind(), JsonValue::NumberKind::kFloat);
  EXPECT_EQ(back->Find("s")->str(), "q\"\\\n\x01\xC3\xA9");
}

TEST(Utf8, Validity) {
  EXPECT_TRUE(IsValidUtf8("abc\xC3\xA9\xF0\x9F\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("\x80"));
  EXPECT_FALSE(IsValidUtf8("\xF4\x90\x80\x80"));  // above U+10FFFF
  EXPECT_FALSE(IsValidUtf8("\xE0\x80\xAF"));      // overlong
  EXPECT_FALSE(IsValidUtf8("\xC3"));              // truncated
}

}  // namespace
}  // namespace devhost
