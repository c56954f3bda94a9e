/*
 * Checks number kinds at the edges of the 64-bit ranges, the exact messages and positions of
 * refused input, and the exact text written for each kind of node. The last test also reads its
 * own output back, to show that number kinds and escapes survive the trip.
 */
#include "json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

namespace devhost {
namespace {

TEST(JsonParse, NumberKindsAndValues) {
  auto r = ParseJson(
      "[1, -2, 9223372036854775807, 18446744073709551615, 2.5, 1e3, 18446744073709551616, "
      "-9223372036854775809, -0]");
  ASSERT_TRUE(r.ok()) << r.status().message();
  const auto& items = r->items;
  ASSERT_EQ(items.size(), 9u);
  struct Want {
    NumberKind kind;
    int64_t i;
    uint64_t u;
    double d;
  };
  // The rows follow the order of the parsed array. They cover both sides of each limit: the
  // largest int64 is kInt and the largest uint64 is kUint, while one past the latter, or one below
  // the smallest int64, is kFloat with both integer values 0.
  const Want want[] = {
      {NumberKind::kInt, 1, 1, 1},
      {NumberKind::kInt, -2, 0, -2},
      {NumberKind::kInt, INT64_MAX, INT64_MAX, 9223372036854775807.0},
      {NumberKind::kUint, 0, UINT64_MAX, 18446744073709551615.0},
      {NumberKind::kFloat, 0, 0, 2.5},
      {NumberKind::kFloat, 0, 0, 1000},
      {NumberKind::kFloat, 0, 0, 18446744073709551616.0},
      {NumberKind::kFloat, 0, 0, -9223372036854775809.0},
      {NumberKind::kInt, 0, 0, 0},
  };
  for (size_t i = 0; i < items.size(); ++i) {
    EXPECT_EQ(KindOf(items[i]), want[i].kind) << items[i].text;
    EXPECT_EQ(IntValue(items[i]), want[i].i) << items[i].text;
    EXPECT_EQ(UintValue(items[i]), want[i].u) << items[i].text;
    // Exact comparison works for the huge integers because both sides round to the same double.
    EXPECT_EQ(FloatValue(items[i]), want[i].d) << items[i].text;
  }
  // An integer's float is its value's: "-0" is the integer zero.
  EXPECT_FALSE(std::signbit(FloatValue(items[8])));
}

TEST(JsonParse, DevhostFilesAreReadStrictlyWithPositions) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Columns point at the offending spot: the second "a" key opens at column 10, and the bad bytes
  // follow the opening quote at column 2. With 65 brackets, the first 64 are within the limit and
  // the 65th is reported.
  const Case cases[] = {
      {"{\"a\": 1, \"a\": 2}", "1:10: duplicate key \"a\""},
      {"\"\xFF\"", "1:2: invalid UTF-8 in a string"},
      {"\"\\udc00\"", "1:2: invalid \\u escape: lone low surrogate"},
      {std::string(65, '[') + std::string(65, ']'), "1:65: nesting deeper than 64 levels"},
  };
  for (const Case& c : cases) {
    auto r = ParseJson(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.status().message(), c.message) << c.text;
  }
  auto r = ParseJson("{\n  \"key\": true}");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(KeyPos(*r, "key").line, 2u);
  EXPECT_EQ(KeyPos(*r, "key").column, 3u);
  EXPECT_EQ(KeyPos(*r, "other").column, 1u);  // the object's own place
  EXPECT_STREQ(TypeWord(r->members[0].second), "boolean");
  EXPECT_STREQ(TypeWord(*r), "object");
}

TEST(JsonWrite, RoundTripsAndKeepsNumberKinds) {
  JsonValue o = ObjectNode();
  Add(o, "i", IntNode(-5));
  Add(o, "u", UintNode(UINT64_MAX));
  Add(o, "f", FloatNode(1));
  Add(o, "g", FloatNode(1e21));
  Add(o, "n", FloatNode(std::nan("")));
  // Mixes characters that need escapes with ones that must stay as they are: "<", a two-byte
  // letter, the line separator U+2028 and the invalid byte 0xFF.
  Add(o, "s", StringNode("q\"\\\n\x01\xC3\xA9<\b\f\xE2\x80\xA8\xFF"));
  Add(o, "a", ArrayNode({BoolNode(false), NullNode()}));
  Add(o, "e", ObjectNode());
  const std::string text = WriteJson(o);
  EXPECT_EQ(text,
            "{\n  \"i\": -5,\n  \"u\": 18446744073709551615,\n  \"f\": 1.0,\n  \"g\": 1e+21,\n"
            "  \"n\": null,\n  \"s\": \"q\\\"\\\\\\n\\u0001\xC3\xA9<\\b\\f\xE2\x80\xA8\xFF\",\n"
            "  \"a\": [false, null],\n  \"e\": {}\n}\n");
  EXPECT_EQ(JsonQuote("\xFF<\t"), "\"\xFF<\\t\"");
  std::string valid = text;
  // The invalid byte is taken out first, since ParseJson refuses it even though the writer lets it
  // through.
  valid.erase(valid.find("\xFF"), 1);
  auto back = ParseJson(valid);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(UintValue(*back->Find("u")), UINT64_MAX);
  // The value was a whole number, so this passes only because ".0" was written.
  EXPECT_EQ(KindOf(*back->Find("f")), NumberKind::kFloat);
  EXPECT_EQ(back->Find("s")->text, "q\"\\\n\x01\xC3\xA9<\b\f\xE2\x80\xA8");
}

}  // namespace
}  // namespace devhost
