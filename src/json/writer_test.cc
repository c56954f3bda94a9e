/*
 * Checks the JSON writer from single strings and numbers up to whole trees, comparing exact bytes
 * rather than parsed values. Small helpers turn one input into its text, and tables pair each
 * input with the text or error wanted. The UTF-8 functions are tested on their own and against
 * each other, then JsonWriter's comma placement, then MarshalValue and AppendJsonNode, which build
 * on the lower pieces. Failures are checked for their message, and in several tests also for what
 * they leave in the output.
 */
#include "json/writer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace json {
namespace {

// Uses the overload without a style, so it covers the default escapes and has no status to check.
std::string Str(std::string_view s) {
  std::string out;
  AppendJsonString(out, s);
  return out;
}

// For finite values only: a refused number fails the test here and gives an empty string.
std::string Num(double d) {
  JsonWriter w;
  EXPECT_TRUE(w.Double(d).ok()) << d;
  return w.Take();
}

TEST(JsonWriterTest, StringEscapesMatchThePlatform) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"a<b>c&d", R"("a\u003cb\u003ec\u0026d")"},
      {"quote \" backslash \\ slash /", R"("quote \" backslash \\ slash /")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\x00\x01\x08\x0c\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"line\u2028para\u2029end", R"("line\u2028para\u2029end")"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},  // a real U+FFFD stays as it is
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                                // truncated
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong: each byte replaced
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // beyond U+10FFFF
      {"\xe2\x82", R"("\ufffd\ufffd")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Str(c.in), c.want) << testing::PrintToString(c.in);
}

TEST(JsonWriterTest, StylesChooseTheOptionalEscapes) {
  StringStyle plain;  // what the gob tools write
  plain.escape_html = false;
  plain.invalid_utf8 = InvalidUtf8::kRefuse;
  StringStyle raw;  // what devhost's files hold
  raw.escape_html = false;
  raw.escape_separators = false;
  raw.short_controls = true;
  raw.invalid_utf8 = InvalidUtf8::kKeep;
  struct Case {
    // A reference, so the styles must be declared before the table and outlive it.
    const StringStyle& style;
    std::string in;
    std::string want;  // the literal, or the error
  };
  const Case cases[] = {
      {plain, "a<b>&", R"("a<b>&")"},
      {plain, "\b\f\n\x01", R"("\u0008\u000c\n\u0001")"},
      {plain, "\u2028", R"("\u2028")"},
      {plain, "ok\xffz", "string 2 bytes in is not valid UTF-8"},
      {plain, "caf\xc3\xa9\xc3", "string 5 bytes in is not valid UTF-8"},
      {raw, "a<b>&", R"("a<b>&")"},
      {raw, "\b\f\n\x01\"\\", R"("\b\f\n\u0001\"\\")"},
      {raw, "\u2028", "\"\u2028\""},
      {raw, "a\xffz", "\"a\xffz\""},
  };
  for (const Case& c : cases) {
    // The text starts with a byte of its own, so the test sees both that a literal is added after
    // existing text and that a refusal restores that text.
    std::string out = "x";
    base::Status st = AppendJsonString(out, c.in, c.style);
    if (st.ok()) {
      EXPECT_EQ(out, "x" + c.want) << testing::PrintToString(c.in);
    } else {
      EXPECT_EQ(st.message(), c.want) << testing::PrintToString(c.in);
      EXPECT_EQ(out, "x") << "a refused string appends nothing";
    }
  }
}

TEST(JsonWriterTest, Utf8ValidityFollowsTheDecoder) {
  // A real U+FFFD must count as valid although the decoder gives the same code point for bad
  // input. Only the length tells them apart: 3 for the real one, 1 for an invalid byte. The last
  // cases are an overlong three-byte form and a continuation byte without a lead.
  const std::pair<std::string, bool> cases[] = {
      {"", true},           {"caf\xc3\xa9 \xf0\x9f\x98\x80", true}, {"\xef\xbf\xbd", true},
      {"\xc3", false},       {"\xc0\xaf", false},                   {"\xed\xa0\x80", false},
      {"\xf4\x90\x80\x80", false}, {"a\xff", false},            {"\xe0\x80\xaf", false},
      {"\x80", false},
  };
  for (const auto& [in, valid] : cases) {
    EXPECT_EQ(IsValidUtf8(in), valid) << testing::PrintToString(in);
  }
}

TEST(JsonWriterTest, AppendUtf8WritesWhatDecodeUtf8Reads) {
  // The values sit on both sides of each change in length: 0x7F and 0x80 (one to two bytes), 0x7FF
  // and 0x800 (two to three), 0xFFFD and 0x10000 (three to four), and the largest code point. For
  // example 0xE9 splits into 00011 and 101001, giving C3 A9.
  const std::pair<char32_t, std::string> cases[] = {
      {U'A', "A"},           {0x7F, "\x7f"},
      {0x80, "\xc2\x80"},     {0xE9, "\xc3\xa9"},
      {0x7FF, "\xdf\xbf"},    {0x800, "\xe0\xa0\x80"},
      {0x20AC, "\xe2\x82\xac"}, {0xFFFD, "\xef\xbf\xbd"},
      {0x10000, "\xf0\x90\x80\x80"}, {0x1F600, "\xf0\x9f\x98\x80"},
      {0x10FFFF, "\xf4\x8f\xbf\xbf"},
  };
  for (const auto& [rune, want] : cases) {
    std::string out;
    AppendUtf8(out, rune);
    EXPECT_EQ(out, want) << static_cast<uint32_t>(rune);
    char32_t back = 0;
    // Reading the bytes back must use up all of them, so a decoder that stopped early would fail
    // even with the right value.
    EXPECT_EQ(DecodeUtf8(out, 0, &back), want.size());
    EXPECT_EQ(back, rune);
  }
}

TEST(JsonWriterTest, NumbersUseTheShortestJsonForm) {
  struct Case {
    double in;
    const char* want;
  };
  // 1e20 and 1e21 lie on either side of the upper switch to an exponent, 1e-6 and 1e-7 of the
  // lower one. 5e-324 and 1.7976931348623157e308 are the smallest and largest positive doubles,
  // and 0.30000000000000004 needs all 17 digits to differ from 0.3.
  const Case cases[] = {
      {0.1, "0.1"},
      {1e21, "1e+21"},
      {1e-7, "1e-7"},
      {100, "100"},
      {-0.0, "-0"},
      {0, "0"},
      {123456789012, "123456789012"},
      {1e20, "100000000000000000000"},
      {1e-6, "0.000001"},
      {1.5e-7, "1.5e-7"},
      {3.5, "3.5"},
      {-2.25e30, "-2.25e+30"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const Case& c : cases) EXPECT_EQ(Num(c.in), c.want) << c.in;
}

TEST(JsonWriterTest, NonFiniteNumbersAreRefused) {
  const double cases[] = {std::nan(""), std::numeric_limits<double>::infinity(),
                          -std::numeric_limits<double>::infinity()};
  // Matched to the inputs by index, so both arrays must keep the same order.
  const char* want[] = {"json: unsupported value: NaN", "json: unsupported value: +Inf",
                        "json: unsupported value: -Inf"};
  for (int i = 0; i < 3; ++i) {
    JsonWriter w;
    base::Status s = w.Double(cases[i]);
    EXPECT_EQ(s.message(), want[i]);
    EXPECT_EQ(w.text(), "");
  }
}

TEST(JsonWriterTest, ContainersAreCompactWithCommasInPlace) {
  // Follows the comma state through nesting: none after a key or an opening bracket, one before
  // each later element, including after a closed inner container. The key "b<" shows that keys are
  // escaped like other strings.
  JsonWriter w;
  w.BeginObject();
  w.Key("a");
  w.BeginArray();
  w.Uint(1);
  w.Int(-2);
  w.BeginObject();
  w.EndObject();
  w.BeginArray();
  w.EndArray();
  w.EndArray();
  w.Key("b<");
  w.Null();
  w.Key("c");
  w.Bool(false);
  w.EndObject();
  EXPECT_EQ(w.text(), R"({"a":[1,-2,{},[]],"b\u003c":null,"c":false})");
}

TEST(JsonWriterTest, DynamicValuesSortMapsAndWriteNumbersAsTheyAre) {
  // Keys are given out of order here, so the sorted result is the writer's work. "B" (0x42) comes
  // before "a" (0x61) because bytes are compared, not letters.
  base::ValueMap inner{{"z", base::Value(true)}, {"a", base::Value()}};
  base::Value v(base::ValueMap{
      {"b", base::Value(base::ValueList{base::Value("x"), base::Value(1.5), base::Value(7)})},
      {"B", base::Value(base::StringMap{{"k", "v&"}})},
      {"a", base::Value(inner)},
      {"u", base::Value::Unsigned(18446744073709551615u)},
  });
  base::Result<std::string> text = MarshalValue(v);
  ASSERT_TRUE(text.ok()) << text.status().message();
  EXPECT_EQ(*text, R"({"B":{"k":"v\u0026"},"a":{"a":null,"z":true},"b":["x",1.5,7],)"
                   R"("u":18446744073709551615})");
  // The failure comes from inside a list, so it must be passed up through the container.
  EXPECT_FALSE(MarshalValue(base::Value(base::ValueList{base::Value(std::nan(""))})).ok());
}

// For a number the text is the literal to be written, for a string its unescaped contents.
JsonNode Scalar(JsonNode::Type type, std::string text) {
  JsonNode n;
  n.type = type;
  n.text = std::move(text);
  return n;
}

// Fills an array with copies of the item, or an object with members k0, k1 and so on. With a count
// of 0 the item is not used and the container is empty.
JsonNode Container(JsonNode::Type type, size_t count, const JsonNode& item) {
  JsonNode n;
  n.type = type;
  for (size_t i = 0; i < count; ++i) {
    if (type == JsonNode::Type::kArray) {
      n.items.push_back(item);
    } else {
      n.members.emplace_back("k" + std::to_string(i), item);
    }
  }
  return n;
}

// Expects success. On a failure the test is marked failed but goes on with the partly written
// text.
std::string Write(const JsonNode& n, const NodeLayout& layout, int level = 0) {
  std::string out;
  EXPECT_TRUE(AppendJsonNode(out, n, layout, level).ok());
  return out;
}

TEST(JsonWriterTest, NodesWriteCompactOrIndented) {
  using T = JsonNode::Type;
  const JsonNode one = Scalar(T::kNumber, "1e3");  // literals are written as they are
  // The length is chosen for the 72-byte limit: two quoted texts of 34 bytes, a separator of 2 and
  // the brackets make 68 + 2 + 2 = 72. One more letter in each gives 74, which no longer fits.
  const std::string w(32, 'w');
  const JsonNode word = Scalar(T::kString, w);
  const JsonNode longer = Scalar(T::kString, w + "w");
  JsonNode nested = Container(T::kObject, 2, Container(T::kArray, 1, Container(T::kArray, 0, one)));
  nested.members.emplace_back("s", Scalar(T::kString, "a<\b"));
  // A flag's value is in its boolean field, not in the text, so Scalar cannot build it.
  JsonNode flag;
  flag.type = T::kBool;
  flag.boolean = true;
  nested.members.emplace_back("f", flag);
  // A node left at its defaults is written as null.
  nested.members.emplace_back("n", JsonNode());

  NodeLayout compact;
  EXPECT_EQ(Write(nested, compact), R"({"k0":[[]],"k1":[[]],"s":"a\u003c\u0008","f":true,"n":null})");
  EXPECT_EQ(Write(Container(T::kArray, 3, one), compact), "[1e3,1e3,1e3]");

  NodeLayout indented;
  indented.indent = 2;
  indented.strings.escape_html = false;
  indented.strings.short_controls = true;
  struct Case {
    JsonNode node;
    int level;
    std::string want;
  };
  // Nine literals of 3 bytes would take only 27 + 16 + 2 = 45 bytes on one line, so it is the
  // count that breaks that array, not the length. Likewise the two-member object would fit in 22
  // bytes. The last case shows that an empty container stays closed up whatever its level.
  const Case cases[] = {
      // An empty container is no scalar: the array holding one takes lines.
      {nested, 0,
       "{\n  \"k0\": [\n    []\n  ],\n  \"k1\": [\n    []\n  ],\n  \"s\": \"a<\\b\",\n"
       "  \"f\": true,\n  \"n\": null\n}"},
      // Inner lines take the level's indentation; the closing one a level less.
      {Container(T::kArray, 2, Container(T::kObject, 2, one)), 1,
       "[\n    {\n      \"k0\": 1e3,\n      \"k1\": 1e3\n    },\n    {\n      \"k0\": 1e3,\n"
       "      \"k1\": 1e3\n    }\n  ]"},
      // Up to 8 scalars on one line; a ninth breaks it.
      {Container(T::kArray, 8, one), 0, "[1e3, 1e3, 1e3, 1e3, 1e3, 1e3, 1e3, 1e3]"},
      {Container(T::kArray, 9, one), 0,
       "[\n  1e3,\n  1e3,\n  1e3,\n  1e3,\n  1e3,\n  1e3,\n  1e3,\n  1e3,\n  1e3\n]"},
      // An object of one scalar member on one line, of two not.
      {Container(T::kObject, 1, one), 0, "{\"k0\": 1e3}"},
      {Container(T::kObject, 2, one), 0, "{\n  \"k0\": 1e3,\n  \"k1\": 1e3\n}"},
      // At most 72 bytes on the one line: two texts of 32 letters fit, of 33 not.
      {Container(T::kArray, 2, word), 0, "[\"" + w + "\", \"" + w + "\"]"},
      {Container(T::kArray, 2, longer), 0, "[\n  \"" + w + "w\",\n  \"" + w + "w\"\n]"},
      {Container(T::kObject, 0, one), 3, "{}"},
  };
  for (const Case& c : cases) EXPECT_EQ(Write(c.node, indented, c.level), c.want);
}

TEST(JsonWriterTest, NodeStringsFailAsTheStyleSays) {
  // The indent stays 0, so this covers the compact layout. The bad string sits inside an array to
  // show that its error reaches the caller unchanged, with the offset counted within the string
  // and not within the output.
  NodeLayout refuse;
  refuse.strings.invalid_utf8 = InvalidUtf8::kRefuse;
  JsonNode bad;
  bad.type = JsonNode::Type::kArray;
  bad.items.resize(1);
  bad.items[0].type = JsonNode::Type::kString;
  bad.items[0].text = "a\xff";
  std::string out;
  EXPECT_EQ(AppendJsonNode(out, bad, refuse).message(), "string 1 bytes in is not valid UTF-8");
  refuse.strings.invalid_utf8 = InvalidUtf8::kKeep;
  // Needed because a failed call may leave the start of the array in the text.
  out.clear();
  EXPECT_TRUE(AppendJsonNode(out, bad, refuse).ok());
  EXPECT_EQ(out, "[\"a\xff\"]");
}

}  // namespace
}  // namespace json
