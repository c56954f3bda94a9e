// The schema engine through the real executable: every call made over the
// plugin protocol must give what the same provider gives when called in
// process (records compared field by field, Meta values with their number
// types, errors by text).
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "toolkit/schema/timeout.h"
#include "host/plugin_process.h"
#include "plugin/basic_error.h"
#include "provider_testing.h"

namespace schema_e2e {
namespace {

using records::InstanceDiff;
using records::InstanceInfo;
using records::InstanceState;
using records::ResourceConfig;

// Flattens a diff into text, so that one string comparison covers all the fields listed and a
// mismatch prints both sides in full. A null diff gets its own text and so never equals an empty
// one. Null Attributes and empty Attributes do render alike, since neither adds a line.
std::string Render(const InstanceDiff* d) {
  if (d == nullptr) return "<no diff>";
  std::string out = base::Format("Destroy=%t DestroyTainted=%t DestroyDeposed=%t\n", d->Destroy,
                                 d->DestroyTainted, d->DestroyDeposed);
  if (d->Attributes) {
    for (const auto& [k, e] : *d->Attributes) {
      out += base::Format("%s: %q -> %q computed=%t removed=%t new=%t sensitive=%t extra=%#v\n", k,
                          e->Old, e->New, e->NewComputed, e->NewRemoved, e->RequiresNew,
                          e->Sensitive, e->NewExtra);
    }
  }
  if (d->Meta) out += "Meta=" + base::Value(*d->Meta).GoString() + "\n";
  return out;
}

std::string Render(const InstanceState* s) {
  if (s == nullptr) return "<no state>";
  std::string out =
      base::Format("ID=%q Tainted=%t Type=%q\n", s->ID, s->Tainted, s->Ephemeral.Type);
  if (s->Attributes) {
    for (const auto& [k, v] : *s->Attributes) out += base::Format("%s=%q\n", k, v);
  }
  if (s->Meta) out += "Meta=" + base::Value(*s->Meta).GoString() + "\n";
  return out;
}

std::vector<std::string> Texts(const std::vector<base::Status>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.message());
  return out;
}

// The in-process provider reports base::Status and the remote one BasicError records, so both are
// reduced to their messages. A null entry becomes a marker instead of being dropped, which keeps
// the two lists comparable position by position.
std::vector<std::string> Texts(const std::vector<std::shared_ptr<plugin::BasicError>>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e ? e->Message : "<null>");
  return out;
}

std::shared_ptr<ResourceConfig> Config(base::ValueMap m) {
  auto c = std::make_shared<ResourceConfig>();
  // The copy into Raw has to come before the move below, which empties m.
  c->Raw = m;
  c->Config = std::move(m);
  return c;
}

// A valid configuration that sets each attribute a user may set except size, which is left to its
// default of 1. Tests change or add single keys on top of it, so a difference in the outcome comes
// from that key.
base::ValueMap ThingConfig(std::string name) {
  return base::ValueMap{
      {"name", base::Value(std::move(name))},
      {"ratio", base::Value(1000000.5)},
      {"enabled", base::Value(true)},
      {"tags",
       base::Value(base::ValueMap{{"env", base::Value("test")}, {"a.b", base::Value("c")}})},
      {"ports", base::Value(base::ValueList{base::Value(80), base::Value(443)})},
      {"rule", base::Value(base::MapList{
                   base::ValueMap{{"proto", base::Value("tcp")}, {"port", base::Value(22)}}})},
      {"timeouts", base::Value(base::MapList{base::ValueMap{{"create", base::Value("10m")}}})},
  };
}

// Holds the same provider twice: remote_ is a client of the child process, local_ lives in the
// test. The Both methods run one operation on each, compare the answers and return the local one,
// so that the next step feeds the same record to both sides. Nothing is configured here; a test
// that depends on the endpoint has to configure both.
class SchemaEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = host::PluginProcess::Start(VD_SCHEMA_E2E_PLUGIN);
    ASSERT_TRUE(started.ok()) << started.status().message();
    plugin_ = std::move(*started);
    auto client = plugin_->DispenseProvider();
    ASSERT_TRUE(client.ok()) << client.status().message();
    remote_ = std::move(*client);
    local_ = NewTestProvider();
  }
  void TearDown() override {
    // The client uses the plugin's connection, so it goes before the process is stopped.
    // GoogleTest runs TearDown even after a failed SetUp, and plugin_ is still null if the start
    // itself failed.
    remote_.reset();
    if (plugin_) {
      EXPECT_EQ(plugin_->Stop(), 0);
    }
  }

  // Each call gets a new record, so the in-process call shares nothing through it with the one
  // sent to the plugin.
  std::shared_ptr<InstanceInfo> Info() {
    auto i = std::make_shared<InstanceInfo>();
    i->Id = std::string(kThingType) + ".x";
    i->ModulePath = {"root"};
    i->Type = kThingType;
    return i;
  }

  // Diff both ways; the two must agree. Gives the local diff.
  std::shared_ptr<InstanceDiff> BothDiff(std::shared_ptr<InstanceState> state,
                                         std::shared_ptr<ResourceConfig> config,
                                         std::string* error = nullptr) {
    std::shared_ptr<InstanceDiff> local;
    base::Status err = local_->Diff(Info(), state, config, &local);
    auto reply = remote_->Diff(Info().get(), state.get(), config.get());
    EXPECT_TRUE(reply.ok()) << reply.status().message();
    // There are two layers of failure. A transport failure ends the comparison here and leaves
    // *error unwritten, while a failure of the provider arrives inside a good reply as
    // reply->Error and is compared by text. The result is null both for a failed plan and for a
    // plan without changes, so a caller that must tell them apart passes error.
    if (!reply.ok()) return local;
    EXPECT_EQ(plugin::Error(reply->Error).message(), err.message());
    EXPECT_EQ(Render(reply->Diff.get()), Render(local.get()));
    if (error != nullptr) *error = err.message();
    return local;
  }

  // Unlike the other two helpers, this one requires the local call to succeed. A null state means
  // create. The local call runs first on the same state and diff objects that are then sent to the
  // plugin, so the comparison relies on Apply leaving its inputs as they were.
  std::shared_ptr<InstanceState> BothApply(std::shared_ptr<InstanceState> state,
                                           std::shared_ptr<InstanceDiff> diff) {
    std::shared_ptr<InstanceState> local;
    base::Status err = local_->Apply(Info(), state, diff, &local);
    EXPECT_TRUE(err.ok()) << err.message();
    auto reply = remote_->Apply(Info().get(), state.get(), diff.get());
    EXPECT_TRUE(reply.ok()) << reply.status().message();
    if (!reply.ok()) return local;
    EXPECT_EQ(plugin::Error(reply->Error).message(), err.message());
    EXPECT_EQ(Render(reply->State.get()), Render(local.get()));
    return local;
  }

  // A null result means that the object is gone. The local status is only compared with the remote
  // one, not required to be OK.
  std::shared_ptr<InstanceState> BothRefresh(std::shared_ptr<InstanceState> state) {
    std::shared_ptr<InstanceState> local;
    base::Status err = local_->Refresh(Info(), state, &local);
    auto reply = remote_->Refresh(Info().get(), state.get());
    EXPECT_TRUE(reply.ok()) << reply.status().message();
    if (!reply.ok()) return local;
    EXPECT_EQ(plugin::Error(reply->Error).message(), err.message());
    EXPECT_EQ(Render(reply->State.get()), Render(local.get()));
    return local;
  }

  // Declared before remote_, so that the client is destroyed first even where TearDown has not
  // released it.
  std::unique_ptr<host::PluginProcess> plugin_;
  std::unique_ptr<host::ProviderClient> remote_;
  std::shared_ptr<schema::Provider> local_;
};

TEST_F(SchemaEndToEnd, ValidationMatches) {
  struct Case {
    std::string name;
    std::shared_ptr<ResourceConfig> config;
  };
  std::vector<Case> provider_cases = {
      {"valid", Config({{"endpoint", base::Value("e")}})},
      {"unknown key", Config({{"bogus", base::Value(1)}})},
      {"wrong kind", Config({{"endpoint", base::Value(base::ValueList{base::Value("x")})}})},
  };
  for (const auto& tc : provider_cases) {
    SCOPED_TRACE(tc.name);
    plugin::ValidateResult local = local_->Validate(tc.config);
    auto reply = remote_->Validate(tc.config.get());
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(reply->Warnings, local.warnings);
    EXPECT_EQ(Texts(reply->Errors), Texts(local.errors));
  }

  base::ValueMap three_rules = ThingConfig("a");
  three_rules["rule"] = base::Value(base::MapList{base::ValueMap{{"proto", base::Value("a")}},
                                                  base::ValueMap{{"proto", base::Value("b")}},
                                                  base::ValueMap{{"proto", base::Value("c")}}});
  base::ValueMap bad_int = ThingConfig("a");
  bad_int["size"] = base::Value("many");
  std::vector<std::pair<std::string, Case>> resource_cases = {
      {kThingType, {"valid", Config(ThingConfig("a"))}},
      {kThingType, {"name missing", Config({{"size", base::Value(2)}})}},
      {kThingType, {"too many rules", Config(three_rules)}},
      {kThingType, {"size not a number", Config(bad_int)}},
      {"e2e_nope", {"unknown type", Config({})}},
  };
  // Agreement alone would also hold if both sides accepted everything, so refusals are counted as
  // well: no name, three rules where max_items is 2, a size that is not a number, and an unknown
  // type make 4.
  size_t with_errors = 0;
  for (const auto& [type, tc] : resource_cases) {
    SCOPED_TRACE(tc.name);
    plugin::ValidateResult local = local_->ValidateResource(type, tc.config);
    auto reply = remote_->ValidateResource(type, tc.config.get());
    ASSERT_TRUE(reply.ok()) << reply.status().message();
    EXPECT_EQ(reply->Warnings, local.warnings);
    EXPECT_EQ(Texts(reply->Errors), Texts(local.errors));
    with_errors += local.errors.empty() ? 0 : 1;
  }
  EXPECT_EQ(with_errors, 4u);  // every case but the valid one is refused
}

// Takes one thing through create, refresh, an empty plan, an update, a replacement and a refused
// plan, then a second thing through a read that finds it gone. Each step starts from the record
// the previous one returned, so the steps cannot be reordered.
TEST_F(SchemaEndToEnd, PlanApplyRefreshReplaceMatch) {
  auto provider_config = Config({{"endpoint", base::Value("svc")}});
  // Create takes the endpoint from Meta, so both sides need the same configuration before the
  // first apply; the url checked below then holds svc instead of the default, local.
  ASSERT_TRUE(local_->Configure(provider_config).ok());
  auto configured = remote_->Configure(*provider_config);
  ASSERT_TRUE(configured.ok()) << configured.status().message();
  EXPECT_EQ(configured->Error, nullptr);

  // Create: the plan carries the timeouts, the state the computed URL.
  auto plan = BothDiff(nullptr, Config(ThingConfig("a")));
  ASSERT_NE(plan, nullptr);
  ASSERT_TRUE(plan->Meta.has_value());
  // The configured 10m replaces the five minutes of the schema: 10 x 60 x 1,000,000,000 ns is
  // 600,000,000,000, and the number must still be an int64.
  EXPECT_EQ(plan->Meta->at(schema::kTimeoutKey).AsMap().at("create"),
            base::Value::Integer(600'000'000'000, base::NumTag::kInt64));
  auto state = BothApply(nullptr, plan);
  ASSERT_NE(state, nullptr);
  EXPECT_EQ(state->ID, "thing-a");
  EXPECT_EQ(state->Attributes->at("url"), "https://svc/a");
  // State attributes are text, and 1000000.5 is written in exponent form, as 1.0000005 times ten
  // to the sixth.
  EXPECT_EQ(state->Attributes->at("ratio"), "1.0000005E+06");

  // The state the plugin answered goes back to it unchanged, as the host
  // stores it.
  auto refreshed = BothRefresh(state);
  ASSERT_NE(refreshed, nullptr);
  // Planning the same configuration again must find nothing to do. The url is in the state but not
  // in the configuration, and as a computed attribute it must not count as a change.
  EXPECT_EQ(BothDiff(refreshed, Config(ThingConfig("a"))), nullptr);

  // An in-place change, then a replacement.
  base::ValueMap bigger = ThingConfig("a");
  bigger["size"] = base::Value(5);
  // size is not force_new, so going from the default 1 to 5 stays an update. The update callback
  // writes nothing, so the 5 found in the new state comes from the diff.
  auto update = BothDiff(refreshed, Config(bigger));
  ASSERT_NE(update, nullptr);
  EXPECT_FALSE(update->RequiresNew());
  auto updated = BothApply(refreshed, update);
  ASSERT_NE(updated, nullptr);
  EXPECT_EQ(updated->Attributes->at("size"), "5");

  // name is force_new, so changing a to b asks for a replacement. Only Create sets an ID that is
  // not empty, so thing-b shows that this single apply ran it again.
  auto replace = BothDiff(updated, Config(ThingConfig("b")));
  ASSERT_NE(replace, nullptr);
  EXPECT_TRUE(replace->RequiresNew());
  auto replaced = BothApply(updated, replace);
  ASSERT_NE(replaced, nullptr);
  EXPECT_EQ(replaced->ID, "thing-b");

  // Errors travel as text.
  base::ValueMap bad_timeout = ThingConfig("b");
  bad_timeout["timeouts"] =
      base::Value(base::MapList{base::ValueMap{{"destroy", base::Value("1m")}}});
  std::string error;
  // The call itself succeeds and the plan is refused, which is why the null result is checked
  // together with the text.
  EXPECT_EQ(BothDiff(replaced, Config(bad_timeout), &error), nullptr);
  EXPECT_EQ(error,
            "[ERR] Error decoding timeout: Unsupported Timeout configuration key found (destroy)");

  // A read that finds the object gone answers no state.
  base::ValueMap gone_config = ThingConfig("gone");
  // Create treats this name like any other, so a state exists first; the read then clears the ID,
  // and the refresh turns that into a null state.
  auto gone = BothApply(nullptr, BothDiff(nullptr, Config(gone_config)));
  ASSERT_NE(gone, nullptr);
  EXPECT_EQ(BothRefresh(gone), nullptr);
}

TEST_F(SchemaEndToEnd, TypeListsAndStop) {
  auto types = remote_->Resources();
  ASSERT_TRUE(types.ok());
  ASSERT_EQ(types->size(), 1u);
  EXPECT_EQ((*types)[0].Name, kThingType);
  // The resource is built without anything for import, so it must be listed as not importable.
  EXPECT_FALSE((*types)[0].Importable);
  // This asks the provider to stop, not the process. The plugin keeps running until TearDown stops
  // it and expects exit status 0.
  auto stopped = remote_->Stop();
  ASSERT_TRUE(stopped.ok());
  EXPECT_EQ(stopped->Error, nullptr);
}

}  // namespace
}  // namespace schema_e2e
