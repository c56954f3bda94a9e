/*
 * Pins down the exact texts and errors of the settings functions, since the normalised text is
 * kept in state and compared there. The tables feed raw texts to NormalizeJSON and compare whole
 * results, so a change in escaping, number format or key order shows up as a failure. The later
 * tests cover expansion and flattening, and finally check that the two in sequence agree with
 * NormalizeJSON.
 */
#include "ostrelo/settings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace ostrelo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(NormalizeJsonTest, CompactsSortsAndEscapes) {
  struct Case {
    base::Value in;
    std::string want;
  };
  const Case cases[] = {
      {base::Value(), ""},
      {base::Value(""), ""},
      {base::Value(R"({ "b": "2",  "a" : "1" })"), R"({"a":"1","b":"2"})"},
      {base::Value("{\n\t\"url\": \"https://x/?a=1&b=<2>\"\n}"),
       R"({"url":"https://x/?a=1\u0026b=\u003c2\u003e"})"},
      // Any JSON value normalises; only the expansion insists on an object.
      {base::Value("[1, 2.50, 1e21, 1e-7]"), "[1,2.5,1e+21,1e-7]"},
      {base::Value(" null "), "null"},
      {base::Value(R"({"n": {"z": true, "a": null}})"), R"({"n":{"a":null,"z":true}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NormalizeJSON(c.in), c.want) << c.in.GoString();
  }
}

TEST(NormalizeJsonTest, NotJsonBecomesTheParserMessage) {
  const std::string got = NormalizeJSON(base::Value("not json"));
  EXPECT_THAT(got, StartsWith("Error parsing JSON: "));
  // The result must be longer than the prefix alone, which proves that the parser's own detail
  // follows it.
  EXPECT_GT(got.size(), std::string("Error parsing JSON: ").size());
  // Two texts that differ only in order and blanks are the same state.
  EXPECT_EQ(NormalizeJSON(base::Value(R"({"a":"1","b":"2"})")),
            NormalizeJSON(base::Value("{\"b\":\"2\",\n \"a\":\"1\"}")));
}

TEST(NormalizeJsonTest, KeepsTheSignOfZeroAndRefusesNulBytes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // -51E-511 is too small for a double and underflows to zero, yet keeps its sign. The last two
  // inputs are built with explicit lengths, 9 and 11, because a plain C string would end at the
  // NUL byte and leave valid JSON.
  const Case cases[] = {
      {"-0", "-0"},
      {"-51E-511", "-0"},
      {R"({"a":[-0.0, 0]})", R"({"a":[-0,0]})"},
      {std::string("1\0garbage", 9),
       R"(Error parsing JSON: invalid character '\x00' at offset 1 of JSON input)"},
      {std::string("{\"a\":\"b\"}\0\x11", 11),
       R"(Error parsing JSON: invalid character '\x00' at offset 9 of JSON input)"},
  };
  for (const Case& c : cases) {
    const std::string once = NormalizeJSON(base::Value(c.in));
    EXPECT_EQ(once, c.want) << c.in;
    // State holds the normalised text and the next plan normalises it again.
    if (!once.starts_with("Error")) {
      EXPECT_EQ(NormalizeJSON(base::Value(once)), once) << c.in;
    }
  }
}

TEST(ExpandSettingsTest, ObjectsOfTextsOnly) {
  base::Result<SettingsMap> ok = ResourceOstreloServicesExpandSettings(R"({"a":"1","b":"x"})");
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  ASSERT_TRUE(ok->has_value());
  EXPECT_EQ(**ok, (std::map<std::string, std::string>{{"a", "1"}, {"b", "x"}}));

  base::Result<SettingsMap> null = ResourceOstreloServicesExpandSettings("null");
  ASSERT_TRUE(null.ok());
  // Null succeeds without a map, which is different from the empty map that {} stands for.
  EXPECT_FALSE(null->has_value());

  // The list includes a normalised parse error and the empty text, both of which NormalizeJSON can
  // return, so neither can pass into a request as settings.
  for (const char* bad : {R"({"a":1})", R"({"a":{"b":"c"}})", R"(["a"])", R"("a")",
                          "Error parsing JSON: invalid character", ""}) {
    base::Result<SettingsMap> r = ResourceOstreloServicesExpandSettings(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_THAT(r.status().message(), StartsWith("Error decoding JSON: ")) << bad;
  }
}

TEST(FlattenSettingsTest, CompactSortedAndNullWhenAbsent) {
  EXPECT_EQ(
      *ResourceOstreloServicesFlatten(std::map<std::string, std::string>{{"b", "<&>"}, {"a", "1"}}),
      R"({"a":"1","b":"\u003c\u0026\u003e"})");
  EXPECT_EQ(*ResourceOstreloServicesFlatten(std::nullopt), "null");
  EXPECT_EQ(*ResourceOstreloServicesFlatten(std::map<std::string, std::string>{}), "{}");
  // Expansion then flattening is the normalised form.
  const std::string text = R"({ "z": "1", "m": "2" })";
  // Both routes must give {"m":"2","z":"1"}; otherwise settings written back from a map would
  // differ from the normalised text of the same settings.
  EXPECT_EQ(*ResourceOstreloServicesFlatten(*ResourceOstreloServicesExpandSettings(text)),
            NormalizeJSON(base::Value(text)));
  EXPECT_THAT(NormalizeJSON(base::Value("{")), HasSubstr("Error parsing JSON"));
}

}  // namespace
}  // namespace ostrelo
