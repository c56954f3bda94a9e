/*
 * Checks how a Set turns each element's hash into a text code, and how that code decides which
 * element is kept, the listing order, membership and the results of set operations. The tests pass
 * in small hash functions: constant ones force equal codes, and one returning the integer itself
 * keeps codes readable. Later cases cover the zero value, equality, copies through base::Value,
 * the Go-style text form and the stop on adding without a hash function.
 */
#include "toolkit/schema/set.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "toolkit/schema/schema_testing.h"
#include "toolkit/schema/serialize.h"

namespace schema {
namespace {

// A hash that is the element's integer value itself.
int64_t Identity(const base::Value& v) { return v.AsInt(); }

// The code is the magnitude of the hash, so -42 and 42 would share one code. The smallest int64
// has magnitude 2^63, which no int64 can hold.
TEST(SetTest, CodesAreUnsignedDecimal) {
  struct Case {
    int64_t hash;
    const char* code;
  };
  const Case cases[] = {
      {-42, "42"},
      {0, "0"},
      {7, "7"},
      {4294967295, "4294967295"},
      {std::numeric_limits<int64_t>::min(), "9223372036854775808"},
  };
  for (const Case& tc : cases) {
    Set s([&](const base::Value&) { return tc.hash; });
    EXPECT_EQ(s.Hash(base::Value(1)), tc.code);
  }
}

TEST(SetTest, FirstElementOfACodeStays) {
  Set s([](const base::Value&) -> int64_t { return 5; });
  s.Add("first");
  s.Add("second");
  EXPECT_EQ(s.Len(), 1);
  EXPECT_VALUE_EQ(s.List()[0], base::Value("first"));
}

// Codes compare as text: "10" sorts before "9" because '1' is below '9', and the '~' of a computed
// element sorts after the digits.
TEST(SetTest, ListCodeIsByteOrder) {
  Set s(Identity);
  s.Add(9);
  s.Add(10);
  s.Insert(5, true);
  EXPECT_EQ(s.ListCode(), (std::vector<std::string>{"10", "9", "~5"}));
  EXPECT_EQ(s.List(), (base::ValueList{10, 9, 5}));
}

TEST(SetTest, ComputedElementsAreNotContainedOrRemoved) {
  Set s(Identity);
  EXPECT_EQ(s.Insert(3, true), "~3");
  EXPECT_FALSE(s.Contains(3));
  s.Remove(3);
  EXPECT_EQ(s.Len(), 1);
  // The computed 3 sits under "~3", so this plain 3 goes in beside it under "3" and both are
  // present until Erase.
  s.Add(3);
  EXPECT_TRUE(s.Contains(3));
  EXPECT_EQ(s.Erase(3), "3");
  EXPECT_EQ(s.ListCode(), (std::vector<std::string>{"~3"}));
}

TEST(SetTest, Operations) {
  Set a = NewSet(Identity, {1, 2, 3});
  Set b([](const base::Value& v) { return v.AsInt() * 100; });  // another function
  b.Insert(2, false);                                           // code "200"
  Set c = NewSet(Identity, {3, 4});
  EXPECT_EQ(a.Difference(c).ListCode(), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(a.Intersection(c).ListCode(), (std::vector<std::string>{"3"}));
  EXPECT_EQ(a.Union(c).ListCode(), (std::vector<std::string>{"1", "2", "3", "4"}));
  // Difference keeps this set's function even when the other has another.
  Set d = a.Difference(b);
  // The 2 survived because b holds it as "200". Adding 8 gives code "8", where b's function would
  // give "800".
  d.Add(8);
  EXPECT_TRUE(d.Contains(8));
  EXPECT_EQ(d.ListCode(), (std::vector<std::string>{"1", "2", "3", "8"}));
}

TEST(SetTest, UnionTakesTheOtherElementOfEqualCodes) {
  Set a([](const base::Value&) -> int64_t { return 1; });
  a.Add("a");
  Set b([](const base::Value&) -> int64_t { return 1; });
  b.Add("b");
  // Unlike a second Add, which keeps the element already there, Union lets the argument's element
  // replace it.
  Set u = a.Union(b);
  EXPECT_EQ(u.Len(), 1);
  EXPECT_VALUE_EQ(u.Members().at("1"), base::Value("b"));
}

TEST(SetTest, ZeroSetAndEquality) {
  base::Value zero = Zero(kTypeSet);
  const Set* z = zero.As<Set>();
  ASSERT_NE(z, nullptr);
  EXPECT_FALSE(z->Contains("x"));
  EXPECT_EQ(z->Len(), 0);
  EXPECT_EQ(zero.TypeName(), "*schema.Set");

  Set a = NewSet(HashString, {"x", "y"});
  Set b = NewSet(HashString, {"y", "x"});
  EXPECT_TRUE(a.Equal(b.ToValue()));
  EXPECT_TRUE(a.ToValue() == b.ToValue());  // through base::Value
  EXPECT_FALSE(a.Equal(base::Value(base::ValueList{"x", "y"})));
  EXPECT_FALSE(a.Equal(zero));
  EXPECT_TRUE(Set().Equal(zero));
  b.Add("z");
  EXPECT_FALSE(a.Equal(b.ToValue()));

  // Copies through Value are deep.
  base::Value v = a.ToValue();
  base::Value w = v;
  w.As<Set>()->Add("q");
  EXPECT_EQ(v.As<Set>()->Len(), 2);
}

TEST(SetTest, GoString) {
  Set s = NewSet(HashString, {"x"});
  EXPECT_EQ(s.GoString(), "*Set(map[string]interface {}{\"2363233923\":\"x\"})");  // crc32("x")
  EXPECT_EQ(base::Format("%#v", s.ToValue()), s.GoString());
}

TEST(SetDeathTest, AddingWithoutHashFunctionStops) {
  EXPECT_DEATH(Set().Add("x"), "without a hash function");
}

}  // namespace
}  // namespace schema
