/*
 * Feeds small JSON texts to ParseConfiguration and compares the blocks, values, dependency order
 * and error texts that come back. Where references matter, a block's raw values go on to
 * Interpolate with a resolver written in the test, which plays the part of what a plan or an apply
 * knows at that moment. The raw side must keep the text as written while the config side holds the
 * resolved values. Each test parses its own result, and error messages are compared in full, so a
 * change of wording or position shows up here.
 */
#include "config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "interpolate.h"
#include "records/records.h"

namespace devhost {
namespace {

using ::testing::ElementsAre;

// The chart stands before the space it references, so file order differs from address order. The
// "js" delimiter is needed because the text contains )" inside the composite string, which would
// end a plain raw string early.
constexpr const char kDashboard[] = R"js({
  "provider": {"email": "me@example.com"},
  "resource": {
    "ostrelo_space_chart": {
      "cpu": {
        "space_id": "${ostrelo_space.main.id}",
        "name": "CPU of ${ostrelo_space.main.name}",
        "min": 0, "max": 100.0, "ratio": 0.5, "big": 18446744073709551615,
        "stream": [{"metric": "cpu", "source": "*"}, {"composite": "s(\"x\")"}],
        "tags": ["a", {"b": 1}],
        "empty": [],
        "literal": "$${not.a.reference}"
      }
    },
    "ostrelo_space": {"main": {"name": "Demo"}}
  }
})js";

TEST(Configuration, ValuesAsThePluginReceivesThem) {
  auto c = ParseConfiguration(kDashboard, "dash.json");
  ASSERT_TRUE(c.ok()) << c.status().message();
  // An ASSERT, because the lines below index both elements.
  ASSERT_EQ(c->resources.size(), 2u);
  // In address order, whatever the file's order.
  EXPECT_EQ(c->resources[0].address, "ostrelo_space.main");
  const ResourceBlock& chart = c->resources[1];
  EXPECT_EQ(chart.address, "ostrelo_space_chart.cpu");
  EXPECT_EQ(chart.pos.line, 5);
  // The chart references the space twice, by id and by name, yet the dependency is listed once.
  // The escaped $${not.a.reference} adds none.
  EXPECT_THAT(chart.depends_on, ElementsAre("ostrelo_space.main"));
  EXPECT_EQ(c->provider.raw.at("email"), base::Value("me@example.com"));

  const base::ValueMap& raw = chart.raw;
  EXPECT_TRUE(raw.at("min").is_int());
  EXPECT_EQ(raw.at("max"), base::Value(100));  // a whole number, written 100.0
  EXPECT_EQ(raw.at("ratio"), base::Value(0.5));
  // 18446744073709551615 is 2^64 - 1, too large for a signed 64-bit integer, so the value is held
  // as a float.
  EXPECT_TRUE(raw.at("big").is_float());
  // A list of nothing but objects becomes a map list. "tags" mixes a string with an object and
  // stays a plain list, as does the empty array, which has no element to tell by.
  ASSERT_TRUE(raw.at("stream").is_map_list());
  EXPECT_EQ(raw.at("stream").AsMapList().size(), 2u);
  ASSERT_TRUE(raw.at("tags").is_list());
  EXPECT_TRUE(raw.at("tags").AsList()[1].is_map());
  EXPECT_TRUE(raw.at("empty").is_list());
  // Parsing leaves references as text; Interpolate replaces them later.
  EXPECT_EQ(raw.at("space_id"), base::Value("${ostrelo_space.main.id}"));

  const DependencyGraph g = c->Graph();
  EXPECT_THAT(*g.Order(), ElementsAre("ostrelo_space.main", "ostrelo_space_chart.cpu"));
}

TEST(Configuration, InterpolationKnownAndUnknown) {
  auto c = ParseConfiguration(kDashboard, "dash.json");
  ASSERT_TRUE(c.ok()) << c.status().message();
  // Points into c, so c has to outlive chart.
  const ResourceBlock& chart = *c->Find("ostrelo_space_chart.cpu");

  // The space exists with a name, its id is still to come.
  Resolver plan = [](const Reference& r) -> base::Result<Resolution> {
    if (r.attribute == "name") return Resolution::Known("Demo");
    return Resolution::Unknown();
  };
  auto rc = Interpolate(chart.raw, plan);
  ASSERT_TRUE(rc.ok()) << rc.status().message();
  // An unresolved reference keeps its text in Raw, while Config holds the marker for a value still
  // to come.
  EXPECT_EQ(rc->Raw->at("space_id"), base::Value("${ostrelo_space.main.id}"));
  EXPECT_EQ(rc->Config->at("space_id"), base::Value(records::kUnknownValue));
  EXPECT_EQ(rc->Config->at("name"), base::Value("CPU of Demo"));
  // The escape is undone in Config alone: $${ turns into ${ there and is not looked up as a
  // reference.
  EXPECT_EQ(rc->Config->at("literal"), base::Value("${not.a.reference}"));
  EXPECT_EQ(rc->Raw->at("literal"), base::Value("$${not.a.reference}"));
  EXPECT_THAT(rc->ComputedKeys, ElementsAre("space_id"));
  EXPECT_TRUE(rc->IsComputed("space_id"));
  // For a computed key Get hands back the raw text, not the unknown marker that Config holds.
  EXPECT_EQ(rc->Get("space_id").first, base::Value("${ostrelo_space.main.id}"));

  Resolver apply = [](const Reference& r) -> base::Result<Resolution> {
    return Resolution::Known(r.attribute == "id" ? "42" : "Demo");
  };
  rc = Interpolate(chart.raw, apply);
  ASSERT_TRUE(rc.ok());
  EXPECT_EQ(rc->Config->at("space_id"), base::Value("42"));
  EXPECT_TRUE(rc->ComputedKeys.empty());

  // Fails for each reference with the attribute in its message. Both name and space_id hold one;
  // the error that comes back is for name, which sorts first.
  Resolver broken = [](const Reference& r) -> base::Result<Resolution> {
    return base::Status::Error("no " + r.attribute);
  };
  // The error names the argument whose text holds the reference.
  EXPECT_EQ(Interpolate(chart.raw, broken).status().message(), "name: no name");
}

TEST(Configuration, UnknownKeysInsideBlocksAndLists) {
  // One unknown value, t.a.x, is used in three kinds of container: a map list, a plain list and a
  // map.
  auto c = ParseConfiguration(R"({"resource": {
    "t": {"a": {"x": "1"}},
    "u": {"b": {"stream": [{"metric": "m"}, {"metric": "${t.a.x}"}],
                "services": ["1", "${t.a.x}"], "attributes": {"k": "pre-${t.a.x}"}}}}})",
                              "f.json");
  ASSERT_TRUE(c.ok()) << c.status().message();
  auto rc = Interpolate(c->Find("u.b")->raw, AllUnknown());
  ASSERT_TRUE(rc.ok());
  // Keys are dotted paths with list positions counted from 0, in sorted order. "pre-${t.a.x}" is
  // unknown as a whole although its beginning is known.
  EXPECT_THAT(rc->ComputedKeys, ElementsAre("attributes.k", "services.1", "stream.1.metric"));
  // A container counts as computed when something inside it is, but the known sibling
  // stream.0.metric does not.
  EXPECT_TRUE(rc->IsComputed("stream"));
  EXPECT_FALSE(rc->IsComputed("stream.0.metric"));
  // "#" asks for the length of a list. With an unknown element the length is unknown in Config,
  // while Raw still counts the 2 elements written.
  EXPECT_EQ(records::ResourceConfig::GetIn("services.#", rc->Config).first,
            base::Value(records::kUnknownValue));
  EXPECT_EQ(rc->Get("services.#").first, base::Value(2));  // read from Raw
}

TEST(Configuration, ErrorsNameFileLineColumnAndAddress) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Positions are line:column, both counted from 1. In {"provider": []} the bracket is character
  // 14, hence 1:14. A bad key is reported where the key starts, a bad value where the value
  // starts, and a reference inside a list at its own string. The file with nothing but white space
  // has no position to give.
  const Case cases[] = {
      {"{\"resource\": {\n  \"t\": {\"a\": {\"x\": 1,}}}}",
       "c.json:2:22: unexpected '}', expected a string key"},
      {" \n",
       "c.json: the file is empty: a configuration is a JSON object with \"provider\" and "
       "\"resource\" (see docs/configuration.md)"},
      {"[]",
       "c.json:1:1: the configuration must be a JSON object with \"provider\" and "
       "\"resource\""},
      {"{\"resources\": {}}",
       "c.json:1:2: unknown key \"resources\": expected \"provider\", \"resource\" or \"data\""},
      {"{\"provider\": []}", "c.json:1:14: provider: expected an object, found array"},
      {"{\"provider\": {\"email\": \"${t.a.id}\"}}",
       "c.json:1:24: provider: the provider configuration cannot reference resources (found "
       "${t.a.id})"},
      {"{\"resource\": []}",
       "c.json:1:14: \"resource\" must be an object of resource types, found array"},
      {"{\"resource\": {\"t x\": {}}}",
       "c.json:1:15: invalid resource type \"t x\": use letters, digits and \"_\""},
      {"{\"resource\": {\"t\": [1]}}",
       "c.json:1:20: resource type \"t\" must map names to objects, found array"},
      {"{\"resource\": {\"t\": {\"9a\": {}}}}",
       "c.json:1:21: invalid resource name \"9a\": start with a letter or \"_\", then letters, "
       "digits, \"_\" or \"-\""},
      {"{\"resource\": {\"t\": {\"a\": \"x\"}}}",
       "c.json:1:26: t.a: expected an object of attributes, found string"},
      {"{\"resource\": {\"t\": {\"a\": {\"x\": null}}}}",
       "c.json:1:32: t.a: null is not a value: leave the attribute out instead"},
      {"{\"resource\": {\"t\": {\"a\": {\"x\": \"${t.b.id}\"}}}}",
       "c.json:1:32: t.a: reference ${t.b.id} names the unknown resource \"t.b\""},
      {"{\"resource\": {\"t\": {\"a\": {\"x\": [\"${t.a.id}\"]}}}}",
       "c.json:1:33: t.a: a resource cannot reference itself (${t.a.id})"},
      {"{\"resource\": {\"t\": {\"a\": {\"x\": \"${t.b}\"}}}}",
       "c.json:1:32: t.a: invalid reference \"${t.b}\": expected \"${TYPE.NAME.ATTRIBUTE}\""},
      {"{\"resource\": {\"t\": {\"a\": {\"x\": \"${t.b.id\"}}}}",
       "c.json:1:32: t.a: unterminated reference in \"${t.b.id\": a \"${\" needs its \"}\" "
       "(write \"$${\" for a literal \"${\")"},
      {"{\"resource\": {\"t\": {\n\"a\": {\"x\": \"${t.b.id}\"},\n\"b\": {\"y\": \"${t.c.id}\"},\n"
       "\"c\": {\"z\": \"${t.a.id}\"}}}}",
       "c.json:2:6: t.a: dependency cycle: t.a -> t.b -> t.c -> t.a"},
      {"{\"data\": []}",
       "c.json:1:10: \"data\" must be an object of data source types, found array"},
      {"{\"data\": {\"t\": {\"9a\": {}}}}",
       "c.json:1:17: invalid data source name \"9a\": start with a letter or \"_\", then "
       "letters, digits, \"_\" or \"-\""},
      {"{\"resource\": {\"t\": {\"a\": {\"x\": \"${data.t.b.id}\"}}}}",
       "c.json:1:32: t.a: reference ${data.t.b.id} names the unknown data source \"data.t.b\""},
      // A data source is read before planning: resources are not known then.
      {"{\"resource\": {\"t\": {\"a\": {}}}, \"data\": {\"t\": {\"b\": {\"x\": \"${t.a.id}\"}}}}",
       "c.json:1:58: data.t.b: a data source is read before any resource is planned, so it can "
       "reference only data sources (found ${t.a.id})"},
      {"{\"data\": {\"t\": {\"a\": {\"x\": \"${data.t.b.id}\"}, \"b\": {\"y\": "
       "\"${data.t.a.id}\"}}}}",
       "c.json:1:22: data.t.a: dependency cycle: data.t.a -> data.t.b -> data.t.a"},
  };
  for (const Case& c : cases) {
    auto r = ParseConfiguration(c.text, "c.json");
    // Ends the whole test at the first text that parses, since status() of a good result has no
    // message to compare. The text is printed to tell the rows apart.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.status().message(), c.message) << c.text;
  }
}

TEST(Configuration, DataSourcesBesideResources) {
  auto c = ParseConfiguration(R"({
    "data": {"t": {"a": {"name": "A"}, "b": {"name": "${data.t.a.name}"}}},
    "resource": {"t": {"a": {"x": "${data.t.b.id}"}}}})",
                              "c.json");
  ASSERT_TRUE(c.ok()) << c.status().message();
  ASSERT_EQ(c->data_sources.size(), 2u);
  // FindData takes the full address with its "data." prefix, while the block's type is "t" without
  // it.
  const ResourceBlock* b = c->FindData("data.t.b");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->data);
  EXPECT_EQ(b->type, "t");
  EXPECT_THAT(b->depends_on, ElementsAre("data.t.a"));
  // The resource and the data source of one type and name are two things.
  EXPECT_THAT(c->Find("t.a")->depends_on, ElementsAre("data.t.b"));
  // Find looks among resources alone, even when given a data source's address.
  EXPECT_EQ(c->Find("data.t.a"), nullptr);
  auto order = c->Graph().Order();
  ASSERT_TRUE(order.ok());
  // One graph holds both kinds: t.a needs data.t.b, which needs data.t.a, so the order is the
  // reverse of that chain.
  EXPECT_THAT(*order, ElementsAre("data.t.a", "data.t.b", "t.a"));
}

TEST(Configuration, LoadNamesTheFile) {
  // The end of the message is the system's own text for a missing file; the path in front is the
  // one passed in.
  auto r = LoadConfiguration("/nonexistent/dir/x.json");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(),
            "/nonexistent/dir/x.json: cannot read the configuration: No such file or directory");
}

}  // namespace
}  // namespace devhost
