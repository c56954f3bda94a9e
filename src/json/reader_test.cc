/*
 * Checks the parser on the tree it builds from good text, the exact message it gives for bad text,
 * and the doubles and dynamic values made from number literals. Most inputs stand in tables walked
 * by one loop. Several tests write the result again with the JSON writer and compare text, so a
 * change to the writer's escaping or number format can break them too.
 */
#include "json/reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "base/format.h"
#include "json/writer.h"

namespace json {
namespace {

TEST(JsonReaderTest, KeepsMemberOrderDuplicatesAndNumberLiterals) {
  // The last array element is 2^64, one more than uint64_t can hold, and 3.50 ends in a zero; both
  // would be lost if the parser converted numbers instead of copying their characters.
  base::Result<JsonNode> n = ParseJson(R"( {"b":1,"a":[-1,3.50,1e2,18446744073709551616],"b":2} )");
  ASSERT_TRUE(n.ok()) << n.status().message();
  ASSERT_EQ(n->members.size(), 3u);
  EXPECT_EQ(n->members[0].first, "b");
  EXPECT_EQ(n->members[2].first, "b");
  EXPECT_EQ(n->members[2].second.text, "2");
  const JsonNode& a = n->members[1].second;
  ASSERT_EQ(a.items.size(), 4u);
  EXPECT_EQ(a.items[0].text, "-1");
  EXPECT_EQ(a.items[1].text, "3.50");
  EXPECT_EQ(a.items[2].text, "1e2");
  EXPECT_EQ(a.items[3].text, "18446744073709551616");
}

TEST(JsonReaderTest, MalformedInputGivesClearErrors) {
  struct Case {
    // A std::string because some inputs hold a NUL byte and need an explicit length: a char
    // pointer would end "1\0garbage" after its first byte.
    std::string in;
    std::string want;
  };
  // Text that could still become valid, such as nul or an open string, reports the unexpected end;
  // a byte that nothing after it could mend reports its offset. In [1e400,] the error is the
  // bracket at offset 7, not the number. In the row with \xff\xfe the x is byte 5 of the input;
  // counted after each bad byte had grown to the three bytes of U+FFFD it would be 9.
  const Case cases[] = {
      {"", "unexpected end of JSON input"},
      {"   ", "unexpected end of JSON input"},
      {R"({"a":)", "unexpected end of JSON input"},
      {R"(["x)", "unexpected end of JSON input"},
      {"nul", "unexpected end of JSON input"},
      {"x", "invalid character 'x' at offset 0 of JSON input"},
      {R"({"a" 1})", "invalid character '1' at offset 5 of JSON input"},
      {R"([1,])", "invalid character ']' at offset 3 of JSON input"},
      {R"({'a':1})", R"(invalid character '\'' at offset 1 of JSON input)"},
      {"[1] 2", "invalid character '2' at offset 4 of JSON input"},
      {std::string("\"a\x01\""), R"(invalid character '\x01' at offset 2 of JSON input)"},
      {"[1e400,]", "invalid character ']' at offset 7 of JSON input"},
      // After a whole value, the first byte that is not blank is wrong, even
      // where it begins a token the parser reads on.
      {R"({"a":"1"} trailing)", "invalid character 't' at offset 10 of JSON input"},
      {R"({"a":"1"} tr)", "invalid character 't' at offset 10 of JSON input"},
      {R"("x\"y" true)", "invalid character 't' at offset 7 of JSON input"},
      {R"([[1],{"]":2}] nul)", "invalid character 'n' at offset 14 of JSON input"},
      {"12 3", "invalid character '3' at offset 3 of JSON input"},
      // The parser underneath stops at a NUL byte; JSON allows one nowhere.
      {std::string("1\0garbage", 9), R"(invalid character '\x00' at offset 1 of JSON input)"},
      {std::string("{\"a\":\"b\"} \0", 11),
       R"(invalid character '\x00' at offset 10 of JSON input)"},
      {std::string("\0", 1), R"(invalid character '\x00' at offset 0 of JSON input)"},
      {std::string("[1,\0]", 5), R"(invalid character '\x00' at offset 3 of JSON input)"},
      {std::string("\"a\0b\"", 5), R"(invalid character '\x00' at offset 2 of JSON input)"},
      {std::string("tru\0e", 5), R"(invalid character '\x00' at offset 3 of JSON input)"},
      {std::string("[x\0]", 4), "invalid character 'x' at offset 1 of JSON input"},
      {std::string("\"\xff\0\"", 4), R"(invalid character '\x00' at offset 2 of JSON input)"},
      // Offsets count the input's bytes, also after invalid UTF-8 that the
      // reader replaces with a longer character.
      {"\"\xff\xfe\" x", "invalid character 'x' at offset 5 of JSON input"},
      {"[\"\xff\",\"\xfe\"]]", "invalid character ']' at offset 9 of JSON input"},
  };
  for (const Case& c : cases) {
    base::Result<JsonNode> n = ParseJson(c.in);
    ASSERT_FALSE(n.ok()) << c.in;
    EXPECT_EQ(n.status().message(), c.want) << c.in;
  }
}

TEST(JsonReaderTest, FirstValueModeIgnoresWhatFollows) {
  EXPECT_TRUE(ParseJson(R"({"a":1} trailing garbage)", JsonInput::kFirstValue).ok());
  EXPECT_FALSE(ParseJson(R"({"a":1} trailing garbage)", JsonInput::kWhole).ok());
  EXPECT_EQ(ParseJson("", JsonInput::kFirstValue).status().message(),
            "unexpected end of JSON input");
  // A NUL byte after the first value is ignored too, one inside it is not.
  base::Result<JsonNode> n = ParseJson(std::string("[1]\0x", 5), JsonInput::kFirstValue);
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(n->items.size(), 1u);
  EXPECT_EQ(ParseJson(std::string("[1\0]", 4), JsonInput::kFirstValue).status().message(),
            R"(invalid character '\x00' at offset 2 of JSON input)");
}

TEST(JsonReaderTest, NumbersTooLargeForADoubleAreKeptForTheTargetToRefuse) {
  // One followed by 400 zeros is 10^400, far above the largest double, about 1.8e308.
  const std::string huge = "1" + std::string(400, '0');
  // Strings that look like huge numbers stand beside real ones: the first key holds an escaped
  // quote and 1e400, and d holds the same digits as the number e. Losing track of where a string
  // ends would mix them up.
  base::Result<JsonNode> n =
      ParseJson(R"({"a\"1e400":"2e999", "b":1e400, "c":[1,-2E+500,0.5], "d":")" + huge +
                "\xff\", \"e\":" + huge + "}");
  ASSERT_TRUE(n.ok()) << n.status().message();
  ASSERT_EQ(n->members.size(), 5u);
  EXPECT_EQ(n->members[0].second.text, "2e999");
  EXPECT_EQ(n->members[1].second.text, "1e400");
  const JsonNode& c = n->members[2].second;
  ASSERT_EQ(c.items.size(), 3u);
  EXPECT_EQ(c.items[0].text, "1");
  EXPECT_EQ(c.items[1].text, "-2E+500");
  EXPECT_EQ(c.items[2].text, "0.5");
  EXPECT_EQ(n->members[3].second.text, huge + "\xef\xbf\xbd");
  EXPECT_EQ(n->members[4].second.text, huge);
  // An untyped value cannot hold them.
  EXPECT_EQ(ParseJsonValue("[1, 1e400]").status().message(),
            "json: cannot unmarshal number 1e400 into value of type float64");
  EXPECT_EQ(ParseJsonValue(huge).status().message(),
            "json: cannot unmarshal number " + huge + " into value of type float64");
}

TEST(JsonReaderTest, NegativeZeroKeepsItsSign) {
  struct Case {
    const char* in;
    const char* literal;     // the number's text in the tree
    const char* normalized;  // read as an untyped value and written again
  };
  // -51E-511 is -5.1e-510, so close to zero that it rounds to it, keeping its sign. The last row
  // is -2^63, which a double holds exactly; the writer is expected to give just enough significant
  // digits to read the same double back, then zeros.
  const Case cases[] = {
      {"-0", "-0", "-0"},
      {"0", "0", "0"},
      {"-0.0", "-0.0", "-0"},
      {"-0e5", "-0e5", "-0"},
      {"-51E-511", "-51E-511", "-0"},
      {"-1", "-1", "-1"},
      {"-9223372036854775808", "-9223372036854775808", "-9223372036854776000"},
  };
  for (const Case& c : cases) {
    base::Result<JsonNode> n = ParseJson(c.in);
    ASSERT_TRUE(n.ok()) << c.in << ": " << n.status().message();
    EXPECT_EQ(n->text, c.literal) << c.in;
    base::Result<base::Value> v = ParseJsonValue(c.in);
    ASSERT_TRUE(v.ok()) << c.in;
    base::Result<std::string> text = MarshalValue(*v);
    ASSERT_TRUE(text.ok()) << c.in;
    EXPECT_EQ(*text, c.normalized) << c.in;
    // Writing what was read and reading it again changes nothing.
    base::Result<base::Value> again = ParseJsonValue(*text);
    ASSERT_TRUE(again.ok()) << *text;
    EXPECT_EQ(*MarshalValue(*again), *text) << c.in;
  }
  base::Result<base::Value> v = ParseJsonValue(R"({"a":[-0,0],"b":{"c":-0}})");
  ASSERT_TRUE(v.ok()) << v.status().message();
  EXPECT_EQ(*MarshalValue(*v), R"({"a":[-0,0],"b":{"c":-0}})");
  // -0.0 == 0.0 is true, so the sign bit is what tells the two elements apart.
  EXPECT_TRUE(std::signbit(v->AsMap().at("a").AsList()[0].AsFloat()));
  EXPECT_FALSE(std::signbit(v->AsMap().at("a").AsList()[1].AsFloat()));
}

TEST(JsonReaderTest, InvalidTextInStringsBecomesReplacementCharacters) {
  struct Case {
    std::string in;
    std::string want;  // the decoded string, re-encoded by our writer
  };
  const Case cases[] = {
      {"\"a\xff\"", "\"a\xef\xbf\xbd\""},
      {R"("\ud800")", "\"\xef\xbf\xbd\""},
      {R"("\udc00x")", "\"\xef\xbf\xbdx\""},
      {R"("\ud800\ud83d\ude00")", "\"\xef\xbf\xbd\xf0\x9f\x98\x80\""},
      {R"("\ud83d\ude00")", "\"\xf0\x9f\x98\x80\""},
      {R"("\u003c\\")", R"("\u003c\\")"},
  };
  for (const Case& c : cases) {
    base::Result<JsonNode> n = ParseJson(c.in);
    ASSERT_TRUE(n.ok()) << c.in << ": " << n.status().message();
    std::string out;
    AppendJsonString(out, n->text);
    EXPECT_EQ(out, c.want) << c.in;
  }
  // Outside strings a bad byte is still a syntax error.
  EXPECT_FALSE(ParseJson("[\xff]").ok());
}

TEST(JsonReaderTest, StrictOptionsRefuseDuplicateKeysAndInvalidText) {
  JsonOptions strict;
  strict.duplicate_keys = DuplicateKeys::kRefuse;
  strict.invalid_utf8 = InvalidText::kRefuse;
  struct Case {
    std::string in;
    std::string error;  // empty: parses
  };
  // The byte \xc3 can open a two-byte character, so the error falls on the quote at offset 2,
  // where a continuation byte had to stand. \xff can start nothing and is reported where it is.
  const Case cases[] = {
      {R"({"a":1,"a":2})", R"(json: duplicate key "a")"},
      {R"({"a":1,"b":{"c":1,"c":2}})", R"(json: duplicate key "c")"},
      {R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})", ""},  // a key repeats only within one object
      {R"({"":1,"":2})", R"(json: duplicate key "")"},
      {"[\"a\xffz\"]", "invalid character '\\xff' at offset 3 of JSON input"},
      {"\"\xc3\"", "invalid character '\"' at offset 2 of JSON input"},
      {R"("\ud800")", ""},  // an unpaired surrogate escape is still U+FFFD
      {"\"caf\xc3\xa9\"", ""},
  };
  for (const Case& c : cases) {
    base::Result<JsonNode> n = ParseJson(c.in, strict);
    EXPECT_EQ(n.ok() ? "" : n.status().message(), c.error) << testing::PrintToString(c.in);
  }
  // The table shows only that this input parses; here the decoded text is checked as well.
  base::Result<JsonNode> lone = ParseJson(R"("\ud800")", strict);
  ASSERT_TRUE(lone.ok());
  EXPECT_EQ(lone->text, "\xef\xbf\xbd");
}

TEST(JsonReaderTest, LimitsBoundDepthAndSize) {
  JsonLimits limits;
  limits.max_depth = 3;
  // Depth counts open containers and not the number inside them, so three brackets just fit a
  // limit of 3 and a fourth does not.
  EXPECT_TRUE(ParseJson("[[[1]]]", JsonInput::kWhole, limits).ok());
  EXPECT_EQ(ParseJson("[[[[1]]]]", JsonInput::kWhole, limits).status().message(),
            "json: nesting deeper than 3 levels");
  limits.max_bytes = 4;
  EXPECT_EQ(ParseJson("[1,2]", JsonInput::kWhole, limits).status().message(),
            "json: input larger than 4 bytes");
  // The default depth limit holds without exhausting the stack.
  EXPECT_FALSE(ParseJson(std::string(100000, '[')).ok());
}

TEST(JsonReaderTest, DynamicValuesHoldNumbersAsDoubles) {
  base::Result<base::Value> v =
      ParseJsonValue(R"({"n":12,"big":12345678901234567890,"f":1e-400,"l":[null,true,"s"]})");
  ASSERT_TRUE(v.ok()) << v.status().message();
  const base::ValueMap& m = v->AsMap();
  ASSERT_TRUE(m.at("n").is_float());
  EXPECT_EQ(m.at("n").AsFloat(), 12.0);
  EXPECT_EQ(m.at("big").AsFloat(), 12345678901234567890.0);
  EXPECT_EQ(m.at("f").AsFloat(), 0.0);
  ASSERT_EQ(m.at("l").AsList().size(), 3u);
  EXPECT_TRUE(m.at("l").AsList()[0].is_absent());
  // The keys come back sorted, not in the document order n, big, f, l, because the tree's member
  // list has become a map.
  EXPECT_EQ(*MarshalValue(*v), R"({"big":12345678901234567000,"f":0,"l":[null,true,"s"],"n":12})");
}

TEST(JsonReaderTest, DoubleLiteralsRoundOnceAndUnderflowToZero) {
  struct Case {
    const char* in;
    bool ok;
    double want;
  };
  // The smallest positive double is about 4.94e-324. 2e-324 is less than half of it and rounds to
  // zero, while 4.9e-324 and 5e-324 both round to it. 1e309 exceeds the largest double and must
  // fail.
  const Case cases[] = {
      {"0.1", true, 0.1},         {"-0", true, -0.0},     {"2e-324", true, 0.0},
      {"-1e-400", true, -0.0},    {"1e308", true, 1e308}, {"1e309", false, 0},
      {"4.9e-324", true, 5e-324},
  };
  for (const Case& c : cases) {
    double d = 42;
    EXPECT_EQ(ParseJsonDouble(c.in, &d), c.ok) << c.in;
    if (c.ok) {
      EXPECT_EQ(d, c.want) << c.in;
      // EXPECT_EQ takes 0.0 and -0.0 as equal, so the sign needs its own check.
      EXPECT_EQ(std::signbit(d), std::signbit(c.want)) << c.in;
    }
  }
}

}  // namespace
}  // namespace json
