/*
 * Drives a Resource's plan, apply, refresh, data read and validation with stub functions and
 * checks the answered state, the error text and which functions ran. Thing builds a resource type
 * whose functions write into a Recorder on the test's stack, so the Recorder has to outlive the
 * Resource and can be changed between calls without rebuilding it. Diffs come from Plan, which
 * runs the real Diff, or are made by hand where a plan would not give the wanted shape.
 * StoredThing supplies the prior state, with its attributes held as text.
 */
#include "toolkit/schema/resource.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "toolkit/schema/resource_data.h"

namespace schema {
namespace {

using std::chrono::minutes;

std::shared_ptr<const Schema> S(Schema s) { return std::make_shared<const Schema>(std::move(s)); }

// One minute in nanoseconds, the unit in which timeouts are kept in Meta: 10 * kMinute is
// 600'000'000'000.
constexpr int64_t kMinute = 60'000'000'000;

// A resource type whose functions record what they were called with.
struct Recorder {
  // In call order, so a test can tell delete-then-create from the reverse; a read also notes the
  // name it saw, as in "read:a".
  std::vector<std::string> calls;
  bool new_in_create = false;
  bool prior_state_in_create = false;
  Duration create_timeout{0};
  Duration read_timeout{0};
  // Returned by create only after it has set its ID and url, so a failure leaves partial results
  // behind.
  base::Status create_err;
  bool create_sets_id = true;
  // Makes the read empty the ID, which is how a read function reports that the instance no longer
  // exists.
  bool read_clears_id = false;
  base::Status read_err;
};

// The stub functions keep the raw `rec` pointer. Without an update function, size becomes
// force_new as well, in line with the rule tested below that a resource without Update needs
// ForceNew on its settable fields.
Resource Thing(Recorder* rec, bool with_update = true) {
  Resource r;
  r.schema = {{"name", S({.type = kTypeString, .required = true, .force_new = true})},
              {"size", S({.type = kTypeInt, .optional = true, .force_new = !with_update})},
              {"url", S({.type = kTypeString, .computed = true})}};
  r.create_func = [rec](ResourceData* d, const Meta&) {
    rec->calls.push_back("create");
    rec->new_in_create = d->IsNewResource();
    // Tells a create that starts from nothing from one that can still see the state of the
    // instance it replaces.
    rec->prior_state_in_create = d->state() != nullptr;
    rec->create_timeout = d->Timeout("create");
    if (rec->create_sets_id) d->SetId("new-id");
    base::Status st = d->Set("url", "https://x/" + d->Get("name").AsString());
    EXPECT_TRUE(st.ok()) << st.message();
    return rec->create_err;
  };
  r.read_func = [rec](ResourceData* d, const Meta&) {
    rec->calls.push_back("read:" + d->Get("name").AsString());
    rec->read_timeout = d->Timeout("read");
    if (rec->read_clears_id) d->SetId("");
    return rec->read_err;
  };
  if (with_update) {
    // Leaves the data untouched, so a new size in the answered state can only come from the diff.
    r.update_func = [rec](ResourceData*, const Meta&) {
      rec->calls.push_back("update");
      return base::Status::OK();
    };
  }
  r.delete_func = [rec](ResourceData*, const Meta&) {
    rec->calls.push_back("delete");
    return base::Status::OK();
  };
  return r;
}

// A state as it would be stored: the int size is the text "1", and the ID stands both in ID and
// under the "id" attribute.
records::InstanceState StoredThing(std::string name = "a") {
  records::InstanceState s;
  s.ID = "old-id";
  s.Attributes = base::StringMap{{"id", "old-id"}, {"name", name}, {"size", "1"}, {"url", "u"}};
  return s;
}

// Raw is copied before the map is moved into Config; in the other order Raw would be filled from a
// moved-from map.
records::ResourceConfig ConfigOf(base::ValueMap m) {
  records::ResourceConfig c;
  c.Raw = m;
  c.Config = std::move(m);
  return c;
}

// A null `s` plans a create. A failed Diff is only recorded as a test failure and the function
// goes on, so the returned diff can then be null.
std::unique_ptr<records::InstanceDiff> Plan(const Resource& r, const records::InstanceState* s,
                                            base::ValueMap config) {
  records::ResourceConfig c = ConfigOf(std::move(config));
  DiffAnswer a = r.Diff(s, &c);
  EXPECT_TRUE(a.error.ok()) << a.error.message();
  return std::move(a.diff);
}

// Each block has its own Recorder and Resource, so calls noted in one case cannot satisfy another.
TEST(ResourceApply, DecisionTable) {
  {
    SCOPED_TRACE("destroy with no prior ID");
    Recorder rec;
    Resource r = Thing(&rec);
    records::InstanceDiff d;
    d.Destroy = true;
    // A state without an ID stands for an instance that was never made: the destroy succeeds
    // without calling delete.
    records::InstanceState empty;
    StateAnswer a = r.Apply(&empty, &d, {});
    EXPECT_EQ(a.state, nullptr);
    EXPECT_TRUE(a.error.ok());
    EXPECT_TRUE(rec.calls.empty());
  }
  {
    SCOPED_TRACE("destroy");
    Recorder rec;
    Resource r = Thing(&rec);
    records::InstanceDiff d;
    d.Destroy = true;
    records::InstanceState s = StoredThing();
    StateAnswer a = r.Apply(&s, &d, {});
    EXPECT_EQ(a.state, nullptr);
    EXPECT_TRUE(a.error.ok());
    EXPECT_EQ(rec.calls, std::vector<std::string>{"delete"});
  }
  {
    SCOPED_TRACE("create");
    Recorder rec;
    Resource r = Thing(&rec);
    auto d = Plan(r, nullptr, {{"name", "n"}});
    StateAnswer a = r.Apply(nullptr, d.get(), {});
    ASSERT_TRUE(a.error.ok()) << a.error.message();
    ASSERT_NE(a.state, nullptr);
    EXPECT_EQ(rec.calls, std::vector<std::string>{"create"});
    EXPECT_TRUE(rec.new_in_create);
    // size is missing from the result because it was neither configured nor set by create, while
    // url is there because create computed it.
    EXPECT_EQ(*a.state->Attributes,
              (base::StringMap{{"id", "new-id"}, {"name", "n"}, {"url", "https://x/n"}}));
  }
  {
    SCOPED_TRACE("replace");
    Recorder rec;
    Resource r = Thing(&rec);
    records::InstanceState s = StoredThing("a");
    // Only name differs: the configured size 1 matches the stored text "1". Since name is
    // force_new, the change from a to b asks for a replacement.
    auto d = Plan(r, &s, {{"name", "b"}, {"size", 1}});
    ASSERT_TRUE(d->RequiresNew());
    StateAnswer a = r.Apply(&s, d.get(), {});
    ASSERT_TRUE(a.error.ok()) << a.error.message();
    EXPECT_EQ(rec.calls, (std::vector<std::string>{"delete", "create"}));
    EXPECT_TRUE(rec.new_in_create);
    // Once the delete has run, create must not see the old instance's state, or it could mix old
    // values into the new one.
    EXPECT_FALSE(rec.prior_state_in_create);
    EXPECT_EQ(a.state->ID, "new-id");
    EXPECT_EQ(a.state->Attributes->at("name"), "b");
  }
  {
    SCOPED_TRACE("update");
    Recorder rec;
    Resource r = Thing(&rec);
    records::InstanceState s = StoredThing();
    // size goes from 1 to 2 and is not force_new here, so this is a change in place and the ID has
    // to survive it.
    auto d = Plan(r, &s, {{"name", "a"}, {"size", 2}});
    StateAnswer a = r.Apply(&s, d.get(), {});
    ASSERT_TRUE(a.error.ok());
    EXPECT_EQ(rec.calls, std::vector<std::string>{"update"});
    EXPECT_EQ(a.state->Attributes->at("size"), "2");
    EXPECT_EQ(a.state->ID, "old-id");
  }
  {
    SCOPED_TRACE("no update function");
    Recorder rec;
    Resource r = Thing(&rec, /*with_update=*/false);
    records::InstanceState s = StoredThing();
    // Made by hand because size is force_new in this resource type, so a planned change of it
    // would ask for a replacement and not reach the missing update.
    records::InstanceDiff d;
    d.Attributes.emplace();
    auto e = std::make_shared<records::ResourceAttrDiff>();
    e->Old = "1";
    e->New = "2";
    (*d.Attributes)["size"] = e;
    StateAnswer a = r.Apply(&s, &d, {});
    EXPECT_EQ(a.error.message(), "doesn't support update");
    ASSERT_NE(a.state, nullptr);
    // The refused change from 1 to 2 must not show up in the answer, or the stored state would
    // claim an update that never happened.
    EXPECT_TRUE(a.state->Equal(s));
    EXPECT_TRUE(rec.calls.empty());
  }
}

// Whether a failed create answers a state depends on the ID: with one, something exists and has to
// be tracked; without one, there is nothing to keep. The error is passed on in both cases.
TEST(ResourceApply, FailedCreateStillAnswersWhatItMade) {
  Recorder rec;
  rec.create_err = base::Status::Error("boom");
  Resource r = Thing(&rec);
  auto d = Plan(r, nullptr, {{"name", "n"}});
  StateAnswer a = r.Apply(nullptr, d.get(), {});
  EXPECT_EQ(a.error.message(), "boom");
  ASSERT_NE(a.state, nullptr);
  EXPECT_EQ(a.state->ID, "new-id");

  // The same plan is applied again; the stub reads the flag through its pointer, so the Resource
  // need not be rebuilt.
  rec.create_sets_id = false;
  a = r.Apply(nullptr, d.get(), {});
  EXPECT_EQ(a.error.message(), "boom");
  EXPECT_EQ(a.state, nullptr);
}

// The diff touches only name, so reading size inside update falls back to the stored text "many",
// which is no int. Control must leave the update function at that read, and Apply must answer the
// prior state with the parse error.
TEST(ResourceApply, UnparsableStoredTextEndsTheCallWithTheStateUnchanged) {
  Recorder rec;
  Resource r = Thing(&rec);
  records::InstanceState s = StoredThing();
  (*s.Attributes)["size"] = "many";
  auto d = std::make_unique<records::InstanceDiff>();
  d->Attributes.emplace();
  auto e = std::make_shared<records::ResourceAttrDiff>();
  e->Old = "a";
  e->New = "a2";
  (*d->Attributes)["name"] = e;
  r.update_func = [](ResourceData* data, const Meta&) {
    data->Get("size");  // aborts the call
    ADD_FAILURE() << "read went on";
    return base::Status::OK();
  };
  StateAnswer a = r.Apply(&s, d.get(), {});
  EXPECT_NE(a.error.message().find("parsing \"many\""), std::string::npos) << a.error.message();
  ASSERT_NE(a.state, nullptr);
  EXPECT_TRUE(a.state->Equal(s));
}

// The exception thrown while the function reads an absent value as text must not escape Apply. It
// becomes an error with a fixed prefix, and the prior state is answered even though size 2 was
// planned.
TEST(ResourceApply, AnExceptionOutOfAFunctionFailsTheCallOnly) {
  Recorder rec;
  Resource r = Thing(&rec);
  r.update_func = [](ResourceData* d, const Meta&) {
    (void)d->Get("nope").AsString();  // absent read as text: a defect
    return base::Status::OK();
  };
  records::InstanceState s = StoredThing();
  auto d = Plan(r, &s, {{"name", "a"}, {"size", 2}});
  StateAnswer a = r.Apply(&s, d.get(), {});
  // rfind with start position 0 can only match at the beginning, so this is a prefix test; the
  // rest of the text is left open.
  EXPECT_EQ(a.error.message().rfind("unexpected failure in the provider: ", 0), 0u)
      << a.error.message();
  ASSERT_NE(a.state, nullptr);
  EXPECT_TRUE(a.state->Equal(s));
}

// Follows one set of timeouts from the resource's defaults and the user's block into the diff's
// Meta, then into the create call and the new state's Meta.
TEST(ResourceTimeouts, CarriedFromPlanThroughApplyIntoState) {
  Recorder rec;
  Resource r = Thing(&rec);
  r.timeouts = ResourceTimeout{.create_timeout = minutes(20), .read_timeout = minutes(3)};
  base::ValueMap config{{"name", "n"},
                        {"timeouts", base::MapList{base::ValueMap{{"create", "10m"}}}}};
  auto d = Plan(r, nullptr, config);
  ASSERT_NE(d, nullptr);
  // The configured create of 10 minutes replaces the default of 20, while read keeps its default
  // of 3. Keys that have neither a default nor a configured value do not appear.
  const base::Value want = base::Value(
      base::ValueMap{{"create", base::Value::Integer(10 * kMinute, base::NumTag::kInt64)},
                     {"read", base::Value::Integer(3 * kMinute, base::NumTag::kInt64)}});
  EXPECT_EQ(d->Meta->at(kTimeoutKey), want);
  // The timeouts block travels in Meta only; as an attribute it would be an entry that the schema
  // does not declare.
  EXPECT_EQ(d->Attributes->count("timeouts"), 0u);

  StateAnswer a = r.Apply(nullptr, d.get(), {});
  ASSERT_NE(a.state, nullptr);
  EXPECT_EQ(rec.create_timeout, minutes(10));
  EXPECT_EQ(a.state->Meta->at(kTimeoutKey), want);
}

// With nothing but default_timeout given, each key of kTimeoutKeys gets the same 20 minutes,
// 1'200'000'000'000 in nanoseconds.
TEST(ResourceTimeouts, DefaultFillsEveryKey) {
  Recorder rec;
  Resource r = Thing(&rec);
  r.timeouts = ResourceTimeout{.default_timeout = minutes(20)};
  auto d = Plan(r, nullptr, {{"name", "n"}});
  base::ValueMap want;
  for (auto k : kTimeoutKeys) {
    want[std::string(k)] = base::Value::Integer(20 * kMinute, base::NumTag::kInt64);
  }
  EXPECT_EQ(d->Meta->at(kTimeoutKey), base::Value(want));
}

TEST(ResourceTimeouts, BlockErrorsFailTheDiff) {
  Recorder rec;
  Resource r = Thing(&rec);
  r.timeouts = ResourceTimeout{.create_timeout = minutes(1)};
  // Three different refusals: a key that is no timeout at all, a known key for which this resource
  // declares no timeout (only create has one), and a value that is not text.
  struct Case {
    base::ValueMap block;
    std::string want;
  } cases[] = {
      {{{"destroy", "10m"}},
       "[ERR] Error decoding timeout: Unsupported Timeout configuration key found (destroy)"},
      {{{"update", "10m"}}, "[ERR] Error decoding timeout: Timeout Key (update) is not supported"},
      {{{"create", 5}},
       "[ERR] Error decoding timeout: Error parsing Timeout for (create): expected a duration "
       "text such as \"10m\", got int"},
  };
  for (const auto& tc : cases) {
    records::ResourceConfig c = ConfigOf({{"name", "n"}, {"timeouts", base::MapList{tc.block}}});
    DiffAnswer a = r.Diff(nullptr, &c);
    EXPECT_EQ(a.error.message(), tc.want);
    EXPECT_EQ(a.diff, nullptr);
  }
}

// The blocks share one Recorder and one Resource, so their order matters: the exists_func set in a
// later block stays in force for those after it, and the first block relies on there being none.
TEST(ResourceRefresh, ExistenceReadAndGone) {
  Recorder rec;
  Resource r = Thing(&rec);
  records::InstanceState s = StoredThing();
  {
    StateAnswer a = r.Refresh(&s, {});
    ASSERT_TRUE(a.error.ok());
    ASSERT_NE(a.state, nullptr);
    EXPECT_EQ(rec.calls, std::vector<std::string>{"read:a"});
    EXPECT_EQ(*a.state->Attributes, *s.Attributes);
  }
  {
    // Without an ID or without a state there is nothing to look up, and the answer is no state.
    records::InstanceState no_id;
    EXPECT_EQ(r.Refresh(&no_id, {}).state, nullptr);
    EXPECT_EQ(r.Refresh(nullptr, {}).state, nullptr);
  }
  {
    // An ID cleared by the read drops the state even when the read also fails, and the error is
    // still reported.
    rec.read_clears_id = true;
    rec.read_err = base::Status::Error("gone");
    StateAnswer a = r.Refresh(&s, {});
    EXPECT_EQ(a.state, nullptr);
    EXPECT_EQ(a.error.message(), "gone");
    rec.read_clears_id = false;
    rec.read_err = base::Status::OK();
  }
  {
    // A definite "does not exist" ends the refresh without an error and before the read function
    // is called.
    r.exists_func = [](ResourceData*, const Meta&) -> base::Result<bool> { return false; };
    rec.calls.clear();
    StateAnswer a = r.Refresh(&s, {});
    EXPECT_EQ(a.state, nullptr);
    EXPECT_TRUE(a.error.ok());
    EXPECT_TRUE(rec.calls.empty());
  }
  {
    // A failed existence check says nothing about the instance, so the prior state must be kept;
    // dropping it would lose track of something that may still exist.
    r.exists_func = [](ResourceData*, const Meta&) -> base::Result<bool> {
      return base::Status::Error("no answer");
    };
    StateAnswer a = r.Refresh(&s, {});
    EXPECT_EQ(a.error.message(), "no answer");
    ASSERT_NE(a.state, nullptr);
    EXPECT_TRUE(a.state->Equal(s));
  }
}

// The number in Meta is a float here, 600'000'000'000.0, and must still decode to exactly 10
// minutes.
TEST(ResourceRefresh, StoredTimeoutsAsFloats) {
  Recorder rec;
  Resource r = Thing(&rec);
  records::InstanceState s = StoredThing();
  s.Meta = base::ValueMap{
      {kTimeoutKey, base::Value(base::ValueMap{{"read", base::Value(10.0 * kMinute)}})}};
  ASSERT_TRUE(r.Refresh(&s, {}).error.ok());
  EXPECT_EQ(rec.read_timeout, minutes(10));
}

TEST(ResourceRefresh, SchemaVersionAndMigration) {
  struct Case {
    std::string name;
    // nullopt leaves the state without any Meta at all.
    std::optional<base::Value> stored;
    int want_version;
  } cases[] = {
      {"stored 1", base::Value("1"), 1},
      {"missing", std::nullopt, 0},
      {"not text", base::Value(1), 0},
      {"not a number", base::Value("x"), 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Recorder rec;
    Resource r = Thing(&rec);
    r.schema_version = 2;
    // Starts at -1 so that a migration that never ran cannot pass for one called with version 0.
    int seen = -1;
    r.migrate_state = [&seen](int version, std::unique_ptr<records::InstanceState>& st,
                              const Meta&) {
      seen = version;
      (*st->Attributes)["name"] = "migrated";
      return base::Status::OK();
    };
    records::InstanceState s = StoredThing();
    if (tc.stored) s.Meta = base::ValueMap{{kSchemaVersionKey, *tc.stored}};
    StateAnswer a = r.Refresh(&s, {});
    ASSERT_TRUE(a.error.ok());
    EXPECT_EQ(seen, tc.want_version);
    // The read sees the migrated name, which shows that migration comes before the read.
    EXPECT_EQ(rec.calls, std::vector<std::string>{"read:migrated"});
    // After the refresh the state carries the resource's own version, as text, so the next refresh
    // has nothing to migrate.
    EXPECT_EQ(a.state->Meta->at(kSchemaVersionKey), base::Value("2"));
    EXPECT_EQ(s.Attributes->at("name"), "a");  // the input is not changed
  }
  {
    SCOPED_TRACE("migration fails");
    Recorder rec;
    Resource r = Thing(&rec);
    r.schema_version = 2;
    r.migrate_state = [](int, std::unique_ptr<records::InstanceState>& st, const Meta&) {
      // Changes the state before failing: the answer is the state as the migration left it, not
      // the input, and the read is skipped.
      st->ID = "half";
      return base::Status::Error("cannot migrate");
    };
    records::InstanceState s = StoredThing();
    StateAnswer a = r.Refresh(&s, {});
    EXPECT_EQ(a.error.message(), "cannot migrate");
    ASSERT_NE(a.state, nullptr);
    EXPECT_EQ(a.state->ID, "half");
    EXPECT_TRUE(rec.calls.empty());
  }
  {
    SCOPED_TRACE("current version: no migration, version 0 never written");
    Recorder rec;
    Resource r = Thing(&rec);
    bool migrated = false;
    r.migrate_state = [&migrated](int, std::unique_ptr<records::InstanceState>&, const Meta&) {
      migrated = true;
      return base::Status::OK();
    };
    // No version is stored, which reads as 0 and equals the resource's default version, so no
    // migration is due.
    records::InstanceState s = StoredThing();
    StateAnswer a = r.Refresh(&s, {});
    EXPECT_FALSE(migrated);
    // Holds both when there is no Meta and when Meta lacks the key. Data, checked next, differs
    // from Refresh in that it does record "0".
    EXPECT_FALSE(a.state->Meta && a.state->Meta->count(kSchemaVersionKey));
    EXPECT_EQ(r.Data(nullptr)->meta()->at(kSchemaVersionKey), base::Value("0"));
  }
}

// The read function sets no ID, and a state without one would count as gone. ReadDataApply
// therefore fills in "-" so that the values read are kept; it also accepts a null diff.
TEST(ResourceReadDataApply, GivesAnIdOfItsOwn) {
  Resource r;
  r.schema = {{"name", S({.type = kTypeString, .optional = true})}};
  r.read_func = [](ResourceData* d, const Meta&) { return d->Set("name", "read"); };
  StateAnswer a = r.ReadDataApply(nullptr, {});
  ASSERT_TRUE(a.error.ok());
  ASSERT_NE(a.state, nullptr);
  EXPECT_EQ(a.state->ID, "-");
  EXPECT_EQ(a.state->Attributes->at("name"), "read");
}

TEST(ResourceValidate, AddsTheDeprecationWarning) {
  Resource r;
  r.schema = {{"name", S({.type = kTypeString, .optional = true})}};
  r.deprecation_message = "use another type";
  ValidateResult v = r.Validate(ConfigOf({{"name", "x"}}));
  EXPECT_EQ(v.warnings, std::vector<std::string>{"use another type"});
  EXPECT_TRUE(v.errors.empty());
}

TEST(ResourceInternalValidate, LifecycleRules) {
  auto fn = [](ResourceData*, const Meta&) { return base::Status::OK(); };
  // Builds a valid resource afresh for each case, so every change is tested alone. Its name field
  // is required but not force_new, which is why it needs an update function.
  auto base_resource = [&] {
    Resource r;
    r.schema = {{"name", S({.type = kTypeString, .required = true})}};
    r.create_func = fn;
    r.read_func = fn;
    r.update_func = fn;
    r.delete_func = fn;
    return r;
  };
  struct Case {
    std::string name;
    std::function<void(Resource&)> change;
    // False checks the resource as a data source, for which the create, update and delete
    // functions are errors.
    bool writable;
    std::string want;  // "" for success
  } cases[] = {
      {"complete", [](Resource&) {}, true, ""},
      {"data source with create", [](Resource&) {}, false,
       "must not implement Create, Update or Delete"},
      {"no update", [](Resource& r) { r.update_func = nullptr; }, true,
       "No Update defined, must set ForceNew on: []string{\"name\"}"},
      {"update superfluous",
       [](Resource& r) {
         // A lone computed field leaves nothing a user could change in place, so the update
         // function that is still set becomes the error.
         r.schema = {{"id", S({.type = kTypeString, .computed = true})}};
       },
       true, "All fields are ForceNew or Computed w/out Optional, Update is superfluous"},
      {"no read", [](Resource& r) { r.read_func = nullptr; }, true, "Read must be implemented"},
      {"no delete", [](Resource& r) { r.delete_func = nullptr; }, true,
       "Delete must be implemented"},
      {"schema check", [](Resource& r) { r.schema["bad"] = S({.type = kTypeString}); }, true,
       "bad: One of optional, required, or computed must be set"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Resource r = base_resource();
    tc.change(r);
    base::Status st = r.InternalValidate(nullptr, tc.writable);
    EXPECT_EQ(st.message(), tc.want);
    EXPECT_EQ(st.ok(), tc.want.empty());
  }
  // The free function takes the resource by pointer, so a missing one is answered with an error
  // and not dereferenced.
  EXPECT_EQ(InternalValidate(nullptr, nullptr, true).message(), "resource is nil");
}

}  // namespace
}  // namespace schema
