/*
 * Exercises ResourceData through its public calls. Small builders make a prior state, a
 * configuration and a diff, and a test lays the ones it needs under one data, leaving the others
 * null. Read tests compare typed values from the merged levels. State tests write first, then
 * compare the flat attribute texts that State() assembles, which needs an ID from the prior state
 * or from SetId. Later tests cover timeouts, writer errors and how a failed read differs between
 * the data's own thread and a worker.
 */
#include "toolkit/schema/resource_data.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "toolkit/schema/resource.h"
#include "toolkit/schema/serialize.h"
#include "toolkit/schema/set.h"

namespace base {
// Readable values in failure messages (internal linkage: one per test file).
[[maybe_unused]] static void PrintTo(const Value& v, std::ostream* os) { *os << v.GoString(); }
}  // namespace base

namespace schema {
namespace {

using std::chrono::minutes;

std::shared_ptr<const Schema> S(Schema s) { return std::make_shared<const Schema>(std::move(s)); }

// Attributes are the flat stored form: every value is text, a set has its count under "ports.#"
// and a map under "tags.%".
std::shared_ptr<records::InstanceState> State(std::string id, base::StringMap attrs) {
  auto s = std::make_shared<records::InstanceState>();
  s->ID = std::move(id);
  s->Attributes = std::move(attrs);
  return s;
}

std::shared_ptr<records::ResourceConfig> Config(base::ValueMap m) {
  auto c = std::make_shared<records::ResourceConfig>();
  // Copied into Raw first, because the next line moves the map away. Both members hold the same
  // values here, which stands for a configuration with nothing left to resolve.
  c->Raw = m;
  c->Config = std::move(m);
  return c;
}

// A configuration whose one field is unresolved: Raw keeps the text as written, while Config holds
// the unknown marker. The two must differ for the reader to treat the field as computed.
std::shared_ptr<records::ResourceConfig> NotKnown(const std::string& key, std::string raw) {
  auto c = std::make_shared<records::ResourceConfig>();
  c->Raw = base::ValueMap{{key, base::Value(std::move(raw))}};
  c->Config = base::ValueMap{{key, base::Value(records::kUnknownValue)}};
  return c;
}

std::shared_ptr<records::InstanceDiff> Diff(
    std::map<std::string, records::ResourceAttrDiff> entries) {
  auto d = std::make_shared<records::InstanceDiff>();
  // Attributes is optional, so it has to be created before the loop can store into it.
  d->Attributes.emplace();
  for (auto& [k, e] : entries) {
    (*d->Attributes)[k] = std::make_shared<records::ResourceAttrDiff>(std::move(e));
  }
  return d;
}

// Fills only the two texts. Tests that need NewComputed or NewExtra set them on the result.
records::ResourceAttrDiff New(std::string old_value, std::string new_value) {
  records::ResourceAttrDiff e;
  e.Old = std::move(old_value);
  e.New = std::move(new_value);
  return e;
}

// Shared between the "ports" element schema and the HashSchema call in SetsCompareByCodes, so that
// the codes written into the state there are the ones the reader works out.
const auto kText = S({.type = kTypeString});

// Static because ResourceData keeps only a pointer to its schema, which must outlive it.
const SchemaMap& TestSchema() {
  static const SchemaMap m{
      {"name", S({.type = kTypeString, .optional = true})},
      {"size", S({.type = kTypeInt, .optional = true})},
      {"on", S({.type = kTypeBool, .optional = true})},
      {"url", S({.type = kTypeString, .optional = true, .computed = true})},
      {"tags", S({.type = kTypeMap, .optional = true})},
      {"ports", S({.type = kTypeSet, .optional = true, .elem = kText})},
  };
  return m;
}

// GetOk's flag is true only for the configured 7. A configured 0, false or "" equals its type's
// zero value and cannot be told from an unset field this way, and an invalid address gives an
// absent value instead of a zero.
TEST(ResourceDataRead, ZeroValuesAndMissingFields) {
  struct Case {
    std::string name;
    std::shared_ptr<records::ResourceConfig> config;
    std::string key;
    base::Value want;
    bool want_ok;
  } cases[] = {
      {"int configured 0", Config({{"size", 0}}), "size", base::Value(0), false},
      {"int unset", Config({}), "size", base::Value(0), false},
      {"int set", Config({{"size", 7}}), "size", base::Value(7), true},
      {"bool false", Config({{"on", false}}), "on", base::Value(false), false},
      {"empty text", Config({{"name", ""}}), "name", base::Value(""), false},
      {"empty map", Config({{"tags", base::ValueMap{}}}), "tags", base::Value(base::ValueMap{}),
       false},
      // A text not yet known reads as its unresolved text.
      {"not yet known", NotKnown("url", "${var.u}"), "url", base::Value("${var.u}"), false},
      {"no such field", Config({{"name", "x"}}), "nope", base::Value(), false},
      {"below a primitive", Config({{"name", "x"}}), "name.x", base::Value(), false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // With no state and no diff, the configuration is the only level that can supply a value.
    ResourceData d(&TestSchema(), nullptr, tc.config, nullptr);
    auto [v, ok] = d.GetOk(tc.key);
    EXPECT_EQ(v, tc.want) << v.GoString();
    EXPECT_EQ(ok, tc.want_ok);
    EXPECT_EQ(d.Get(tc.key), tc.want);
  }
}

TEST(ResourceDataRead, LevelsAndChanges) {
  auto state = State("1", {{"id", "1"}, {"name", "a"}, {"size", "1"}});
  auto diff = Diff({{"name", New("a", "b")}});
  ResourceData d(&TestSchema(), state, nullptr, diff);
  EXPECT_EQ(d.Get("name"), base::Value("b"));
  EXPECT_TRUE(d.HasChange("name"));
  // The diff has no entry for size, so its old and new values both come from the state's "1".
  EXPECT_FALSE(d.HasChange("size"));

  ASSERT_TRUE(d.Set("name", "c").ok());
  EXPECT_EQ(d.Get("name"), base::Value("c"));
  // The set level is above the diff level: GetChange still sees the plan.
  auto [o, n] = d.GetChange("name");
  EXPECT_EQ(o, base::Value("a"));
  EXPECT_EQ(n, base::Value("b"));
}

// The configuration lists b before a, yet nothing has changed, since elements are matched by code
// and not by position. Replacing them with "c" gives a different code and so a change.
TEST(ResourceDataRead, SetsCompareByCodes) {
  Set x(HashSchema(kText));
  x.Add("a");
  x.Add("b");
  auto state =
      State("1", {{"ports.#", "2"}, {"ports." + x.Hash("a"), "a"}, {"ports." + x.Hash("b"), "b"}});
  ResourceData d(&TestSchema(), state, Config({{"ports", base::ValueList{"b", "a"}}}), nullptr);
  EXPECT_FALSE(d.HasChange("ports"));
  ResourceData changed(&TestSchema(), state, Config({{"ports", base::ValueList{"c"}}}), nullptr);
  EXPECT_TRUE(changed.HasChange("ports"));
}

// The new side reads the configuration alone, without falling back to the state. Size is 3 in the
// state and not configured, so its new value is absent and counts as changed; name is the mirror
// case, with an absent old value.
TEST(ResourceDataRead, DiffChangeGivesAbsentForMissingSides) {
  ResourceData d(&TestSchema(), State("1", {{"size", "3"}}), Config({{"name", "x"}}), nullptr);
  ResourceData::DiffChange size = d.DiffChangeAt("size");
  EXPECT_EQ(size.old_value, base::Value(3));
  EXPECT_TRUE(size.new_value.is_absent());
  EXPECT_TRUE(size.changed);
  ResourceData::DiffChange name = d.DiffChangeAt("name");
  EXPECT_TRUE(name.old_value.is_absent());
  EXPECT_EQ(name.new_value, base::Value("x"));
}

// Each level supplies something: name and url come from the state, size from the diff ("1" becomes
// "2") and on from Set, stored as the text "true". The ID and the tainted mark carry over from the
// prior state, as no call here replaces them.
TEST(ResourceDataState, AssemblesEveryLevel) {
  auto state = State("1", {{"id", "1"}, {"name", "a"}, {"size", "1"}, {"url", "u"}});
  state->Tainted = true;
  auto diff = Diff({{"size", New("1", "2")}});
  ResourceData d(&TestSchema(), state, nullptr, diff);
  ASSERT_TRUE(d.Set("on", true).ok());
  d.SetConnInfo({{"host", "h"}});
  d.SetType("t");
  auto got = d.State();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->ID, "1");
  EXPECT_EQ(
      *got->Attributes,
      (base::StringMap{{"id", "1"}, {"name", "a"}, {"on", "true"}, {"size", "2"}, {"url", "u"}}));
  EXPECT_TRUE(got->Tainted);
  EXPECT_EQ(got->Ephemeral.ConnInfo, (base::StringMap{{"host", "h"}}));
  EXPECT_EQ(got->Ephemeral.Type, "t");
  EXPECT_EQ(d.ConnInfo(), (base::StringMap{{"host", "h"}}));
}

// A planned value marked NewComputed has no text yet. It reads as "" and not ok, and State() omits
// the key instead of storing an empty text.
TEST(ResourceDataState, ComputedFieldsAreLeftOut) {
  auto diff = Diff({{"name", New("", "x")}});
  (*diff->Attributes)["url"] = std::make_shared<records::ResourceAttrDiff>(New("", ""));
  (*diff->Attributes)["url"]->NewComputed = true;
  ResourceData d(&TestSchema(), nullptr, nullptr, diff);
  // There is no prior state to take an ID from, so without this State() would give null. The ID
  // also appears as the "id" attribute.
  d.SetId("9");
  auto [url, ok] = d.GetOk("url");
  EXPECT_EQ(url, base::Value(""));
  EXPECT_FALSE(ok);
  auto got = d.State();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(*got->Attributes, (base::StringMap{{"id", "9"}, {"name", "x"}}));
}

// Clearing a map leaves an explicit count of "0" and drops the old entry "tags.a", so the stored
// state shows an empty map and not the former contents.
TEST(ResourceDataState, ClearedMapGivesACountOfZero) {
  ResourceData d(&TestSchema(), State("1", {{"tags.%", "1"}, {"tags.a", "1"}}), nullptr, nullptr);
  ASSERT_TRUE(d.Set("tags", base::Value()).ok());
  auto got = d.State();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Attributes->count("tags"), 0u);
  EXPECT_EQ(got->Attributes->at("tags.%"), "0");
  EXPECT_EQ(got->Attributes->count("tags.a"), 0u);
}

TEST(ResourceDataState, NoIdNoState) {
  ResourceData d(&TestSchema(), State("1", {{"id", "1"}, {"name", "a"}}), nullptr, nullptr);
  ASSERT_NE(d.State(), nullptr);
  // A written ID wins over the prior one even when empty, which is how a resource function says
  // that the instance is gone.
  d.SetId("");
  EXPECT_EQ(d.State(), nullptr);
  ResourceData fresh(&TestSchema(), nullptr, nullptr, nullptr);
  EXPECT_EQ(fresh.State(), nullptr);
}

// In partial mode only declared fields take their written values: name becomes "b", while size
// keeps the prior "1". The write to size is held back, not lost, so turning the mode off makes
// State() give "2".
TEST(ResourceDataState, PartialModeKeepsUnconfirmedFields) {
  ResourceData d(&TestSchema(), State("1", {{"name", "a"}, {"size", "1"}}), nullptr, nullptr);
  d.Partial(true);
  ASSERT_TRUE(d.Set("name", "b").ok());
  ASSERT_TRUE(d.Set("size", 2).ok());
  d.SetPartial("name");
  auto got = d.State();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Attributes->at("name"), "b");
  EXPECT_EQ(got->Attributes->at("size"), "1");
  d.Partial(false);
  EXPECT_EQ(d.State()->Attributes->at("size"), "2");
  // Declarations made while partial mode is off are ignored.
  d.SetPartial("size");
  d.Partial(true);
  EXPECT_EQ(d.State()->Attributes->at("size"), "1");
}

// The two forms of a planned value go to different places: Get answers NewExtra ("ABC"), while the
// state stores the text of New ("abc").
TEST(ResourceDataState, ProcessedValueIsStored) {
  auto e = New("", "abc");
  e.NewExtra = base::Value("ABC");
  ResourceData d(&TestSchema(), nullptr, nullptr, Diff({{"name", e}}));
  d.SetId("1");
  EXPECT_EQ(d.Get("name"), base::Value("ABC"));
  EXPECT_EQ(d.State()->Attributes->at("name"), "abc");
}

TEST(ResourceDataState, MetaTimeoutsAndDynamicAttributes) {
  // A copy, as the shared schema must stay as it is for the other tests. It is declared before the
  // data and so outlives it.
  SchemaMap m = TestSchema();
  m["__has_dynamic_attributes"] = S({.type = kTypeString, .optional = true});
  ResourceData d(&m, nullptr, nullptr, nullptr);
  d.set_meta(base::ValueMap{{"schema_version", "2"}});
  d.set_timeouts(ResourceTimeout{.create_timeout = minutes(1)});
  d.SetId("1");
  // No schema field matches this key, yet it reaches the state, here with the
  // `__has_dynamic_attributes` entry present in the schema.
  d.UnsafeSetFieldRaw("extra.key", "v");
  d.UnsafeSetFieldRaw("name", "raw");
  auto got = d.State();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Attributes->at("extra.key"), "v");
  EXPECT_EQ(got->Attributes->at("name"), "raw");
  EXPECT_EQ(got->Meta->at("schema_version"), base::Value("2"));
  EXPECT_TRUE(got->Meta->count(kTimeoutKey));
}

TEST(ResourceDataTimeout, ByKeyDefaultAndFallback) {
  ResourceData d(&TestSchema(), nullptr, nullptr, nullptr);
  EXPECT_EQ(d.Timeout("create"), minutes(20));
  d.set_timeouts(ResourceTimeout{.create_timeout = minutes(3), .default_timeout = minutes(5)});
  EXPECT_EQ(d.Timeout("CREATE"), minutes(3));
  EXPECT_EQ(d.Timeout("create"), minutes(3));
  EXPECT_EQ(d.Timeout("read"), minutes(5));
  // Replaces the whole timeout set, including the earlier default of 5 minutes. Delete therefore
  // falls through to the built-in 20 minutes.
  d.set_timeouts(ResourceTimeout{.update_timeout = minutes(2)});
  EXPECT_EQ(d.Timeout("Update"), minutes(2));
  EXPECT_EQ(d.Timeout("delete"), minutes(20));
}

// The three refused writes are an unknown field, text for an integer field and an address below
// the top level. An empty optional is accepted, because it clears the field.
TEST(ResourceDataWrite, Errors) {
  ResourceData d(&TestSchema(), nullptr, nullptr, nullptr);
  EXPECT_FALSE(d.Set("nope", "x").ok());
  EXPECT_FALSE(d.Set("size", "x").ok());
  EXPECT_FALSE(d.Set("tags.a", "x").ok());
  EXPECT_TRUE(d.Set("ports", std::vector<std::string>{"a", "b"}).ok());
  EXPECT_TRUE(d.Set("name", std::optional<std::string>()).ok());
  EXPECT_EQ(d.Get("ports").As<Set>()->Len(), 2);
}

// The stored "abc" does not parse as an integer. On the creating thread both Get and State()
// throw; on the worker Get gives 0, State() gives null and the error waits in Err().
TEST(ResourceDataReadFailure, AbortsOnItsOwnThreadAndIsKeptElsewhere) {
  auto state = State("1", {{"id", "1"}, {"size", "abc"}});
  {
    ResourceData d(&TestSchema(), state, nullptr, nullptr);
    try {
      d.Get("size");
      ADD_FAILURE() << "no ReadAbort";
    } catch (const ReadAbort& abort) {
      EXPECT_NE(abort.error().message().find("parsing \"abc\""), std::string::npos)
          << abort.error().message();
    }
    EXPECT_THROW(d.State(), ReadAbort);
  }
  {
    ResourceData d(&TestSchema(), state, nullptr, nullptr);
    base::Value got;
    std::unique_ptr<records::InstanceState> st;
    std::thread worker([&] {
      got = d.Get("size");
      st = d.State();
    });
    // Joining first makes it sound to read `got` and `st`, which the worker writes without a lock.
    worker.join();
    EXPECT_EQ(got, base::Value(0));
    EXPECT_EQ(st, nullptr);
    EXPECT_FALSE(d.Err().ok());
    // The stored text itself is untouched.
    EXPECT_EQ(state->Attributes->at("size"), "abc");
  }
}

TEST(GetSource, Names) {
  EXPECT_EQ(String(kGetSourceDiff), "getSourceDiff");
  // A combination of flags has no name of its own: 2 | 16 prints as its number, 18.
  EXPECT_EQ(String(static_cast<GetSource>(kGetSourceConfig | kGetSourceExact)), "getSource(18)");
}

}  // namespace
}  // namespace schema
