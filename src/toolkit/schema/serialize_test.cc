/*
 * Pins the exact text that set elements are hashed over, and the codes that result from it. Object
 * cases go through SerializeResourceForHash and then HashResource, so a mismatch shows whether the
 * text or the checksum moved; single values go through SerializeValueForHash alone. The expected
 * codes are literals computed elsewhere, which keeps the tests from merely agreeing with the code
 * they check. Schemas that cannot be serialized must abort, and the last test covers them.
 */
#include "toolkit/schema/serialize.h"

#include <gtest/gtest.h>

#include "toolkit/schema/schema_testing.h"
#include "toolkit/schema/set.h"

namespace schema {
namespace {

using base::Value;
using base::ValueList;
using base::ValueMap;
using testing::Comp;
using testing::Opt;
using testing::R;
using testing::Req;
using testing::S;

// CRC-32 codes of the texts below, computed independently of this program:
//   python3 -c 'import zlib; print(zlib.crc32(b"abc;"))'
constexpr int64_t kCrcAbcSemi = 374767988;      // "abc;"
constexpr int64_t kCrcCountName = 1078034386;   // "count:2;name:a;"
constexpr int64_t kCrcTags = 625834200;         // "tags:(x;y;);"
// Built from the inside out: the attribute gives "n:1;", the object wraps it as "<n:1;>;", the
// list adds "(" and ")", and the list value ends with its own ";".
constexpr int64_t kCrcRules = 619583513;        // "rules:(<n:1;>;);"
constexpr int64_t kCrcLabels = 2805154500;      // "labels:[a:1;b:2;];"
constexpr int64_t kCrcMillion = 4139066537;     // "v:1e+06;"
constexpr int64_t kCrcTwoAndHalf = 4242775818;  // "v:2.5;"
// No trailing ";" here, since HashString works on the raw text rather than on a serialized value.
constexpr int64_t kCrcAbc = 891568578;          // "abc"

struct ObjectCase {
  const char* name;
  SchemaMap fields;
  Value element;
  std::string text;
  // A negative code means that only the text is checked.
  int64_t code;
};

TEST(SerializeTest, ObjectsHashOverTheirText) {
  auto rule = R({{"n", S(Opt(kTypeString))}});
  // The fields and map entries are written out of order on purpose of the ordering check: "count"
  // must come before "name", and "a" before "b". An absent element gives no text at all, but a
  // present object lacking an attribute still names it, as in "v:;".
  const ObjectCase cases[] = {
      {"computed-only left out",
       {{"name", S(Req(kTypeString))}, {"count", S(Opt(kTypeInt))}, {"id", S(Comp(kTypeString))}},
       ValueMap{{"name", "a"}, {"count", 2}, {"id", "x"}},
       "count:2;name:a;",
       kCrcCountName},
      {"list of text",
       {{"tags", S(Schema{.type = kTypeList, .optional = true, .elem = S({.type = kTypeString})})}},
       ValueMap{{"tags", ValueList{"x", "y"}}},
       "tags:(x;y;);",
       kCrcTags},
      {"list of objects",
       {{"rules", S(Schema{.type = kTypeList, .optional = true, .elem = rule})}},
       ValueMap{{"rules", ValueList{ValueMap{{"n", "1"}}}}},
       "rules:(<n:1;>;);",
       kCrcRules},
      {"map keys in order",
       {{"labels", S(Opt(kTypeMap))}},
       ValueMap{{"labels", ValueMap{{"b", "2"}, {"a", "1"}}}},
       "labels:[a:1;b:2;];",
       kCrcLabels},
      {"float one million",
       {{"v", S(Opt(kTypeFloat))}},
       ValueMap{{"v", 1000000.0}},
       "v:1e+06;",
       kCrcMillion},
      {"float two and a half",
       {{"v", S(Opt(kTypeFloat))}},
       ValueMap{{"v", 2.5}},
       "v:2.5;",
       kCrcTwoAndHalf},
      {"absent element", {{"v", S(Opt(kTypeFloat))}}, Value(), "", 0},
      {"missing attribute", {{"v", S(Opt(kTypeInt))}}, ValueMap{}, "v:;", -1},
  };
  for (const ObjectCase& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = R(tc.fields);
    std::string buf;
    SerializeResourceForHash(&buf, tc.element, *r);
    EXPECT_EQ(buf, tc.text);
    // Zero has to pass this test, because it is the real checksum of the absent element's empty
    // text.
    if (tc.code >= 0) {
      EXPECT_EQ(HashResource(r)(tc.element), tc.code);
    }
  }
}

TEST(SerializeTest, ValuesByType) {
  auto text = S({.type = kTypeString});
  auto obj = R({{"a", S(Opt(kTypeBool))}, {"b", S(Opt(kTypeInt))}});
  struct Case {
    Schema schema;
    Value value;
    const char* text;
  };
  // Floats switch to exponent form at both ends: 100000.0 and 0.0001 stay plain, while 123456789.0
  // and 0.00001 do not. Absent values differ by place: alone they give ";", as an object in a list
  // "<>;", and as a map entry nothing, so "n" vanishes from "[f:0.5;i:1;];".
  const Case cases[] = {
      {{.type = kTypeBool}, true, "1;"},
      {{.type = kTypeBool}, false, "0;"},
      {{.type = kTypeInt}, -7, "-7;"},
      {{.type = kTypeInt}, Value::Unsigned(18446744073709551615u), "18446744073709551615;"},
      {{.type = kTypeFloat}, 100000.0, "100000;"},
      {{.type = kTypeFloat}, 0.0001, "0.0001;"},
      {{.type = kTypeFloat}, 0.00001, "1e-05;"},
      {{.type = kTypeFloat}, 123456789.0, "1.23456789e+08;"},
      {{.type = kTypeFloat}, -1.5, "-1.5;"},
      {{.type = kTypeString}, "a;b", "a;b;"},  // no escaping
      {{.type = kTypeString}, Value(), ";"},
      {{.type = kTypeList, .elem = text}, ValueList{}, "();"},
      // Members in code order: crc32("b") = 1908338681 sorts before crc32("a") = 3904355907.
      {{.type = kTypeSet, .elem = text}, NewSet(HashString, {"a", "b"}).ToValue(), "{b;a;};"},
      {{.type = kTypeList, .elem = obj},
       ValueList{ValueMap{{"a", true}, {"b", 3}}, Value()},
       "(<a:1;b:3;>;<>;);"},
      {{.type = kTypeMap}, ValueMap{{"i", 1}, {"f", 0.5}, {"n", Value()}}, "[f:0.5;i:1;];"},
      // Kinds a configured map may hold besides numbers and texts.
      {{.type = kTypeMap},
       ValueMap{{"t", true}, {"l", ValueList{"x"}}},
       "[l:[]interface {}{\"x\"};t:1;];"},
      {{.type = kTypeMap}, base::StringMap{{"k", "v"}}, "[k:v;];"},
  };
  for (const Case& tc : cases) {
    std::string buf;
    SerializeValueForHash(&buf, tc.value, tc.schema);
    EXPECT_EQ(buf, tc.text) << tc.value.GoString();
  }
}

TEST(SerializeTest, HashFunctions) {
  EXPECT_EQ(HashString(Value("")), 0);
  EXPECT_EQ(HashString(Value("abc")), kCrcAbc);
  EXPECT_EQ(HashSchema(S({.type = kTypeString}))(Value("abc")), kCrcAbcSemi);
  // Elements of the wrong kind are hashed, not fatal.
  EXPECT_EQ(HashString(Value()), 0);
  // The int is first converted to its lenient text "1", so both calls hash the same bytes.
  EXPECT_EQ(HashString(Value(1)), HashString(Value("1")));
}

TEST(SerializeTest, ComputedOnlyAttributesDoNotChangeTheCode) {
  auto r = R({{"name", S(Req(kTypeString))}, {"id", S(Comp(kTypeString))}});
  auto h = HashResource(r);
  // Both elements serialize to "name:a;", so an id that becomes known later does not move the
  // element to another code.
  EXPECT_EQ(h(ValueMap{{"name", "a"}, {"id", "1"}}), h(ValueMap{{"name", "a"}, {"id", "2"}}));
  EXPECT_NE(h(ValueMap{{"name", "a"}}), h(ValueMap{{"name", "b"}}));
}

TEST(SerializeDeathTest, SchemaDefectsStop) {
  std::string buf;
  // EXPECT_DEATH runs the call in a child process, so `buf` is still empty for the second check.
  EXPECT_DEATH(SerializeValueForHash(&buf, Value(1), Schema{.type = kTypeObject}),
               "unknown schema type to serialize");
  // The list needs at least one member: the element type is examined per member, and an empty list
  // would serialize as "();" without aborting.
  EXPECT_DEATH(SerializeValueForHash(&buf, ValueList{1},
                                     Schema{.type = kTypeList, .elem = ValueType(kTypeInt)}),
               "invalid element type: schema.ValueType");
}

}  // namespace
}  // namespace schema
