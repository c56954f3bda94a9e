/*
 * Builds InstanceDiff records by hand and checks how they are classified, copied, compared and
 * printed. Diff() turns a short list of key and A pairs into a record, and the tests then change
 * single flags or entries through the accessors. Two tests are driven by tables: one fixes which
 * flag wins in ChangeType, the other which differences between a planned and an applied diff Same
 * accepts. Records that are absent, entries that are shared and a record compared with itself are
 * covered beside the ordinary cases.
 */
#include <gtest/gtest.h>

#include "records/records.h"

namespace records {
namespace {

// The order of the members matters, because the tables below fill them by position: {"1", "",
// true, false, true} is Old "1", an empty New, computed, not removed, requires new. A designated
// form such as {.computed = true} leaves the others at their defaults.
struct A {  // a compact way to write one attribute diff
  std::string old_v = "", new_v = "";
  bool computed = false, removed = false, requires_new = false;
};

// Attributes is engaged even for an empty list, so Diff({}) holds an empty map while
// InstanceDiff{} holds none. Every pair gets a newly allocated entry, so two calls never share
// one. The map is filled without the lock because d is still local, and a repeated key keeps its
// last entry.
InstanceDiff Diff(std::initializer_list<std::pair<const char*, A>> attrs) {
  InstanceDiff d;
  d.Attributes.emplace();
  for (const auto& [k, a] : attrs) {
    auto e = std::make_shared<ResourceAttrDiff>();
    e->Old = a.old_v;
    e->New = a.new_v;
    e->NewComputed = a.computed;
    e->NewRemoved = a.removed;
    e->RequiresNew = a.requires_new;
    (*d.Attributes)[k] = e;
  }
  return d;
}

TEST(InstanceDiffTest, EmptyAndRequiresNew) {
  // Empty is overloaded for InstanceState and InstanceDiff, so a bare nullptr would be ambiguous;
  // the cast picks the overload. RequiresNew has a single pointer form and needs none.
  EXPECT_TRUE(Empty(static_cast<const InstanceDiff*>(nullptr)));
  EXPECT_FALSE(RequiresNew(nullptr));
  InstanceDiff d;
  EXPECT_TRUE(d.Empty());
  // A destroy flag alone makes the diff non-empty, although the record still has no attribute map.
  d.SetDestroyDeposed(true);
  EXPECT_FALSE(d.Empty());
  InstanceDiff a = Diff({{"x", {"1", "2"}}});
  EXPECT_FALSE(a.Empty());
  EXPECT_FALSE(a.RequiresNew());
  a.SetAttribute("nil", nullptr);  // a null entry never requires anything
  EXPECT_FALSE(a.RequiresNew());
  // The entry comes out of a temporary diff. The shared pointer keeps it alive after that diff is
  // destroyed at the end of the statement.
  a.SetAttribute("y", Diff({{"y", {.requires_new = true}}}).GetAttribute("y").first);
  EXPECT_TRUE(RequiresNew(&a));
  InstanceDiff t;
  // Taint alone forces replacement, with no attributes present, and it is read back through
  // GetDestroyTainted because SetTainted writes DestroyTainted.
  t.SetTainted(true);
  EXPECT_TRUE(t.RequiresNew());
  EXPECT_TRUE(t.GetDestroyTainted());
}

TEST(InstanceDiffTest, ChangeType) {
  using T = DiffChangeType;
  struct Case {
    const char* name;
    bool destroy, deposed, tainted, attr, attr_requires_new;
    T want;
  };
  // The rows fix the precedence. Taint gives Replace with or without destroy, while destroy or
  // deposed alone gives Destroy. An attribute that requires a new instance gives Create by itself
  // and Replace once destroy is set as well. Update is left for an attribute change with no flag
  // at all.
  const Case cases[] = {
      {"empty", false, false, false, false, false, T::kChangeNone},
      {"deposed only", false, true, false, false, false, T::kChangeDestroy},
      {"tainted and destroy", true, false, true, false, false, T::kChangeReplace},
      {"tainted only", false, false, true, false, false, T::kChangeReplace},
      {"destroy only", true, false, false, false, false, T::kChangeDestroy},
      {"forced attribute", false, false, false, true, true, T::kChangeCreate},
      {"forced attribute and destroy", true, false, false, true, true, T::kChangeReplace},
      {"plain attribute", false, false, false, true, false, T::kChangeUpdate},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    InstanceDiff d;
    d.SetDestroy(tc.destroy);
    d.SetDestroyDeposed(tc.deposed);
    d.SetTainted(tc.tainted);
    // This assignment replaces the whole record, including the three flags set just above, so they
    // have to be set again afterwards. Without that, "forced attribute and destroy" would lose its
    // destroy flag and be classified as Create.
    if (tc.attr) d = Diff({{"a", {"1", "2", false, false, tc.attr_requires_new}}});
    if (tc.attr) {
      d.SetDestroy(tc.destroy);
      d.SetDestroyDeposed(tc.deposed);
      d.SetTainted(tc.tainted);
    }
    EXPECT_EQ(ChangeType(&d), tc.want);
  }
  EXPECT_EQ(ChangeType(nullptr), T::kChangeNone);
}

TEST(InstanceDiffTest, AttributeAccessorsShareEntries) {
  InstanceDiff d;
  // The default record has no attribute map: the reading accessors must answer 0 and "not found"
  // for it, and SetAttribute must create the map on first use.
  EXPECT_EQ(d.GetAttributesLen(), 0);
  EXPECT_FALSE(d.GetAttribute("a").second);
  auto e = std::make_shared<ResourceAttrDiff>();
  d.SetAttribute("a", e);
  EXPECT_EQ(d.GetAttributesLen(), 1);
  AttrDiffMap copy = d.CopyAttributes();
  EXPECT_EQ(copy.at("a"), e);  // the same entry
  d.DelAttribute("a");
  // Deleting a key that is not there must be harmless.
  d.DelAttribute("never");
  EXPECT_EQ(d.GetAttributesLen(), 0);
  // The copied map is a separate container, so deleting "a" from the diff leaves the copy with its
  // one entry; only the entries themselves are shared.
  EXPECT_EQ(copy.size(), 1u);
}

TEST(InstanceDiffTest, DeepCopyAndEqual) {
  InstanceDiff d = Diff({{"a", {"1", "2"}}});
  d.Meta = ValueMap{{"t", 1}};
  d.Destroy = true;
  // The result wraps a unique_ptr, so *copy is the pointer and **copy the record. Both asserts
  // must hold before the lines below dereference them.
  auto copy = Copy(&d);
  ASSERT_TRUE(copy.ok());
  ASSERT_NE(*copy, nullptr);
  EXPECT_TRUE(Equal(&d, copy->get()));
  // This compares the pointers, not the contents. With the copy constructor they would be equal,
  // and writing "3" through the copy would also change d.
  EXPECT_NE((*copy)->Attributes->at("a"), d.Attributes->at("a"));  // own entries
  (*copy)->Attributes->at("a")->New = "3";
  EXPECT_EQ(d.Attributes->at("a")->New, "2");
  EXPECT_FALSE(d.Equal(**copy));
  // An absent record is not an error: the status is OK and the pointer it carries is null.
  auto none = Copy(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
  EXPECT_TRUE(Equal(static_cast<const InstanceDiff*>(nullptr), nullptr));
  EXPECT_FALSE(Equal(&d, nullptr));
}

TEST(InstanceDiffTest, GoStringLeavesOutMeta) {
  InstanceDiff d = Diff({{"a", {"1", "2"}}});
  d.Meta = ValueMap{{"secret-meta", 1}};
  const std::string s = d.GoString();
  // Searching backwards from position 0 can match only at the very start, which makes this a
  // prefix test.
  EXPECT_EQ(s.rfind("*InstanceDiff{", 0), 0u) << s;
  EXPECT_NE(s.find("\"a\":*ResourceAttrDiff{Old:\"1\", New:\"2\""), std::string::npos) << s;
  EXPECT_EQ(s.find("secret-meta"), std::string::npos);
}

// Each flag is cleared before the next is set, so every EXPECT_FALSE has exactly one cause.
TEST(ResourceAttrDiffTest, Empty) {
  ResourceAttrDiff d;
  d.Old = d.New = "a";
  EXPECT_TRUE(d.Empty());
  d.NewExtra = "x";  // not part of the test
  EXPECT_TRUE(d.Empty());
  d.NewComputed = true;
  EXPECT_FALSE(d.Empty());
  d.NewComputed = false;
  d.NewRemoved = true;
  EXPECT_FALSE(d.Empty());
  d.NewRemoved = false;
  d.New = "b";
  EXPECT_FALSE(d.Empty());
}

TEST(InstanceDiffSameTest, Cases) {
  struct Case {
    const char* name;
    InstanceDiff planned, applied;
    bool same;
    std::string reason;
  };
  // Built ahead of the table because Diff() sets only attributes and cannot set a flag of the
  // record.
  InstanceDiff destroy = Diff({{"a", {"1", "2"}}});
  destroy.Destroy = true;
  // In each row the planned diff comes first and the applied one second, and swapping them changes
  // the answer: a key only in the applied diff is reported as extra, one only in the planned diff
  // as a mismatch. In the tilde rows, planned "set.~123.name" is satisfied by applied
  // "set.456.name", because the code may change once the content is known. The last row has an
  // empty reason since its text is checked by prefix below.
  Case cases[] = {
      {"collection to zero forgives its members",
       Diff({{"tags.%", {"1", "0"}}, {"tags.x", {.removed = true, .requires_new = true}}}),
       InstanceDiff{}, true, ""},
      {"tilde code matches the final code", Diff({{"set.~123.name", {.computed = true}}}),
       Diff({{"set.456.name", {"", "n"}}}), true, ""},
      {"tilde pattern stops at the code segment", Diff({{"set.~1.a", {.computed = true}}}),
       Diff({{"set.9.a", {"", "n"}}, {"set.9.b", {"", "m"}}}), true, ""},
      {"extra attribute", Diff({{"a", {"", "1"}}}), Diff({{"a", {"", "1"}}, {"b", {"", "2"}}}),
       false, "extra attributes: b"},
      {"two extra attributes", Diff({}), Diff({{"b", {}}, {"a", {}}}), false,
       "extra attributes: a, b"},
      {"planned replacement vanished", Diff({{"a", {"1", "2", false, false, true}}}),
       Diff({{"a", {"1", "2"}}}), false, "diff RequiresNew; old: true, new: false"},
      {"computed replacement may vanish", Diff({{"a", {"1", "", true, false, true}}}),
       Diff({{"a", {"1", "2"}}}), true, ""},
      {"replacement appeared", Diff({{"a", {"1", "2"}}}),
       Diff({{"a", {"1", "2", false, false, true}}}), false,
       "diff RequiresNew; old: false, new: true"},
      {"destroy differs", destroy, Diff({{"a", {"1", "2"}}}), false,
       "diff: Destroy; old: true, new: false"},
      {"missing attribute", Diff({{"a", {"", "1"}}}), Diff({}), false, "attribute mismatch: a"},
      {"removed attribute may be missing", Diff({{"a", {"1", "", false, true}}}), Diff({}), true,
       ""},
      {"computed attribute may be missing", Diff({{"a", {"", "", true}}}), Diff({}), true, ""},
      {"computed list frees its members", Diff({{"l.#", {"", "", true}}}),
       Diff({{"l.#", {"", "2"}}, {"l.0", {"", "a"}}}), true, ""},
      {"values are not compared", Diff({{"a", {"", "1"}}}), Diff({{"a", {"", "2"}}}), true, ""},
      {"bad pattern", Diff({{"set(.~1", {.computed = true}}}), Diff({}), false, ""},
  };
  for (Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto [same, reason] = Same(&tc.planned, &tc.applied);
    EXPECT_EQ(same, tc.same);
    // The name is wrapped in a std::string so that the texts are compared, not the addresses of
    // two literals.
    if (std::string(tc.name) == "bad pattern") {
      EXPECT_EQ(reason.rfind("regexp failed to compile; err: ", 0), 0u) << reason;
    } else {
      EXPECT_EQ(reason, tc.reason);
    }
  }
}

TEST(InstanceDiffSameTest, AbsentAndSelf) {
  InstanceDiff d = Diff({{"a", {"", "1"}}});
  EXPECT_EQ(Same(nullptr, nullptr), std::make_pair(true, std::string()));
  EXPECT_EQ(Same(&d, nullptr), std::make_pair(false, std::string("one nil")));
  EXPECT_EQ(Same(nullptr, &d), std::make_pair(false, std::string("one nil")));
  // The record's lock is not recursive, so Same must not lock the second argument while holding
  // the first when both are one record; otherwise this line would hang.
  EXPECT_EQ(Same(&d, &d), std::make_pair(true, std::string()));  // no self-deadlock
}

}  // namespace
}  // namespace records
