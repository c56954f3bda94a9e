#include "base/value.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(ValueTest, KindAndTypeNames) {
  struct Case {
    Value v;
    const char* kind;
    const char* type;
  } cases[] = {
      {Value(), "invalid", "<nil>"},
      {Value("x"), "string", "string"},
      {Value(1), "int", "int"},
      {Value::Integer(5, NumTag::kInt64), "int64", "int64"},
      {Value(1.5), "float64", "float64"},
      {Value(true), "bool", "bool"},
      {Value(ValueList{}), "slice", "[]interface {}"},
      {Value(MapList{}), "slice", "[]map[string]interface {}"},
      {Value(ValueMap{}), "map", "map[string]interface {}"},
      {Value(StringMap{}), "map", "map[string]string"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.v.KindName(), c.kind) << c.v.GoString();
    EXPECT_EQ(c.v.TypeName(), c.type) << c.v.GoString();
  }
}

TEST(ValueTest, DeepCopyIsIndependentAndEqual) {
  Value a(ValueMap{{"l", ValueList{Value(1), Value("x"), Value(ValueMap{{"k", Value(true)}})}}});
  Value b = a;
  EXPECT_TRUE(a.Equal(b));
  b.AsMap()["l"].AsList()[2].AsMap()["k"] = Value(false);
  EXPECT_FALSE(a.Equal(b));
  EXPECT_TRUE(a.AsMap().at("l").AsList()[2].AsMap().at("k").AsBool());
}

TEST(ValueTest, EqualityTellsNumberTagsApart) {
  EXPECT_FALSE(Value(1).Equal(Value::Integer(1, NumTag::kInt64)));
  EXPECT_FALSE(Value(1).Equal(Value(1.0)));
  EXPECT_FALSE(Value(ValueList{}).Equal(Value(MapList{})));
  EXPECT_TRUE(Value::Unsigned(~0ull).Equal(Value::Unsigned(~0ull)));
  EXPECT_EQ(Value::Unsigned(~0ull).AsUint(), ~0ull);
}

}  // namespace
}  // namespace base
