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
      {TypeInvalid, "TypeInvalid", Value()},
      {TypeBool, "TypeBool", false},
      {TypeInt, "TypeInt", 0},
      {TypeFloat, "TypeFloat", 0.0},
      {TypeString, "TypeString", ""},
      {TypeList, "TypeList", base::ValueList{}},
      {TypeMap, "TypeMap", base::ValueMap{}},
      {TypeSet, "TypeSet", Set().ToValue()},
      {typeObject, "typeObject", base::ValueMap{}},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(String(tc.t), tc.text);
    EXPECT_VALUE_EQ(Zero(tc.t), tc.zero);
  }
  EXPECT_EQ(String(ValueType(42)), "ValueType(42)");
  EXPECT_EQ(String(ValueType(-1)), "ValueType(-1)");
}

TEST(ValueTypeDeathTest, ZeroOfAnUnknownTypeStops) {
  EXPECT_DEATH(Zero(ValueType(42)), "unknown type ValueType\\(42\\)");
}

TEST(SchemaTest, DefaultValue) {
  Schema none = Opt(TypeString);
  auto v = none.DefaultValue();
  ASSERT_TRUE(v.ok());
  EXPECT_TRUE(v->is_absent());

  Schema fixed{.Type = TypeString, .Optional = true, .Default = "x", .DefaultFunc = [] {
                 return base::Result<Value>(Value("from func"));
               }};
  EXPECT_VALUE_EQ(*fixed.DefaultValue(), Value("x"));  // the static default wins

  Schema func{.Type = TypeInt, .Optional = true, .DefaultFunc = [] {
                return base::Result<Value>(Value(5));
              }};
  EXPECT_VALUE_EQ(*func.DefaultValue(), Value(5));

  Schema failing{.Type = TypeInt, .Optional = true, .DefaultFunc = [] {
                   return base::Result<Value>(base::Status::Error("boom"));
                 }};
  EXPECT_EQ(failing.DefaultValue().status().message(), "error loading default: boom");
}

TEST(SchemaTest, EnvDefaultFunc) {
  ::setenv("VD_SCHEMA_TEST_VAR", "from env", 1);
  EXPECT_VALUE_EQ(*EnvDefaultFunc("VD_SCHEMA_TEST_VAR", Value("fb"))(), Value("from env"));
  ::setenv("VD_SCHEMA_TEST_VAR", "", 1);
  EXPECT_VALUE_EQ(*EnvDefaultFunc("VD_SCHEMA_TEST_VAR", Value("fb"))(), Value("fb"));
  ::unsetenv("VD_SCHEMA_TEST_VAR");
  EXPECT_VALUE_EQ(*EnvDefaultFunc("VD_SCHEMA_TEST_VAR", Value("fb"))(), Value("fb"));
  EXPECT_TRUE(EnvDefaultFunc("VD_SCHEMA_TEST_VAR")()->is_absent());
}

TEST(SchemaTest, ZeroValueOfASetChoosesItsHashFunction) {
  auto text = S({.Type = TypeString});
  auto block = R({{"n", S(Opt(TypeString))}});

  Schema with_func{.Type = TypeSet, .Elem = text, .Set = [](const Value&) -> int64_t { return 7; }};
  Set a = *with_func.ZeroValue().As<Set>();
  EXPECT_EQ(a.add("anything", false), "7");

  Schema of_schema{.Type = TypeSet, .Elem = text};
  Set b = *of_schema.ZeroValue().As<Set>();
  EXPECT_EQ(b.add("abc", false), "374767988");  // crc32("abc;")

  Schema of_resource{.Type = TypeSet, .Elem = block};
  Set c = *of_resource.ZeroValue().As<Set>();
  EXPECT_EQ(c.add(base::ValueMap{{"n", "1"}}, false),
            std::to_string(HashResource(block)(base::ValueMap{{"n", "1"}})));

  EXPECT_VALUE_EQ(Opt(TypeList).ZeroValue(), Value(base::ValueList{}));
}

TEST(SchemaDeathTest, SetOfBareValueTypeStops) {
  Schema bad{.Type = TypeSet, .Elem = ValueType(TypeString)};
  EXPECT_DEATH(bad.ZeroValue(), "invalid set element type");
}

TEST(SchemaTest, GoStringNamesTheFields) {
  Schema s{.Type = TypeList, .Optional = true, .Elem = S({.Type = TypeString}), .MaxItems = 2};
  const std::string g = s.GoString();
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
  const Case cases[] = {
      {true, TypeBool, true, ""},
      {2, TypeBool, true, ""},
      {0, TypeBool, false, ""},
      {0.5, TypeBool, true, ""},
      {"T", TypeBool, true, ""},
      {"False", TypeBool, false, ""},
      {"", TypeBool, false, ""},
      {"yes",
       TypeBool,
       {},
       "cannot parse '' as bool: strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {Value(), TypeBool, false, ""},
      {true, TypeInt, 1, ""},
      {"0x10", TypeInt, 16, ""},
      {"010", TypeInt, 8, ""},
      {"-3", TypeInt, -3, ""},
      {-2.9, TypeInt, -2, ""},
      {1e300, TypeInt, Value(std::numeric_limits<int64_t>::min()), ""},
      {"abc",
       TypeInt,
       {},
       "cannot parse '' as int: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {"", TypeInt, {}, "cannot parse '' as int: strconv.ParseInt: parsing \"\": invalid syntax"},
      {"1.5", TypeFloat, 1.5, ""},
      {"1e3", TypeFloat, 1000.0, ""},
      {3, TypeFloat, 3.0, ""},
      {false, TypeFloat, 0.0, ""},
      {"x",
       TypeFloat,
       {},
       "cannot parse '' as float: strconv.ParseFloat: parsing \"x\": invalid syntax"},
      {true, TypeString, "1", ""},
      {42, TypeString, "42", ""},
      {Value::Unsigned(18446744073709551615u), TypeString, "18446744073709551615", ""},
      {1000000.0, TypeString, "1000000", ""},
      {0.000001, TypeString, "0.000001", ""},
      {base::ValueList{"a"},
       TypeString,
       {},
       "'' expected type 'string', got unconvertible type '[]interface {}'"},
      {base::ValueMap{},
       TypeInt,
       {},
       "'' expected type 'int', got unconvertible type 'map[string]interface {}'"},
      {Set().ToValue(),
       TypeBool,
       {},
       "'' expected type 'bool', got unconvertible type '*schema.Set'"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.in.GoString() + " to " + String(tc.to));
    base::Result<Value> got = WeakDecode(tc.in, tc.to);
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
