/*
 * Checks Value's naming, deep copies, equality and debug printing. IntBag, a small extension over
 * a set of integers, lets the tests see that copies go through Clone and comparisons through the
 * extension's own Equal. The copy tests change the copy and then look at the original.
 */
#include "base/value.h"

#include <gtest/gtest.h>

#include <set>

#include "base/format.h"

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
    // The debug form is added to a failure's message to show which row it came from.
    EXPECT_EQ(c.v.KindName(), c.kind) << c.v.GoString();
    EXPECT_EQ(c.v.TypeName(), c.type) << c.v.GoString();
  }
}

TEST(ValueTest, DeepCopyIsIndependentAndEqual) {
  Value a(ValueMap{{"l", ValueList{Value(1), Value("x"), Value(ValueMap{{"k", Value(true)}})}}});
  Value b = a;
  EXPECT_TRUE(a.Equal(b));
  // Reaches through the map, the list and the inner map, so sharing at any of these depths would
  // show up in a.
  b.AsMap()["l"].AsList()[2].AsMap()["k"] = Value(false);
  EXPECT_FALSE(a.Equal(b));
  EXPECT_TRUE(a.AsMap().at("l").AsList()[2].AsMap().at("k").AsBool());
}

TEST(ValueTest, EqualityTellsNumberTagsApart) {
  EXPECT_FALSE(Value(1).Equal(Value::Integer(1, NumTag::kInt64)));
  // The double has another kind, so the tags are not even compared.
  EXPECT_FALSE(Value(1).Equal(Value(1.0)));
  EXPECT_FALSE(Value(ValueList{}).Equal(Value(MapList{})));
  // All 64 bits set, stored as -1, must come back as the unsigned maximum.
  EXPECT_TRUE(Value::Unsigned(~0ull).Equal(Value::Unsigned(~0ull)));
  EXPECT_EQ(Value::Unsigned(~0ull).AsUint(), ~0ull);
}

// A stand-in for the schema engine's set: a bag of integers.
class IntBag : public ValueExtension {
 public:
  std::set<int> items;
  std::unique_ptr<ValueExtension> Clone() const override { return std::make_unique<IntBag>(*this); }
  bool Equal(const ValueExtension& other) const override {
    // The cast gives null for another implementation, which makes the result false.
    const auto* o = dynamic_cast<const IntBag*>(&other);
    return o && o->items == items;
  }
  std::string TypeName() const override { return "*test.IntBag"; }
  std::string GoString() const override { return "bag(" + std::to_string(items.size()) + ")"; }
};

TEST(ValueTest, ExtensionsCopyDeeplyAndCompareThroughTheirOwnEqual) {
  auto bag = std::make_unique<IntBag>();
  bag->items = {1, 2};
  Value a(ValueList{Value(std::move(bag))});
  Value b = a;
  EXPECT_EQ(a, b);
  // The bag in b grows to three items while the one in a must keep two.
  b.AsList()[0].As<IntBag>()->items.insert(3);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.AsList()[0].As<IntBag>()->items.size(), 2u);
  EXPECT_EQ(a.AsList()[0].KindName(), "ptr");
  EXPECT_EQ(Format("%T %v %#v", a.AsList()[0], a, a),
            "*test.IntBag [bag(2)] []interface {}{bag(2)}");
  // An extension never equals a plain value, even an empty one.
  EXPECT_NE(a.AsList()[0], Value());
}

TEST(ValueTest, DebugFormShowsTypesAndQuotes) {
  // The entries print in key order, and each takes a different path through AppendGo: float64,
  // tagged integer, quoted text and absent.
  const Value v(ValueMap{{"f", Value(1e6)},
                         {"n", Value::Integer(-3, NumTag::kInt32)},
                         {"s", Value("a\n\"")},
                         {"x", Value()}});
  EXPECT_EQ(
      v.GoString(),
      R"(map[string]interface {}{"f":1e+06, "n":int32(-3), "s":"a\n\"", "x":interface {}(nil)})");
}

}  // namespace
}  // namespace base
