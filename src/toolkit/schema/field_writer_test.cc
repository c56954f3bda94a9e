/*
 * Checks the writer by comparing its exact error texts and, mostly, its entire flat map. The table
 * tests and the single-value tests go through Write, which uses a new writer each time, so no case
 * sees another's entries. The last test keeps one writer across several writes to pin down what
 * earlier ones leave behind, and reads the result back through MapFieldReader. Set keys depend on
 * hash codes, so expected keys are computed with the hash functions instead of being spelled out.
 */
#include "toolkit/schema/field_writer.h"

#include <gtest/gtest.h>

#include "toolkit/schema/field_reader_map.h"
#include "toolkit/schema/schema_testing.h"
#include "toolkit/schema/serialize.h"
#include "toolkit/schema/set.h"

namespace schema {
namespace {

using base::MapList;
using base::StringMap;
using base::Value;
using base::ValueList;
using base::ValueMap;
using testing::Opt;
using testing::R;
using testing::S;

// One shared resource serves the list field, the set field and the expected hash code, so all
// three describe the same record.
std::shared_ptr<const Resource> Rule() {
  static const auto r = R({{"proto", S(Opt(kTypeString))}, {"port", S(Opt(kTypeInt))}});
  return r;
}

// Static because each writer keeps only a pointer to the schema, which must outlive it. The names
// and ids sets give HashString as their hash; rules gives none, and its codes are expected to
// match HashResource.
const SchemaMap& Fixture() {
  static const SchemaMap m{
      {"name", S(Opt(kTypeString))},
      {"flag", S(Opt(kTypeBool))},
      {"count", S(Opt(kTypeInt))},
      {"ratio", S(Opt(kTypeFloat))},
      {"tags", S(Opt(kTypeMap))},
      {"counts", S({.type = kTypeMap, .optional = true, .elem = ValueType(kTypeInt)})},
      {"names", S({.type = kTypeSet,
                   .optional = true,
                   .elem = S({.type = kTypeString}),
                   .set = HashString})},
      {"rule", S({.type = kTypeList, .optional = true, .elem = Rule()})},
      {"rules", S({.type = kTypeSet, .optional = true, .elem = Rule()})},
      {"list", S({.type = kTypeList, .optional = true, .elem = S({.type = kTypeInt})})},
      {"nested", S({.type = kTypeList,
                    .optional = true,
                    .elem = R({{"ids", S({.type = kTypeSet,
                                          .optional = true,
                                          .elem = S({.type = kTypeString}),
                                          .set = HashString})}})})},
  };
  return m;
}

struct Written {
  base::Status status;
  StringMap map;
};

// The map is filled in even when the write fails, which the failed-list test relies on. It is a
// copy, since Map returns a reference into a writer that ends with this function.
Written Write(const std::string& key, const Value& v) {
  MapFieldWriter w(&Fixture());
  Written out;
  out.status = w.WriteField(SplitAddress(key), v);
  out.map = w.Map();
  return out;
}

// Gives the key segment of a text in a set that hashes with HashString.
std::string Crc(const char* s) { return std::to_string(HashString(Value(s))); }

TEST(MapFieldWriterTest, PrimitiveTexts) {
  struct Case {
    const char* key;
    Value v;
    const char* text;
  };
  // The ratio rows cover both sides of the switch to exponent form: 123456.5 stays plain,
  // 1000000.0 becomes 1E+06 and 0.00001 becomes 1E-05. An integer given to a float field is
  // written without a decimal point.
  const Case cases[] = {
      {"ratio", 1000000.0, "1E+06"},
      {"ratio", 0.5, "0.5"},
      {"ratio", 123456.5, "123456.5"},
      {"ratio", 0.00001, "1E-05"},
      {"ratio", 3, "3"},
      {"ratio", -2.25, "-2.25"},
      {"flag", true, "true"},
      {"flag", false, "false"},
      {"count", 42, "42"},
      {"count", -7.9, "-7"},  // truncated toward zero
      {"count", Value::Unsigned(5, base::NumTag::kUint8), "5"},
      {"name", "x y", "x y"},
      {"name", Value(), ""},  // the removal marker
  };
  for (const Case& tc : cases) {
    Written w = Write(tc.key, tc.v);
    ASSERT_TRUE(w.status.ok()) << w.status.message();
    // Comparing the whole map also shows that a primitive writes one key and nothing beside it.
    EXPECT_EQ(w.map, (StringMap{{tc.key, tc.text}})) << tc.v.GoString();
  }
}

TEST(MapFieldWriterTest, Errors) {
  struct Case {
    const char* key;
    Value v;
    const char* error;
  };
  // The rows follow the order of the writer's checks in part: rule.0.proto resolves but passes
  // through a list, while name.x does not resolve at all because a string has no parts. In counts
  // the container is accepted and the error comes from its entry, so it names counts.k.
  const Case cases[] = {
      {"count", "1", "count: '' expected type 'int', got unconvertible type 'string'"},
      {"flag", 1, "flag: '' expected type 'bool', got unconvertible type 'int'"},
      {"name", 1, "name: '' expected type 'string', got unconvertible type 'int'"},
      {"ratio", true, "ratio: '' expected type 'float64', got unconvertible type 'bool'"},
      {"rule.0.proto", "tcp", "rule.0.proto: can only set full list"},
      {"tags.a", "x", "tags.a: can only set full map"},
      {"names.1", "x", "names.1: can only set full set"},
      {"nope", "x", "Invalid address to set: []string{\"nope\"}"},
      {"name.x", "x", "Invalid address to set: []string{\"name\", \"x\"}"},
      {"tags", "x", "tags: must be a map"},
      {"counts", base::StringMap{{"k", "7"}},
       "counts.k: '' expected type 'int', got unconvertible type 'string'"},
      {"list", "x", "list: '': source data must be an array or slice, got string"},
      {"names", 5, "names: '' expected type '*schema.Set', got unconvertible type 'int'"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(Write(tc.key, tc.v).status.message(), tc.error) << tc.key;
  }
}

TEST(MapFieldWriterTest, Collections) {
  struct Case {
    const char* name;
    const char* key;
    Value v;
    StringMap want;
  };
  // Each absent collection has its own form: a count of "0" for a list or set, but an empty text
  // under the bare key for a map. A list of records has a count and field keys, with no key for
  // rule.0 itself.
  const Case cases[] = {
      {"list", "list", ValueList{1, 2}, {{"list.#", "2"}, {"list.0", "1"}, {"list.1", "2"}}},
      {"absent list", "list", Value(), {{"list.#", "0"}}},
      {"absent set", "names", Value(), {{"names.#", "0"}}},
      {"absent map", "tags", Value(), {{"tags", ""}}},
      {"map",
       "tags",
       ValueMap{{"a", "1"}, {"b.c", "2"}},
       {{"tags.%", "2"}, {"tags.a", "1"}, {"tags.b.c", "2"}}},
      {"text map", "tags", base::StringMap{{"k", "7"}}, {{"tags.%", "1"}, {"tags.k", "7"}}},
      {"map of integers", "counts", ValueMap{{"k", 7}}, {{"counts.%", "1"}, {"counts.k", "7"}}},
      {"list of records",
       "rule",
       MapList{ValueMap{{"proto", "tcp"}}},
       {{"rule.#", "1"}, {"rule.0.proto", "tcp"}}},
      {"set of texts from a list",
       "names",
       ValueList{"x", "y", "z"},
       {{"names.#", "3"},
        {"names." + Crc("x"), "x"},
        {"names." + Crc("y"), "y"},
        {"names." + Crc("z"), "z"}}},
      {"a repeated text is one element",
       "names",
       ValueList{"x", "x"},
       {{"names.#", "1"}, {"names." + Crc("x"), "x"}}},
      {"set value",
       "names",
       NewSet(HashString, {"y"}).ToValue(),
       {{"names.#", "1"}, {"names." + Crc("y"), "y"}}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Written w = Write(tc.key, tc.v);
    ASSERT_TRUE(w.status.ok()) << w.status.message();
    // A stray scratch key or an extra count would fail this comparison, since the maps must be
    // equal in full.
    EXPECT_EQ(w.map, tc.want);
  }
}

TEST(MapFieldWriterTest, SetOfRecordsFromAListGetsReaderShapedElements) {
  // Only proto is given. The list goes through a scratch write and read, which fills in port with
  // its zero value.
  Written w = Write("rules", MapList{ValueMap{{"proto", "tcp"}}});
  ASSERT_TRUE(w.status.ok()) << w.status.message();
  // The element as a reader gives it: every field, absent ones at zero.
  const ValueMap elem{{"proto", "tcp"}, {"port", 0}};
  // Hashed with port present at 0, because SetSet adds the element the reader returns and not the
  // map passed in.
  const std::string code = std::to_string(HashResource(Rule())(elem));
  EXPECT_EQ(w.map, (StringMap{{"rules.#", "1"},
                              {"rules." + code + ".port", "0"},
                              {"rules." + code + ".proto", "tcp"}}));
  // An element that writes nothing has no identity.
  EXPECT_FALSE(Write("rules", ValueList{ValueMap{}}).status.ok());
}

// The set sits inside a block, so SetSet runs with the address nested.0.ids but a scratch field
// called ids. The result must appear under the full address, with no ids.0 left over from the
// scratch list.
TEST(MapFieldWriterTest, NestedSetGivenAsAList) {
  Written w = Write("nested", MapList{ValueMap{{"ids", ValueList{"a"}}}});
  ASSERT_TRUE(w.status.ok()) << w.status.message();
  EXPECT_EQ(
      w.map,
      (StringMap{{"nested.#", "1"}, {"nested.0.ids.#", "1"}, {"nested.0.ids." + Crc("a"), "a"}}));
}

TEST(MapFieldWriterTest, FailedListLeavesRemovalMarkers) {
  MapFieldWriter w(&Fixture());
  Written bad = Write("list", ValueList{1, "x", 3});
  EXPECT_EQ(bad.status.message(),
            "list.1: '' expected type 'int', got unconvertible type 'string'");
  // Position 0 had already been written as "1" and is overwritten, while position 2 was never
  // tried and still gets a marker. There is no list.# because the count is stored only after every
  // element succeeds.
  EXPECT_EQ(bad.map, (StringMap{{"list.0", ""}, {"list.1", ""}, {"list.2", ""}}));
}

TEST(MapFieldWriterTest, WholeRecordAndRereading) {
  MapFieldWriter w(&Fixture());
  // An empty address selects the whole record, so the value goes to SetObject and each entry is
  // set as a field by its name.
  ASSERT_TRUE(w.WriteField({}, ValueMap{{"name", "n"},
                                        {"count", 2},
                                        {"names", NewSet(HashString, {"q"}).ToValue()}})
                  .ok());
  // The reader works on the writer's live map, so w must outlive it. The text "2" has to come back
  // as the integer 2, and the set as a Set with one member.
  MapFieldReader r(std::make_shared<BasicMapReader>(&w.Map()), &Fixture());
  EXPECT_VALUE_EQ(r.ReadField({"count"})->value, Value(2));
  EXPECT_EQ(r.ReadField({"names"})->value.As<Set>()->Len(), 1);
  // The fixture has no field called raw; this call stores the key as given, where WriteField would
  // refuse it.
  w.UnsafeWriteField("raw.key", "v");
  EXPECT_EQ(w.Map().at("raw.key"), "v");
  // A later, shorter write leaves the earlier positions in place.
  ASSERT_TRUE(w.WriteField({"list"}, ValueList{1, 2, 3}).ok());
  // Writes list.0 as "9" and the count as "1". Nothing erases list.1 and list.2, so they keep "2"
  // and "3" from the longer list.
  ASSERT_TRUE(w.WriteField({"list"}, ValueList{9}).ok());
  EXPECT_EQ(w.Map().at("list.#"), "1");
  EXPECT_EQ(w.Map().at("list.2"), "3");
  // A map write removes the bare key of a cleared map.
  ASSERT_TRUE(w.WriteField({"tags"}, Value()).ok());
  EXPECT_EQ(w.Map().count("tags"), 1u);
  // An empty map is not an absent one: it drops the bare key left by the clearing write and stores
  // a count of "0" instead.
  ASSERT_TRUE(w.WriteField({"tags"}, ValueMap{}).ok());
  EXPECT_EQ(w.Map().count("tags"), 0u);
  EXPECT_EQ(w.Map().at("tags.%"), "0");
}

}  // namespace
}  // namespace schema
