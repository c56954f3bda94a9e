/*
 * Checks DiffFieldReader by laying a small in-memory diff over a flat text state and reading one
 * address. Diff turns short literals into attribute entries, and Read stacks the diff reader on a
 * MapFieldReader, both using the one Fixture schema. Set elements are filed under hash codes, so
 * the tests that name them in a diff compute the codes from matching element schemas.
 */
#include "toolkit/schema/field_reader_diff.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "toolkit/schema/field_reader_map.h"
#include "toolkit/schema/schema_testing.h"
#include "toolkit/schema/serialize.h"
#include "toolkit/schema/set.h"

namespace schema {
namespace {

using base::StringMap;
using base::Value;
using base::ValueList;
using base::ValueMap;
using testing::Opt;
using testing::R;
using testing::S;

// The readers keep a raw pointer to this map, so it is a static that outlives them.
const SchemaMap& Fixture() {
  static const SchemaMap m{
      {"name", S(Opt(kTypeString))},
      {"count", S(Opt(kTypeInt))},
      {"tags", S(Opt(kTypeMap))},
      {"ports", S({.type = kTypeSet, .optional = true, .elem = S({.type = kTypeInt})})},
      {"blocks", S({.type = kTypeSet, .optional = true, .elem = R({{"n", S(Opt(kTypeString))}})})},
      {"rule",
       S({.type = kTypeList, .optional = true, .elem = R({{"proto", S(Opt(kTypeString))}})})},
  };
  return m;
}

// Often filled by position: {"3", "", false, true} is an entry whose old text is 3 and which is
// removed.
struct A {
  std::string old_v = "", new_v = "";
  bool computed = false, removed = false;
  Value extra = {};
};

records::InstanceDiff Diff(std::initializer_list<std::pair<const char*, A>> attrs) {
  records::InstanceDiff d;
  // Set even for an empty list, so Diff({}) is a diff without entries, unlike the null diff in
  // AbsentDiffAndSource.
  d.Attributes.emplace();
  for (const auto& [k, a] : attrs) {
    auto e = std::make_shared<records::ResourceAttrDiff>();
    e->Old = a.old_v;
    e->New = a.new_v;
    e->NewComputed = a.computed;
    e->NewRemoved = a.removed;
    e->NewExtra = a.extra;
    (*d.Attributes)[k] = e;
  }
  return d;
}

// The source only points at `state` and the reader at `d`, so both must live through the call; the
// result is returned by value. An empty `key` addresses the whole record.
base::Result<FieldReadResult> Read(const records::InstanceDiff& d, const StringMap& state,
                                   const std::string& key) {
  auto source =
      std::make_shared<MapFieldReader>(std::make_shared<BasicMapReader>(&state), &Fixture());
  DiffFieldReader r(&d, source, &Fixture());
  return r.ReadField(SplitAddress(key));
}

Value Ports(std::initializer_list<Value> items) {
  return NewSet(HashSchema(S({.type = kTypeInt})), items).ToValue();
}

TEST(DiffFieldReaderTest, Reads) {
  // The code under which a set of integers files 80; the diff key of that element is built from
  // it.
  const std::string c80 = std::to_string(HashSchema(S({.type = kTypeInt}))(Value(80)));
  const StringMap state{{"name", "old"},  {"count", "3"},   {"tags.%", "1"},
                        {"tags.a", "1"},  {"ports.#", "2"}, {"ports.1", "1"},
                        {"ports.2", "2"}, {"rule.#", "1"},  {"rule.0.proto", "udp"}};
  struct Case {
    const char* name;
    records::InstanceDiff diff;
    const char* key;
    bool exists, computed;
    Value want;
  };
  // In the changed map the state gives {a: 1}, the diff adds b and removes a, and the 9 for tags.%
  // has no effect, which leaves {b: 2}. The emptied set needs no removal of ports.1 or ports.2, as
  // the new count 0 is enough. The list case has no rule.# in the diff, so its one element still
  // comes from the state.
  const Case cases[] = {
      {"no entry: the source", Diff({}), "name", true, false, "old"},
      {"new text", Diff({{"name", {"old", "new"}}}), "name", true, false, "new"},
      {"computed integer reads as zero", Diff({{"count", {.computed = true}}}), "count", true, true,
       0},
      {"removed primitive reads as its zero", Diff({{"count", {"3", "", false, true}}}), "count",
       true, false, 0},
      {"map entries changed, count ignored",
       Diff({{"tags.b", {"", "2"}}, {"tags.a", {"1", "", false, true}}, {"tags.%", {"1", "9"}}}),
       "tags", true, false, ValueMap{{"b", "2"}}},
      {"map untouched", Diff({}), "tags", true, false, ValueMap{{"a", "1"}}},
      {"set emptied by its count", Diff({{"ports.#", {"2", "0"}}}), "ports", true, false,
       Ports({})},
      {"set untouched: the source", Diff({}), "ports", true, false, Ports({1, 2})},
      {"set from the diff", Diff({{"ports.#", {"2", "1"}}, {("ports." + c80).c_str(), {"", "80"}}}),
       "ports", true, false, Ports({80})},
      {"list element through the diff", Diff({{"rule.0.proto", {"udp", "tcp"}}}), "rule", true,
       false, ValueList{ValueMap{{"proto", "tcp"}}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Read(tc.diff, state, tc.key);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->exists, tc.exists);
    EXPECT_EQ(r->computed, tc.computed);
    EXPECT_VALUE_EQ(r->value, tc.want);
  }
}

TEST(DiffFieldReaderTest, NewExtraIsTheValueAndNewTheProcessedOne) {
  auto r = Read(Diff({{"name", {"", "abc", false, false, Value("ABC")}}}), {}, "name");
  ASSERT_TRUE(r.ok());
  EXPECT_VALUE_EQ(r->value, Value("ABC"));
  EXPECT_VALUE_EQ(r->value_processed, Value("abc"));
  // Without an extra value there is no separate processed value to report.
  auto plain = Read(Diff({{"name", {"", "abc"}}}), {}, "name");
  EXPECT_TRUE(plain->value_processed.is_absent());
}

TEST(DiffFieldReaderTest, BlockSetFromTheDiff) {
  // Must describe the same block as "blocks" in Fixture, or the code in the diff key would not be
  // the one the set computes.
  auto hash = HashResource(R({{"n", S(Opt(kTypeString))}}));
  const std::string code = std::to_string(hash(ValueMap{{"n", "x"}}));
  auto r = Read(Diff({{"blocks.#", {"", "1"}}, {("blocks." + code + ".n").c_str(), {"", "x"}}}), {},
                "blocks");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->value.As<Set>()->ListCode(), std::vector<std::string>{code});
}

// A diff that neither counts the set nor removes an element changes
// elements in place and names only those: the state's other elements stay
// in the set read. Otherwise the diff is the whole set.
TEST(DiffFieldReaderTest, SetWithoutCountKeepsTheElementsItDoesNotName) {
  auto hash = HashResource(R({{"n", S(Opt(kTypeString))}}));
  auto code = [&](const char* n) { return std::to_string(hash(ValueMap{{"n", n}})); };
  auto key = [&](const char* n) { return "blocks." + code(n) + ".n"; };
  const StringMap state{{"blocks.#", "2"}, {key("x"), "x"}, {key("y"), "y"}};
  struct Case {
    const char* name;
    records::InstanceDiff diff;
    std::vector<std::string> want;  // the codes read
  };
  // In the first case the key carries the code of x, but the block read there is {n: z}, so it is
  // filed under the code of z, and y comes from the state. In the other two y is gone although no
  // entry removes it.
  const Case cases[] = {
      {"x changed in place", Diff({{key("x").c_str(), {"x", "z"}}}), {code("y"), code("z")}},
      {"x replaced by z: a removal, so the whole set",
       Diff({{key("x").c_str(), {"x", "", false, true}}, {key("z").c_str(), {"", "z"}}}),
       {code("z")}},
      {"with a count, the diff is the whole set",
       Diff({{"blocks.#", {"2", "1"}}, {key("z").c_str(), {"", "z"}}}),
       {code("z")}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = Read(tc.diff, state, "blocks");
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_TRUE(r->exists);
    std::vector<std::string> want = tc.want;
    // The hash decides which code is smaller, so the expected codes are sorted as text before the
    // comparison.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(r->value.As<Set>()->ListCode(), want);
  }
}

TEST(DiffFieldReaderTest, BadTextsAreErrors) {
  EXPECT_EQ(Read(Diff({{"count", {"", "x"}}}), {}, "count").status().message(),
            "strconv.ParseInt: parsing \"x\": invalid syntax");
  // The key names something below an integer element: its segment is 5, but ports.5 itself has no
  // entry, so the element does not exist.
  EXPECT_EQ(Read(Diff({{"ports.5.x", {"", "1"}}}), {}, "ports").status().message(),
            "missing field in set: ports.5");
  EXPECT_FALSE(
      Read(Diff({{"count", {"", "", false, false, Value(ValueList{})}}}), {}, "count").ok());
  // A map of texts that is no map in the diff keys: still an answer.
  EXPECT_TRUE(Read(Diff({{"tags", {"", "x"}}}), {}, "tags").ok());
}

TEST(DiffFieldReaderTest, WholeRecord) {
  // Only name, from the state, and count, from the diff, are set. That is enough for the record to
  // exist, and the other fields still appear in it.
  auto r = Read(Diff({{"count", {"", "4"}}}), {{"name", "n"}}, "");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_TRUE(r->exists);
  const ValueMap& m = r->value.AsMap();
  EXPECT_EQ(m.size(), Fixture().size());
  EXPECT_VALUE_EQ(m.at("name"), Value("n"));
  EXPECT_VALUE_EQ(m.at("count"), Value(4));
  EXPECT_VALUE_EQ(m.at("tags"), Value(ValueMap{}));
  EXPECT_FALSE(Read(Diff({}), {}, "")->exists);
}

TEST(DiffFieldReaderTest, AbsentDiffAndSource) {
  DiffFieldReader r(nullptr, nullptr, &Fixture());
  auto v = r.ReadField({"name"});
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->exists);
}

}  // namespace
}  // namespace schema
