#include <gtest/gtest.h>

#include "records/records.h"

namespace records {
namespace {

using base::MapList;
using base::Value;
using base::ValueList;
using base::ValueMap;

const std::string kU(kUnknownValue);

ResourceConfig Sample() {
  ResourceConfig c;
  c.Config = ValueMap{
      {"name", "x"},
      {"count", 3},
      {"flag", true},
      {"tags", ValueMap{{"a.b", "x"}}},
      {"both", ValueMap{{"a", "y"}, {"a.b", "x"}}},
      {"list", ValueList{"p", "q", "r"}},
      {"pending", ValueList{"p", kU}},
      {"blocks", MapList{ValueMap{{"n", "1"}}, ValueMap{{"n", "2"}}}},
      {"smap", base::StringMap{{"k", "v"}, {"k.x", "w"}}},
      {"deep", ValueMap{{"inner", ValueMap{{"l", ValueList{"a", kU}}}}}},
      {"nil", Value()},
  };
  c.Raw = ValueMap{{"name", "${var.name}"}, {"deep", "${other.deep}"}};
  return c;
}

TEST(ConfigLookupTest, PathRules) {
  const ResourceConfig c = Sample();
  struct Case {
    const char* key;
    bool found;
    Value value;
  };
  const Case cases[] = {
      {"name", true, "x"},
      {"missing", false, {}},
      {"tags.a.b", true, "x"},  // map key with a dot, no "a" beside it
      {"both.a.b", true, "x"},  // the text step looks the joined key up
      {"both.a", true, "y"},
      {"tags.a", false, {}},  // last segment: no joined lookup
      {"list.#", true, 3},
      {"list.0", true, "p"},
      {"list.2", true, "r"},
      {"list.3", false, {}},
      {"list.x", false, {}},
      {"list.-1", false, {}},
      {"list.0x1", true, "q"},     // hexadecimal index
      {"list.02", true, "r"},      // octal index
      {"list.0.more", false, {}},  // text under a list: no map to join in
      {"pending.#", true, kU},     // the unknown marker stands for the count
      {"blocks.#", true, 2},
      {"blocks.1.n", true, "2"},
      {"blocks.1", true, ValueMap{{"n", "2"}}},
      {"smap.k", true, "v"},
      {"smap.k.x", false, {}},  // the joined lookup is only for maps of values
      {"smap.k", true, "v"},
      {"count.x", false, {}},  // numbers have no members
      {"flag.x", false, {}},
      {"nil", true, Value()},
      {"nil.x", false, {}},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key);
    auto [v, found] = ResourceConfig::GetIn(tc.key, c.Config);
    EXPECT_EQ(found, tc.found);
    if (tc.found) {
      EXPECT_EQ(v, tc.value) << v.GoString();
    }
  }
}

TEST(ConfigLookupTest, EmptyKeyAndAbsentRoot) {
  const ResourceConfig c = Sample();
  auto [whole, found] = ResourceConfig::GetIn("", c.Config);
  ASSERT_TRUE(found);
  EXPECT_EQ(whole, Value(*c.Config));

  std::optional<ValueMap> none;
  auto [empty, found2] = ResourceConfig::GetIn("", none);
  EXPECT_TRUE(found2);
  EXPECT_EQ(empty, Value(ValueMap{}));
  EXPECT_FALSE(ResourceConfig::GetIn("a", none).second);
}

// Find gives what get gives, but values stored in the tree are the tree's
// own (no copy); made-up values outlive the lookup's scratch space.
TEST(ConfigLookupTest, FindReadsInPlace) {
  const ResourceConfig c = Sample();
  const ValueMap& root = *c.Config;
  const ValueMap& block1 = root.at("blocks").AsMapList()[1];
  struct Case {
    const char* key;
    const Value* in_tree;   // the address Find must give, or null for a made value
    const ValueMap* map;    // what map() must give
  };
  const Case cases[] = {
      {"name", &root.at("name"), nullptr},
      {"deep", &c.Raw->at("deep"), nullptr},  // not known yet: read from Raw
      {"tags", &root.at("tags"), &root.at("tags").AsMap()},
      {"tags.a.b", &root.at("tags").AsMap().at("a.b"), nullptr},
      {"list.1", &root.at("list").AsList()[1], nullptr},
      {"blocks.1.n", &block1.at("n"), nullptr},
      {"blocks.1", nullptr, &block1},  // a map with no Value of its own
      {"", nullptr, &*c.Raw},  // markers inside: the root of Raw
      {"list.#", nullptr, nullptr},  // made: the length
      {"smap.k", nullptr, nullptr},  // made: an entry of a map of texts
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.key);
    const FoundRef r = c.Find(tc.key);
    ASSERT_TRUE(r.found());
    EXPECT_EQ(r.map(), tc.map);
    if (tc.in_tree != nullptr) {
      EXPECT_EQ(&r.value(), tc.in_tree);
    }
    EXPECT_EQ(r.value(), c.Get(tc.key).first) << r.value().GoString();
    EXPECT_EQ(r.ToFound(), c.Get(tc.key));
  }
  EXPECT_EQ(ResourceConfig::FindIn("", c.Config).map(), &root);
  EXPECT_EQ(ResourceConfig::FindIn("pending.#", c.Config).value(), Value(kU));  // made
  EXPECT_FALSE(c.Find("missing").found());
  EXPECT_TRUE(c.Find("missing").value().is_absent());
  EXPECT_EQ(ResourceConfig::FindIn("", std::nullopt).map()->size(), 0u);
}

TEST(ConfigTest, GetReadsRawForComputedValues) {
  ResourceConfig c = Sample();
  c.Config->emplace("name2", kU);
  c.Raw->emplace("name2", "${aws.x}");
  EXPECT_EQ(c.Get("name").first, Value("x"));
  EXPECT_EQ(c.Get("name2").first, Value("${aws.x}"));
  EXPECT_EQ(c.GetRaw("name").first, Value("${var.name}"));
  EXPECT_EQ(c.Get("deep").first, Value("${other.deep}"));
}

TEST(ConfigTest, IsComputed) {
  const ResourceConfig c = Sample();
  EXPECT_TRUE(c.IsComputed("deep"));  // two levels down, one list element
  EXPECT_TRUE(c.IsComputed("deep.inner"));
  EXPECT_TRUE(c.IsComputed("pending"));
  EXPECT_TRUE(c.IsComputed("pending.#"));
  EXPECT_FALSE(c.IsComputed("pending.0"));
  EXPECT_FALSE(c.IsComputed("list"));
  EXPECT_FALSE(c.IsComputed("missing"));
  EXPECT_FALSE(c.IsComputed("nil"));
  EXPECT_TRUE(c.IsComputed(""));  // the whole configuration holds markers
  ResourceConfig plain;
  plain.Config = ValueMap{{"a", ValueList{"x"}}};
  EXPECT_FALSE(plain.IsComputed(""));
}

TEST(ConfigTest, IsSetAndCheckSet) {
  EXPECT_FALSE(IsSet(nullptr, "a"));
  ResourceConfig c;
  c.Config = ValueMap{{"b", "1"}, {"c", kU}};
  EXPECT_TRUE(IsSet(&c, "b"));
  EXPECT_TRUE(c.IsSet("c"));
  EXPECT_FALSE(c.IsSet("a"));
  std::vector<base::Status> errs = c.CheckSet({"a", "b", "z"});
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].message(), "a must be set");
  EXPECT_EQ(errs[1].message(), "z must be set");
}

TEST(ConfigTest, EqualIgnoresComputedKeyOrderAndCopiesAreIndependent) {
  ResourceConfig a = Sample();
  a.ComputedKeys = {"b", "a"};
  ResourceConfig b = a.DeepCopy();
  b.ComputedKeys = {"a", "b"};
  EXPECT_TRUE(Equal(&a, &b));
  EXPECT_EQ(a.ComputedKeys, (std::vector<std::string>{"b", "a"}));  // left as it was
  (*b.Config)["name"] = "changed";
  EXPECT_FALSE(a.Equal(b));
  EXPECT_EQ((*a.Config)["name"], Value("x"));
  EXPECT_FALSE(Equal(&a, nullptr));
  EXPECT_TRUE(Equal(static_cast<const ResourceConfig*>(nullptr), nullptr));
  EXPECT_EQ(DeepCopy(static_cast<const ResourceConfig*>(nullptr)), nullptr);
}

}  // namespace
}  // namespace records
