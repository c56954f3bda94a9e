/*
 * Exercises how a schema yields values: its zero and default values, the hash function its set
 * values receive, its debug text, and the lenient conversion of a value to another primitive type.
 * Table-driven tests loop over local cases; the others build small schemas directly or with the
 * helpers S, R and Opt. Conditions that abort the process sit in separate DeathTest suites, while
 * recoverable failures are checked through the returned status message.
 */
#include "toolkit/schema/schema.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "toolkit/schema/schema_testing.h"
#include "toolkit/schema/serialize.h"
#include "toolkit/schema/set.h"

namespace schema {
namespace {

using base::Value;
using testing::Opt;
using testing::R;
using testing::S;

TEST(ValueTypeTest, TextAndZero) {
  struct Case {
    ValueType t;
    const char* text;
    Value zero;
  };
  const Case cases[] = {
      {kTypeInvalid, "TypeInvalid", Value()},
      {kTypeBool, "TypeBool", false},
      {kTypeInt, "TypeInt", 0},
      {kTypeFloat, "TypeFloat", 0.0},
      {kTypeString, "TypeString", ""},
      {kTypeList, "TypeList", base::ValueList{}},
      {kTypeMap, "TypeMap", base::ValueMap{}},
      {kTypeSet, "TypeSet", Set().ToValue()},
      {kTypeObject, "typeObject", base::ValueMap{}},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(String(tc.t), tc.text);
    EXPECT_VALUE_EQ(Zero(tc.t), tc.zero);
  }
  // A number outside the enum still gets a text, negative ones included, whereas Zero aborts on
  // such a type and uses this text in its message.
  EXPECT_EQ(String(ValueType(42)), "ValueType(42)");
  EXPECT_EQ(String(ValueType(-1)), "ValueType(-1)");
}

TEST(ValueTypeDeathTest, ZeroOfAnUnknownTypeStops) {
  EXPECT_DEATH(Zero(ValueType(42)), "unknown type ValueType\\(42\\)");
}

TEST(SchemaTest, DefaultValue) {
  Schema none = Opt(kTypeString);
  // With neither a static default nor a function, the call succeeds with an absent value, not the
  // type's zero value.
  auto v = none.DefaultValue();
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->is_absent());

  Schema fixed{.type = kTypeString, .optional = true, .default_value = "x", .default_func = [] {
                 return base::Result<Value>(Value("from func"));
               }};
  EXPECT_VALUE_EQ(*fixed.DefaultValue(), Value("x"));  // the static default wins

  Schema func{.type = kTypeInt, .optional = true, .default_func = [] {
                return base::Result<Value>(Value(5));
              }};
  EXPECT_VALUE_EQ(*func.DefaultValue(), Value(5));

  // A failing function comes back as an error status, its own message kept behind a fixed prefix.
  Schema failing{.type = kTypeInt, .optional = true, .default_func = [] {
                   return base::Result<Value>(base::Status::Error("boom"));
                 }};
  EXPECT_EQ(failing.DefaultValue().status().message(), "error loading default: boom");
}

TEST(SchemaTest, EnvDefaultFunc) {
  ::setenv("VD_SCHEMA_TEST_VAR", "from env", 1);
  EXPECT_VALUE_EQ(*EnvDefaultFunc("VD_SCHEMA_TEST_VAR", Value("fb"))(), Value("from env"));
  ::setenv("VD_SCHEMA_TEST_VAR", "", 1);
  // A variable set to empty text counts as not set, so the fallback "fb" is returned instead of
  // "".
  EXPECT_VALUE_EQ(*EnvDefaultFunc("VD_SCHEMA_TEST_VAR", Value("fb"))(), Value("fb"));
  ::unsetenv("VD_SCHEMA_TEST_VAR");
  EXPECT_VALUE_EQ(*EnvDefaultFunc("VD_SCHEMA_TEST_VAR", Value("fb"))(), Value("fb"));
  EXPECT_TRUE(EnvDefaultFunc("VD_SCHEMA_TEST_VAR")()->is_absent());
}

// An explicit `set` function wins; otherwise the hash function is built from the element's Schema
// or Resource.
TEST(SchemaTest, ZeroValueOfASetChoosesItsHashFunction) {
  auto text = S({.type = kTypeString});
  auto block = R({{"n", S(Opt(kTypeString))}});

  Schema with_func{
      .type = kTypeSet, .elem = text, .set = [](const Value&) -> int64_t { return 7; }};
  // The Set is copied out within one statement, because As points into a temporary Value that dies
  // at its end.
  Set a = *with_func.ZeroValue().As<Set>();
  EXPECT_EQ(a.Insert("anything", false), "7");

  Schema of_schema{.type = kTypeSet, .elem = text};
  Set b = *of_schema.ZeroValue().As<Set>();
  // The hashed text includes the ";" that ends a serialized value; HashString leaves it out and
  // would give 891568578 for "abc".
  EXPECT_EQ(b.Insert("abc", false), "374767988");  // crc32("abc;")

  Schema of_resource{.type = kTypeSet, .elem = block};
  Set c = *of_resource.ZeroValue().As<Set>();
  // Both sides hash the text "n:1;". Comparing with to_string relies on the code not being
  // negative, because Set::Hash drops the sign.
  EXPECT_EQ(c.Insert(base::ValueMap{{"n", "1"}}, false),
            std::to_string(HashResource(block)(base::ValueMap{{"n", "1"}})));

  EXPECT_VALUE_EQ(Opt(kTypeList).ZeroValue(), Value(base::ValueList{}));
}

TEST(SchemaDeathTest, SetOfBareValueTypeStops) {
  Schema bad{.type = kTypeSet, .elem = ValueType(kTypeString)};
  EXPECT_DEATH(bad.ZeroValue(), "invalid set element type");
}

TEST(SchemaTest, GoStringNamesTheFields) {
  Schema s{.type = kTypeList, .optional = true, .elem = S({.type = kTypeString}), .max_items = 2};
  const std::string g = s.GoString();
  // Searching backwards from position 0 can only match at the start, which makes this a prefix
  // test.
  EXPECT_EQ(g.rfind("*schema.Schema{Type:TypeList, Optional:true", 0), 0u) << g;
  EXPECT_NE(g.find("Elem:*schema.Schema{Type:TypeString"), std::string::npos) << g;
  EXPECT_NE(g.find("MaxItems:2"), std::string::npos) << g;
}

TEST(WeakDecodeTest, Conversions) {
  struct Case {
    Value in;
    ValueType to;
    Value want;  // absent: an error is expected
    const char* error;
  };
  // Text is read as an int by its prefix: "0x10" gives 16 and "010" gives 8. Floats are cut
  // towards zero, so -2.9 gives -2, while 1e300, beyond int64, gives the minimum. Empty text is
  // false as a bool but an error as an int. A float turned into text has no exponent: 1000000.0
  // gives "1000000", where the hash text is "1e+06".
  const Case cases[] = {
      {true, kTypeBool, true, ""},
      {2, kTypeBool, true, ""},
      {0, kTypeBool, false, ""},
      {0.5, kTypeBool, true, ""},
      {"T", kTypeBool, true, ""},
      {"False", kTypeBool, false, ""},
      {"", kTypeBool, false, ""},
      {"yes",
       kTypeBool,
       {},
       "cannot parse '' as bool: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {Value(), kTypeBool, false, ""},
      {true, kTypeInt, 1, ""},
      {"0x10", kTypeInt, 16, ""},
      {"010", kTypeInt, 8, ""},
      {"-3", kTypeInt, -3, ""},
      {-2.9, kTypeInt, -2, ""},
      {1e300, kTypeInt, Value(std::numeric_limits<int64_t>::min()), ""},
      {"abc",
       kTypeInt,
       {},
       "cannot parse '' as int: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"", kTypeInt, {}, "cannot parse '' as int: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"1.5", kTypeFloat, 1.5, ""},
      {"1e3", kTypeFloat, 1000.0, ""},
      {3, kTypeFloat, 3.0, ""},
      {false, kTypeFloat, 0.0, ""},
      {"x",
       kTypeFloat,
       {},
       "cannot parse '' as float: strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {true, kTypeString, "1", ""},
      {42, kTypeString, "42", ""},
      {Value::Unsigned(18446744073709551615u), kTypeString, "18446744073709551615", ""},
      {1000000.0, kTypeString, "1000000", ""},
      {0.000001, kTypeString, "0.000001", ""},
      {base::ValueList{"a"},
       kTypeString,
       {},
       "'' expected type 'string', got unconvertible type '[]interface {}'"},
      {base::ValueMap{},
       kTypeInt,
       {},
       "'' expected type 'int', got unconvertible type 'map[string]interface {}'"},
      {Set().ToValue(),
       kTypeBool,
       {},
       "'' expected type 'bool', got unconvertible type '*schema.Set'"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in.GoString() + " to " + String(tc.to));
    base::Result<Value> got = WeakDecode(tc.in, tc.to);
    // The error text, not `want`, picks the branch. ASSERT_TRUE guards the dereference below, and
    // its failure ends the whole test, leaving later cases unrun.
    if (std::string(tc.error).empty()) {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_VALUE_EQ(*got, tc.want);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), tc.error);
    }
  }
}

}  // namespace
}  // namespace schema
