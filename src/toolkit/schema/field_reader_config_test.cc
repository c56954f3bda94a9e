/*
 * Runs ConfigFieldReader over small configurations, mainly against one shared schema, and checks
 * what it reports for single values, containers and the whole record. Config builds the processed
 * and raw halves of a configuration, Read opens a new reader for one dotted key, and Code works
 * out the address segment of an integer set element. Tests that need the translated address, or
 * one reader across several reads, hold the reader themselves. A result is judged on three
 * separate points: whether it exists, whether it is computed, and its value.
 */
#include "toolkit/schema/field_reader_config.h"

#include <gtest/gtest.h>

#include "toolkit/schema/schema_testing.h"
#include "toolkit/schema/serialize.h"
#include "toolkit/schema/set.h"

namespace schema {
namespace {

using base::MapList;
using base::Value;
using base::ValueList;
using base::ValueMap;
using records::ResourceConfig;
using testing::Opt;
using testing::R;
using testing::S;

const std::string kU(records::kUnknownValue);

// The element block of the "stream" set. Both fields are optional, so an element may leave out
// color, as the partly unknown elements in the tests below do.
std::shared_ptr<const Resource> Stream() {
  static const auto r = R({{"metric", S(Opt(kTypeString))}, {"color", S(Opt(kTypeString))}});
  return r;
}

// The schema shared by the tests. It is static because a reader keeps only a pointer to it, so it
// has to outlive every reader made here. Its "failing" field has a default that returns an error,
// which makes any read of the whole configuration under this schema fail too.
const SchemaMap& Fixture() {
  static const SchemaMap m{
      {"name", S(Opt(kTypeString))},
      {"count", S(Opt(kTypeInt))},
      {"withdef", S({.type = kTypeInt, .optional = true, .default_value = 9})},
      {"failing",
       S({.type = kTypeInt,
          .optional = true,
          .default_func = [] { return base::Result<Value>(base::Status::Error("boom")); }})},
      {"tags", S(Opt(kTypeMap))},
      {"counts", S({.type = kTypeMap, .optional = true, .elem = ValueType(kTypeInt)})},
      {"ports", S({.type = kTypeSet, .optional = true, .elem = S({.type = kTypeInt})})},
      {"stream", S({.type = kTypeSet, .optional = true, .elem = Stream()})},
      {"promo", S({.type = kTypeList,
                   .optional = true,
                   .elem = S({.type = kTypeString}),
                   .promote_single = true})},
      {"list", S({.type = kTypeList, .optional = true, .elem = S({.type = kTypeString})})},
  };
  return m;
}

// Builds a configuration whose Raw equals its Config except for the top-level keys in
// `raw_overrides`. A test of an unknown value puts kU in `config` and the expression text in the
// override, for example count as kU against "${x.y}".
ResourceConfig Config(ValueMap config, ValueMap raw_overrides = {}) {
  ResourceConfig c;
  // Raw takes its copy before `config` is moved from below. An override replaces a whole top-level
  // value, so a list with one unknown element has to be repeated in full.
  c.Raw = config;
  for (auto& [k, v] : raw_overrides) (*c.Raw)[k] = v;
  c.Config = std::move(config);
  return c;
}

// Each call makes a new reader, so nothing cached by an earlier read can affect the result. `c`
// has to live only until the call returns.
base::Result<FieldReadResult> Read(const ResourceConfig& c, const std::string& key) {
  ConfigFieldReader r(&c, &Fixture());
  return r.ReadField(SplitAddress(key));
}

// The code comes from hashing the port under the same integer element schema that "ports"
// declares. If the two differed, the addresses built from it would name no configured element.
std::string Code(int64_t port) {
  return std::to_string(HashSchema(S({.type = kTypeInt}))(Value(port)));
}

TEST(ConfigFieldReaderTest, Primitives) {
  const ResourceConfig c =
      Config({{"name", "n"}, {"count", kU}, {"list", ValueList{"a", "b"}}}, {{"count", "${x.y}"}});
  struct Case {
    const char* key;
    bool exists, computed;
    Value want;
  };
  const Case cases[] = {
      {"name", true, false, "n"},
      {"count", true, true, Value()},  // not known yet: no value
      {"withdef", true, false, 9},     // the default
      {"list.#", true, false, 2},      // the count of a configured list
      {"list.1", true, false, "b"},
      {"list", true, false, ValueList{"a", "b"}},
      {"missing", false, false, Value()},
      {"name.x", false, false, Value()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key);
    auto r = Read(c, tc.key);
    // The result is dereferenced below, so a failed read has to end the test here.
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->exists, tc.exists);
    EXPECT_EQ(r->computed, tc.computed);
    EXPECT_VALUE_EQ(r->value, tc.want);
  }
  // The reader's prefix over DefaultValue's own wrapping.
  EXPECT_EQ(Read(c, "failing").status().message(),
            "failing, error loading default: error loading default: boom");
}

TEST(ConfigFieldReaderTest, WholeConfigurationAsARecord) {
  // This test has its own schema because the failing default in Fixture would turn the whole read
  // into an error. The three fields cover a configured value, a default (9) and a field with
  // neither, which shows up in the record as its zero value, false.
  const SchemaMap m{{"name", S(Opt(kTypeString))},
                    {"withdef", S({.type = kTypeInt, .optional = true, .default_value = 9})},
                    {"other", S(Opt(kTypeBool))}};
  const ResourceConfig c = Config({{"name", "n"}});
  ConfigFieldReader reader(&c, &m);
  auto r = reader.ReadField({});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->exists);
  EXPECT_VALUE_EQ(r->value, Value(ValueMap{{"name", "n"}, {"withdef", 9}, {"other", false}}));
  // Any field's error is the record's error.
  EXPECT_FALSE(Read(c, "").ok());
}

TEST(ConfigFieldReaderTest, SetElementsByCode) {
  const ResourceConfig c = Config({{"ports", ValueList{80, 443}}});
  auto all = Read(c, "ports");
  ASSERT_TRUE(all.ok());
  // Comparing codes checks both the elements and the hash function the reader gave the set.
  EXPECT_EQ(all->value.As<Set>()->ListCode(),
            (NewSet(HashSchema(S({.type = kTypeInt})), {80, 443}).ListCode()));
  EXPECT_VALUE_EQ(Read(c, "ports.#")->value, Value(2));

  ConfigFieldReader reader(&c, &Fixture());
  // In the configured list 80 is at position 0 and 443 at position 1, so the code of 443 has to be
  // rewritten to "1".
  Address addr{"ports", Code(443)};
  auto one = reader.ReadFieldTranslating(&addr);
  ASSERT_TRUE(one.ok());
  EXPECT_VALUE_EQ(one->value, Value(443));
  EXPECT_EQ(addr, (Address{"ports", "1"}));  // the caller's address now holds the position

  // A code that matches no configured element is a successful read of something that does not
  // exist, not an error.
  auto none = Read(c, "ports.12345");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->exists);
}

TEST(ConfigFieldReaderTest, BlockSetElementsAndComputedCodes) {
  const ResourceConfig c = Config(
      {{"stream", MapList{ValueMap{{"metric", "m"}, {"color", "red"}}, ValueMap{{"metric", kU}}}}},
      {{"stream",
        MapList{ValueMap{{"metric", "m"}, {"color", "red"}}, ValueMap{{"metric", "${x.m}"}}}}});
  auto set = Read(c, "stream");
  ASSERT_TRUE(set.ok());
  // The checks below count on ListCode giving the plain code before the one marked with '~'.
  const std::vector<std::string> codes = set->value.As<Set>()->ListCode();
  ASSERT_EQ(codes.size(), 2u);
  EXPECT_NE(codes[0][0], '~');
  EXPECT_EQ(codes[1][0], '~');  // the element with a part not yet known

  auto color = Read(c, "stream." + codes[0] + ".color");
  ASSERT_TRUE(color.ok());
  EXPECT_VALUE_EQ(color->value, Value("red"));
  // The '~' code has to translate back to position 1 for this read to reach the unknown metric.
  auto metric = Read(c, "stream." + codes[1] + ".metric");
  ASSERT_TRUE(metric.ok());
  EXPECT_TRUE(metric->computed);
}

// Positions and keys in every form the configuration's own lookup accepts
// read the same as their plain form, whichever way the reader takes them.
TEST(ConfigFieldReaderTest, LookupForms) {
  const ResourceConfig c = Config({{"list", ValueList{"a", "b"}},
                                   {"tags", ValueMap{{"a.b", "dotted"}, {"k", "v"}}},
                                   {"counts", base::StringMap{{"x", "7"}}},
                                   {"count", int64_t{5}},
                                   {"name", true}});
  struct Case {
    // Segments are given separately because a dotted string would split the map key "a.b" in two.
    Address address;
    bool exists;
    Value want;
  };
  const Case cases[] = {
      {{"list", "1"}, true, "b"},
      {{"list", "01"}, true, "b"},   // octal
      {{"list", "0x1"}, true, "b"},  // hexadecimal
      {{"list", "2"}, false, Value()},
      {{"list", "-1"}, false, Value()},
      {{"tags", "k"}, true, "v"},
      {{"tags", "a.b"}, true, "dotted"},  // a key with a dot
      {{"tags", "zz"}, false, Value()},
      {{"counts", "x"}, true, 7},  // a map of texts
      {{"count"}, true, 5},
      {{"name"}, true, "1"},  // a flag where a text is declared
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(JoinAddress(tc.address));
    ConfigFieldReader reader(&c, &Fixture());
    auto r = reader.ReadField(tc.address);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->exists, tc.exists);
    EXPECT_VALUE_EQ(r->value, tc.want);
  }
}

// One reader answers many reads and keeps what it learnt about each
// top-level value; a later read must still see an unknown value wherever
// the configuration holds one: inside a block element, and under a dotted
// top-level key that a text value sends the lookup back to.
TEST(ConfigFieldReaderTest, OneReaderKeepsComputedPartsApart) {
  const ResourceConfig c = Config(
      {{"ports", ValueList{80}},
       {"stream", MapList{ValueMap{{"metric", "m"}, {"color", "red"}}, ValueMap{{"metric", kU}}}},
       {"counts", "text"},
       {"counts.x", kU}},
      {{"counts.x", "${x.n}"}});
  // The reader is shared by all the reads below, so an answer cached for one top-level field must
  // not leak into another: "ports" holds nothing unknown, while "stream" and "counts.x" do.
  ConfigFieldReader reader(&c, &Fixture());
  auto set = reader.ReadField({"stream"});
  ASSERT_TRUE(set.ok()) << set.status().message();
  const std::vector<std::string> codes = set->value.As<Set>()->ListCode();
  ASSERT_EQ(codes.size(), 2u);
  struct Case {
    Address address;
    bool computed;
    Value want;
  };
  // For counts.x the configured "counts" is a text, so the lookup falls back to the dotted
  // top-level key, which is unknown. A cached claim that nothing below "counts" is computed would
  // lose that.
  const Case cases[] = {
      {{"ports", Code(80)}, false, 80},
      {{"stream", codes[0], "color"}, false, "red"},
      {{"stream", codes[1], "metric"}, true, kU},  // a text keeps the marker
      {{"counts", "x"}, true, Value()},
  };
  for (int round = 0; round < 2; ++round) {  // the second round reads from the reader's caches
    for (const Case& tc : cases) {
      SCOPED_TRACE(JoinAddress(tc.address) + " round " + std::to_string(round));
      auto r = reader.ReadField(tc.address);
      ASSERT_TRUE(r.ok()) << r.status().message();
      EXPECT_TRUE(r->exists);
      EXPECT_EQ(r->computed, tc.computed);
      EXPECT_VALUE_EQ(r->value, tc.want);
    }
  }
}

TEST(ConfigFieldReaderTest, ComputedSetAndList) {
  // One unknown element makes the whole collection computed. The known 80 is dropped as well, so
  // the set comes back empty instead of partly filled.
  const ResourceConfig c = Config({{"ports", ValueList{80, kU}}, {"list", ValueList{kU}}},
                                  {{"ports", ValueList{80, "${x}"}}, {"list", ValueList{"${y}"}}});
  auto ports = Read(c, "ports");
  ASSERT_TRUE(ports.ok());
  EXPECT_TRUE(ports->exists);
  EXPECT_TRUE(ports->computed);
  EXPECT_EQ(ports->value.As<Set>()->Len(), 0);
  auto list = Read(c, "list");
  EXPECT_TRUE(list->computed);
  EXPECT_VALUE_EQ(list->value, Value(ValueList{}));
}

TEST(ConfigFieldReaderTest, PromoteSingle) {
  const ResourceConfig c = Config({{"promo", "a"}});
  auto list = Read(c, "promo");
  ASSERT_TRUE(list.ok());
  EXPECT_VALUE_EQ(list->value, Value(ValueList{"a"}));
  auto elem = Read(c, "promo.0");
  EXPECT_VALUE_EQ(elem->value, Value("a"));
  // A value that is already a list is not wrapped a second time.
  EXPECT_VALUE_EQ(Read(Config({{"promo", ValueList{"x", "y"}}}), "promo")->value,
                  Value(ValueList{"x", "y"}));
}

TEST(ConfigFieldReaderTest, Maps) {
  struct Case {
    // Labels the failure trace, since several cases read the same key.
    const char* name;
    ResourceConfig c;
    const char* key;
    bool exists, computed;
    Value want;
  };
  // One unknown entry leaves the whole map computed and without a value, so the known "a" is not
  // returned. An entry that cannot be converted, such as "x" for an integer, makes the map read as
  // not existing while the status stays ok. A list of maps is merged into one map.
  const Case cases[] = {
      {"plain map", Config({{"tags", ValueMap{{"a", "1"}, {"b.c", "2"}}}}), "tags", true, false,
       ValueMap{{"a", "1"}, {"b.c", "2"}}},
      {"interpolated, not known yet", Config({{"tags", kU}}, {{"tags", "${var.t}"}}), "tags", true,
       true, Value()},
      {"interpolated and known", Config({{"tags", ValueMap{{"a", "1"}}}}, {{"tags", "${var.t}"}}),
       "tags", true, false, ValueMap{{"a", "1"}}},
      {"one computed entry",
       Config({{"counts", ValueMap{{"a", "1"}, {"b", kU}}}},
              {{"counts", ValueMap{{"a", "1"}, {"b", "${x}"}}}}),
       "counts", true, true, Value()},
      {"typed entries", Config({{"counts", ValueMap{{"a", "1"}}}}), "counts", true, false,
       ValueMap{{"a", 1}}},
      {"entry that is no integer", Config({{"counts", ValueMap{{"a", "x"}}}}), "counts", false,
       false, Value()},
      {"list of maps", Config({{"tags", MapList{ValueMap{{"a", "1"}}, ValueMap{{"b", "2"}}}}}),
       "tags", true, false, ValueMap{{"a", "1"}, {"b", "2"}}},
      {"not configured", Config({}), "tags", false, false, Value()},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Read(tc.c, tc.key);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->exists, tc.exists);
    EXPECT_EQ(r->computed, tc.computed);
    EXPECT_VALUE_EQ(r->value, tc.want);
  }
}

TEST(ConfigFieldReaderTest, WrongKindsAreErrorsNotStops) {
  const Value kinds[] = {"x",
                         7,
                         2.5,
                         true,
                         ValueList{"a"},
                         MapList{ValueMap{{"k", "v"}}},
                         ValueMap{{"k", ValueList{}}},
                         ValueList{ValueMap{}, "x"},
                         base::StringMap{{"k", "v"}},
                         kU};
  for (const Value& v : kinds) {
    // Every field gets the same value, so each kind meets each declared type, including the ones
    // it does not fit.
    const ResourceConfig c = Config({{"name", v},
                                     {"count", v},
                                     {"tags", v},
                                     {"counts", v},
                                     {"ports", v},
                                     {"stream", v},
                                     {"promo", v},
                                     {"list", v}});
    for (const char* key : {"", "name", "count", "tags", "counts", "ports", "stream", "promo",
                            "list", "ports.#", "stream.1.metric", "promo.0", "list.0"}) {
      (void)Read(c, key);  // any answer, but an answer
    }
  }
  EXPECT_EQ(Read(Config({{"tags", 7}}), "tags").status().message(), "tags: unknown type: 7");
  EXPECT_FALSE(Read(Config({{"count", ValueList{"1"}}}), "count").ok());
}

}  // namespace
}  // namespace schema
