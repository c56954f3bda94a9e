/*
 * Exercises InstanceInfo naming and the InstanceState operations on small records built in place.
 * The MergeDiff tests feed it entries made by Attr() and check both the merged state and that the
 * inputs stay as they were. The remaining tests cover text output, initialisation, comparison and
 * copying, including absent records and a record set from itself. The last two concern the lock: a
 * copy must have its own, and copying must wait for the source's.
 */
#include <gtest/gtest.h>

#include <thread>

#include "records/records.h"

namespace records {
namespace {

// Gives a new entry on each call with all flags off; the tests set NewComputed or NewRemoved on it
// before adding it to a diff.
std::shared_ptr<ResourceAttrDiff> Attr(std::string old_v, std::string new_v) {
  auto d = std::make_shared<ResourceAttrDiff>();
  d->Old = std::move(old_v);
  d->New = std::move(new_v);
  return d;
}

TEST(InstanceInfoTest, HumanId) {
  struct Case {
    std::vector<std::string> path;
    const char* want;
  };
  // Zero and one path elements must give the same bare Id; only from the second element on does
  // the "module." prefix appear.
  const Case cases[] = {
      {{}, "ostrelo_space.x"},
      {{"root"}, "ostrelo_space.x"},
      {{"root", "a"}, "module.a.ostrelo_space.x"},
      {{"root", "a", "b"}, "module.a.b.ostrelo_space.x"},
  };
  for (const Case& tc : cases) {
    InstanceInfo info;
    info.Id = "ostrelo_space.x";
    info.ModulePath = tc.path;
    EXPECT_EQ(HumanId(&info), tc.want);
  }
  EXPECT_EQ(HumanId(nullptr), "<nil>");
}

TEST(InstanceStateTest, MergeDiffOnAbsentState) {
  // The diff holds one entry of each kind: a plain value, a computed one, a removal and a null
  // entry. Only the first two may leave a key behind, and the removal names a key the empty state
  // never had.
  InstanceDiff diff;
  diff.SetAttribute("name", Attr("", "x"));
  auto id = Attr("", "");
  id->NewComputed = true;
  diff.SetAttribute("id", id);
  auto old = Attr("o", "");
  old->NewRemoved = true;
  diff.SetAttribute("old", old);
  diff.SetAttribute("nulled", nullptr);

  InstanceState got = MergeDiff(nullptr, &diff);
  // The "id" attribute became the unknown marker, yet the ID field stays empty, because the merge
  // writes attributes only.
  EXPECT_EQ(got.ID, "");
  EXPECT_EQ(*got.Attributes, (StringMap{{"name", "x"}, {"id", std::string(kUnknownValue)}}));
  // An assert rather than an expect, because the next lines dereference both optionals.
  ASSERT_TRUE(got.Meta && got.Ephemeral.ConnInfo);
  EXPECT_TRUE(got.Meta->empty());
  EXPECT_TRUE(got.Ephemeral.ConnInfo->empty());
}

TEST(InstanceStateTest, MergeDiffKeepsInputsAndStateFields) {
  InstanceState s;
  s.ID = "7";
  s.Attributes = StringMap{{"a", "1"}, {"gone", "g"}, {"keep", "k"}};
  s.Meta = ValueMap{{"schema_version", "1"}};
  s.Tainted = true;
  InstanceDiff diff;
  // Destroy and Meta are set to show that neither reaches the merged state, whose Meta must still
  // be the one from s.
  diff.Destroy = true;
  diff.Meta = ValueMap{{"x", 1}};
  diff.SetAttribute("a", Attr("1", "2"));
  auto gone = Attr("g", "");
  gone->NewRemoved = true;
  diff.SetAttribute("gone", gone);

  InstanceState got = MergeDiff(&s, &diff);
  EXPECT_EQ(*got.Attributes, (StringMap{{"a", "2"}, {"keep", "k"}}));
  EXPECT_EQ(got.ID, "7");
  EXPECT_TRUE(got.Tainted);
  EXPECT_EQ(*got.Meta, (ValueMap{{"schema_version", "1"}}));
  EXPECT_EQ(s.Attributes->at("a"), "1");  // the input is untouched
  // Without a diff the attributes come through unchanged.
  EXPECT_EQ(MergeDiff(&s, nullptr).Attributes, s.Attributes);
}

TEST(InstanceStateTest, String) {
  InstanceState s;
  s.ID = "42";
  // The keys are given out of order and include "id": the output must be sorted and must leave
  // "id" out, since the first line already shows the ID.
  s.Attributes = StringMap{{"id", "42"}, {"b", "2"}, {"a", "1"}};
  EXPECT_EQ(s.String(), "ID = 42\na = 1\nb = 2\nTainted = false\n");
  s.Tainted = true;
  s.Attributes.reset();
  EXPECT_EQ(String(&s), "ID = 42\nTainted = true\n");
  EXPECT_EQ(String(nullptr), "<not created>");
  EXPECT_EQ(InstanceState{}.String(), "<not created>");
}

TEST(InstanceStateTest, EmptyAndInit) {
  // The cast chooses between the InstanceState and InstanceDiff overloads of Empty.
  EXPECT_TRUE(Empty(static_cast<const InstanceState*>(nullptr)));
  InstanceState s;
  EXPECT_TRUE(s.Empty());
  s.ID = "1";
  EXPECT_FALSE(Empty(&s));
  // Only this map is present before Init, so one call shows both that a present map is kept and
  // that the two absent ones are created.
  s.Attributes = StringMap{{"a", "1"}};
  s.Init();
  EXPECT_EQ(s.Attributes->size(), 1u);  // present maps are kept
  EXPECT_TRUE(s.Meta.has_value());
  EXPECT_TRUE(s.Ephemeral.ConnInfo.has_value());
}

TEST(InstanceStateTest, Equal) {
  InstanceState a;
  a.ID = "1";
  a.Attributes = StringMap{{"k", "v"}};
  InstanceState b = a.DeepCopy();
  b.Ephemeral.Type = "other";  // not compared
  EXPECT_TRUE(Equal(&a, &b));
  // Same key with another value; the next change keeps the value but renames the key. Both maps
  // have one entry, so the size check cannot decide and the lookup has to.
  b.Attributes = StringMap{{"k", "w"}};
  EXPECT_FALSE(a.Equal(b));
  b.Attributes = StringMap{{"j", "v"}};
  EXPECT_FALSE(a.Equal(b));
  b.Attributes = a.Attributes;
  b.Meta = ValueMap{};  // an empty map equals an absent one
  EXPECT_TRUE(a.Equal(b));
  b.Meta = ValueMap{{"m", 1}};
  EXPECT_FALSE(a.Equal(b));
  // Both Meta maps now hold one entry, so only the deep comparison can tell 2 from 1.
  a.Meta = ValueMap{{"m", 2}};
  EXPECT_FALSE(a.Equal(b));
  // Makes Meta equal again so that Tainted is the only difference left for the next check.
  a.Meta = b.Meta;
  b.Tainted = true;
  EXPECT_FALSE(a.Equal(b));
  EXPECT_FALSE(Equal(&a, nullptr));
  EXPECT_TRUE(Equal(static_cast<const InstanceState*>(nullptr), nullptr));
}

TEST(InstanceStateTest, SetCopiesAndToleratesSelf) {
  InstanceState from;
  from.ID = "9";
  from.Tainted = true;
  from.Attributes = StringMap{{"a", "1"}};
  from.Meta = ValueMap{{"m", 1}};
  from.Ephemeral.Type = "t";
  InstanceState to;
  to.Set(from);
  EXPECT_EQ(to.ID, "9");
  EXPECT_TRUE(to.Tainted);
  EXPECT_EQ(to.Ephemeral.Type, "t");
  EXPECT_EQ(to.Attributes, from.Attributes);
  EXPECT_EQ(to.Meta, from.Meta);
  to.Set(to);  // must neither deadlock nor change anything
  EXPECT_EQ(to.ID, "9");
}

TEST(InstanceStateTest, DeepCopyHasItsOwnLockAndMaps) {
  InstanceState s;
  s.ID = "1";
  s.Attributes = StringMap{{"a", "1"}};
  InstanceState copy = s.DeepCopy();
  s.Lock();
  EXPECT_TRUE(copy.lock.try_lock());  // the copy's lock is fresh and free
  // The successful try_lock took the mutex, and destroying a locked mutex is undefined behaviour,
  // so it is released here.
  copy.lock.unlock();
  s.Unlock();
  (*copy.Attributes)["a"] = "2";
  EXPECT_EQ(s.Attributes->at("a"), "1");
  EXPECT_EQ(DeepCopy(static_cast<const InstanceState*>(nullptr)), nullptr);
}

TEST(InstanceStateTest, DeepCopyWaitsForTheSourceLock) {
  InstanceState s;
  s.ID = "before";
  s.Lock();
  std::string seen;
  // The result does not depend on timing: whether the thread reaches DeepCopy before or after the
  // write, it cannot read the ID until Unlock, and by then the ID is "after".
  std::thread copier([&] { seen = s.DeepCopy().ID; });
  s.ID = "after";  // written while the copier must be waiting
  s.Unlock();
  // Joining first makes it valid to read `seen`, which the other thread writes without a lock.
  copier.join();
  EXPECT_EQ(seen, "after");
}

}  // namespace
}  // namespace records
