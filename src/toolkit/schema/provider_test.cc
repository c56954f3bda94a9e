/*
 * Drives a Provider through its host-facing calls with small fake resource types and compares
 * results and exact error messages. The helpers build schemas, resources and records; a test puts
 * them into the provider's public maps and function fields, then calls it as a host would. For a
 * managed type the path is Configure, Diff, then Apply with the diff just planned, and the ID that
 * comes back shows which create ran and with what name. The later tests cover the stop signal and
 * calls from several threads on one provider.
 */
#include "toolkit/schema/provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/schema/resource_data.h"

namespace schema {
namespace {

// Schema maps hold shared pointers to const schemas, so this lets a test write a field as a
// designated initialiser inside the map literal.
std::shared_ptr<const Schema> S(Schema s) { return std::make_shared<const Schema>(std::move(s)); }

// Stands in for read, update and delete, which must be present for InternalValidate to pass but
// have nothing to do here. It leaves the data untouched, so the ID and attributes stay as they
// were.
base::Status Ok(ResourceData*, const Meta&) { return base::Status::OK(); }

// A managed type whose create records the meta value it was given.
std::shared_ptr<Resource> Thing(std::string* seen_meta = nullptr) {
  // The name field is neither ForceNew nor computed, so with an update function present the
  // lifecycle check accepts this type. Dropping update_func would make the check ask for ForceNew
  // on name.
  auto r = std::make_shared<Resource>();
  r->schema = {{"name", S({.type = kTypeString, .required = true})}};
  // The lambda keeps the raw seen_meta pointer, so the string must live as long as create can be
  // called.
  r->create_func = [seen_meta](ResourceData* d, const Meta& meta) {
    // An empty meta is skipped because any_cast on it would throw. A meta holding anything but a
    // std::string throws too, so tests that use this type configure the provider with strings.
    if (seen_meta != nullptr && meta.has_value()) *seen_meta = std::any_cast<std::string>(meta);
    // Without an ID, State() answers null, which means that no instance exists. Deriving it from
    // the name lets a test tell whose create ran: name "n" gives "id-n".
    d->SetId("id-" + d->Get("name").AsString());
    return base::Status::OK();
  };
  r->read_func = Ok;
  r->update_func = Ok;
  r->delete_func = Ok;
  return r;
}

// The Id is built before type is moved from; swapping the two lines would leave the Id with an
// unspecified prefix. Info("thing") has Id "thing.x" and Type "thing".
std::shared_ptr<records::InstanceInfo> Info(std::string type) {
  auto i = std::make_shared<records::InstanceInfo>();
  i->Id = type + ".x";
  i->Type = std::move(type);
  return i;
}

// Fills Raw and Config with the same values, as for a configuration without interpolation. Raw
// takes a copy first because the next line moves the map away.
std::shared_ptr<records::ResourceConfig> Config(base::ValueMap m) {
  auto c = std::make_shared<records::ResourceConfig>();
  c->Raw = m;
  c->Config = std::move(m);
  return c;
}

// Keeps the order and number of the errors, so comparing the result with a full list also fails on
// an extra or misplaced error.
std::vector<std::string> Messages(const std::vector<base::Status>& errors) {
  std::vector<std::string> out;
  for (const auto& e : errors) out.push_back(e.message());
  return out;
}

TEST(ProviderTypes, SortedAndImportable) {
  Provider p;
  auto importable = Thing();
  importable->importer = std::make_shared<ResourceImporter>();
  // The names are listed out of order on purpose: b, a, c must be answered as a, b, c. Only a has
  // an importer, which is what Importable reports.
  p.resources_map_ = {{"b", Thing()}, {"a", importable}, {"c", Thing()}};
  p.data_sources_map_ = {{"z", std::make_shared<Resource>()}, {"y", std::make_shared<Resource>()}};
  std::vector<plugin::ResourceType> types = p.Resources();
  ASSERT_EQ(types.size(), 3u);
  EXPECT_EQ(types[0].Name, "a");
  EXPECT_TRUE(types[0].Importable);
  EXPECT_EQ(types[1].Name, "b");
  EXPECT_FALSE(types[1].Importable);
  EXPECT_EQ(types[2].Name, "c");
  std::vector<plugin::DataSource> sources = p.DataSources();
  ASSERT_EQ(sources.size(), 2u);
  EXPECT_EQ(sources[0].Name, "y");
}

TEST(ProviderRouting, UnknownTypes) {
  Provider p;
  p.resources_map_ = {{"thing", Thing()}};
  // One unknown name serves the managed calls and the data source calls, since the two kinds are
  // looked up in separate maps and have different messages.
  auto info = Info("nope");
  std::shared_ptr<records::InstanceState> st;
  std::shared_ptr<records::InstanceDiff> d;
  std::vector<std::shared_ptr<records::InstanceState>> states;
  EXPECT_EQ(p.Apply(info, nullptr, nullptr, &st).message(), "unknown resource type: nope");
  EXPECT_EQ(p.Diff(info, nullptr, nullptr, &d).message(), "unknown resource type: nope");
  EXPECT_EQ(p.Refresh(info, nullptr, &st).message(), "unknown resource type: nope");
  EXPECT_EQ(p.ImportState(info, "1", &states).message(), "unknown resource type: nope");
  // A known type without an importer gets its own message, so a host can tell it from a type that
  // doesn't exist.
  EXPECT_EQ(p.ImportState(Info("thing"), "1", &states).message(),
            "resource thing doesn't support import");
  EXPECT_EQ(p.ReadDataDiff(info, nullptr, &d).message(), "unknown data source: nope");
  EXPECT_EQ(p.ReadDataApply(info, nullptr, &st).message(), "unknown data source: nope");
  // A null info is answered like an unknown type with an empty name, hence the message that ends
  // after the colon and space.
  EXPECT_EQ(p.Apply(nullptr, nullptr, nullptr, &st).message(), "unknown resource type: ");

  plugin::ValidateResult v = p.ValidateResource("nope", Config({}));
  EXPECT_TRUE(v.warnings.empty());
  EXPECT_EQ(Messages(v.errors),
            std::vector<std::string>{"Provider doesn't support resource: nope"});
  v = p.ValidateDataSource("nope", Config({}));
  EXPECT_EQ(Messages(v.errors),
            std::vector<std::string>{"Provider doesn't support data source: nope"});
  // The required name is given, so the unknown key is the single error expected. The path before
  // the colon is empty because the key sits at the top level.
  v = p.ValidateResource("thing", Config({{"name", "x"}, {"bad", 1}}));
  EXPECT_EQ(Messages(v.errors), std::vector<std::string>{": invalid or unknown key: bad"});
}

TEST(ProviderValidate, InternalFailureComesFirst) {
  Provider p;
  auto broken = Thing();
  // Create, update and delete stay set, so the check passes the update rules and stops at the
  // missing read.
  broken->read_func = nullptr;
  p.resources_map_ = {{"a", broken}};
  const std::string list = "1 error(s) occurred:\n\n* resource a: Read must be implemented";
  EXPECT_EQ(p.InternalValidate().message(), list);
  // Validate runs the internal check before it looks at the user's configuration. The one error
  // wraps the same list that InternalValidate answered, and nothing about the configuration is
  // added.
  plugin::ValidateResult v = p.Validate(Config({}));
  EXPECT_TRUE(v.warnings.empty());
  EXPECT_EQ(
      Messages(v.errors),
      std::vector<std::string>{"Internal validation of the provider failed! This is always a bug\n"
                               "with the provider itself, and not a user issue. Please report\n"
                               "this bug:\n\n" +
                               list});

  // Several faults at once must all be listed, so this looks for each line within the message
  // instead of comparing the whole text. Thing() has a create function, which a data source must
  // not have.
  p.resources_map_ = {{"a", Thing()}, {"n", nullptr}};
  p.data_sources_map_ = {{"d", Thing()}};
  base::Status st = p.InternalValidate();
  EXPECT_NE(st.message().find("* resource n: resource is nil"), std::string::npos);
  EXPECT_NE(st.message().find("* data source d: must not implement Create, Update or Delete"),
            std::string::npos);
  EXPECT_EQ(InternalValidate(nullptr).message(), "provider is nil");
}

TEST(ProviderConfigure, ReadsSettingsThroughTheDiffAndKeepsTheMeta) {
  Provider p;
  // The email is required and the token optional, so the later calls may leave the token out and
  // still reach configure_func_.
  p.schema_ = {{"email", S({.type = kTypeString, .required = true})},
               {"token", S({.type = kTypeString, .optional = true})}};
  std::string seen_token;
  bool token_computed = false;
  p.configure_func_ = [&](ResourceData* d) -> base::Result<Meta> {
    seen_token = d->Get("token").AsString();
    // Get returns only the value, so the computed flag has to be read through GetRaw, at the diff
    // level where an unknown value is marked.
    token_computed = d->GetRaw("token", kGetSourceDiff).computed;
    // Returning an error here lets the test check that a failed Configure leaves the earlier meta
    // in place.
    if (d->Get("email").AsString() == "bad") return base::Status::Error("bad email");
    return Meta(std::string("client for ") + d->Get("email").AsString());
  };
  std::string seen_meta;
  p.resources_map_ = {{"thing", Thing(&seen_meta)}};

  ASSERT_TRUE(p.Configure(Config({{"email", "a@b"}, {"token", "t"}})).ok());
  EXPECT_EQ(seen_token, "t");
  EXPECT_EQ(std::any_cast<std::string>(p.Meta()), "client for a@b");

  EXPECT_EQ(p.Configure(Config({{"email", "bad"}})).message(), "bad email");
  EXPECT_EQ(std::any_cast<std::string>(p.Meta()), "client for a@b");

  // A value not known yet must pass validation and arrive marked as computed, not as the marker
  // text taken for a real token.
  auto c = Config({{"email", "x"}, {"token", records::kUnknownValue}});
  ASSERT_TRUE(p.Configure(c).ok());
  EXPECT_TRUE(token_computed);

  // The meta value reaches the resource functions.
  ASSERT_TRUE(p.Configure(Config({{"email", "a@b"}})).ok());
  // The diff that Diff fills is handed unchanged to Apply with no prior state, so Apply takes the
  // create path, and create records the meta that Configure stored.
  std::shared_ptr<records::InstanceDiff> d;
  ASSERT_TRUE(p.Diff(Info("thing"), nullptr, Config({{"name", "n"}}), &d).ok());
  std::shared_ptr<records::InstanceState> st;
  ASSERT_TRUE(p.Apply(Info("thing"), nullptr, d, &st).ok());
  EXPECT_EQ(seen_meta, "client for a@b");
  ASSERT_NE(st, nullptr);
  EXPECT_EQ(st->ID, "id-n");

  // With no configure function, even a null configuration is accepted.
  Provider none;
  EXPECT_TRUE(none.Configure(nullptr).ok());
}

TEST(ProviderImport, DefaultImporterAndResults) {
  Provider p;
  auto r = Thing();
  r->importer = std::make_shared<ResourceImporter>();
  p.resources_map_ = {{"thing", r}};
  std::vector<std::shared_ptr<records::InstanceState>> states;
  // An importer without a state function passes on the data made for the ID as it is, so one state
  // comes back. Its Meta holds the schema version even at 0, as text.
  ASSERT_TRUE(p.ImportState(Info("thing"), "42", &states).ok());
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]->ID, "42");
  EXPECT_EQ(states[0]->Ephemeral.Type, "thing");
  EXPECT_EQ(states[0]->Attributes->at("id"), "42");
  EXPECT_EQ(states[0]->Meta->at(kSchemaVersionKey), base::Value("0"));

  auto split = Thing();
  auto importer = std::make_shared<ResourceImporter>();
  // The resource owns its importer, so the importer must not own the resource.
  const Resource* split_type = split.get();
  // Behaviour depends on the imported ID: "fail" answers an error, "empty" leaves the second data
  // without an ID, and anything else yields two instances.
  importer->state = [split_type](
                        std::shared_ptr<ResourceData> d,
                        const Meta&) -> base::Result<std::vector<std::shared_ptr<ResourceData>>> {
    auto other = split_type->Data(nullptr);
    if (d->Id() == "fail") return base::Status::Error("cannot import");
    // Left without an ID, other turns into a null state, since State() answers null for an empty
    // ID. That is how the nil entry error is reached.
    if (d->Id() != "empty") other->SetId("other");
    return std::vector<std::shared_ptr<ResourceData>>{d, other};
  };
  split->importer = importer;
  p.resources_map_ = {{"thing", split}};
  ASSERT_TRUE(p.ImportState(Info("thing"), "1", &states).ok());
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1]->ID, "other");
  EXPECT_EQ(p.ImportState(Info("thing"), "fail", &states).message(), "cannot import");
  EXPECT_EQ(p.ImportState(Info("thing"), "empty", &states).message(),
            "nil entry in ImportState results. This is always a bug with\n"
            "the resource that is being imported. Please report this as\n"
            "a bug to Vendrel.");
  // The vector still held two states from the first import, so being empty here shows that the
  // failed call cleared it.
  EXPECT_TRUE(states.empty());
}

TEST(ProviderDataSources, DiffAndRead) {
  Provider p;
  auto ds = std::make_shared<Resource>();
  // The filter is read from the configuration and out is computed, so the plan has something to
  // fill in even though the user never sets it.
  ds->schema = {{"filter", S({.type = kTypeString, .optional = true})},
                {"out", S({.type = kTypeString, .computed = true})}};
  ds->read_func = [](ResourceData* d, const Meta&) {
    return d->Set("out", "for " + d->Get("filter").AsString());
  };
  p.data_sources_map_ = {{"lookup", ds}};
  std::shared_ptr<records::InstanceDiff> d;
  ASSERT_TRUE(p.ReadDataDiff(Info("lookup"), Config({{"filter", "f"}}), &d).ok());
  ASSERT_NE(d, nullptr);
  std::shared_ptr<records::InstanceState> st;
  ASSERT_TRUE(p.ReadDataApply(Info("lookup"), d, &st).ok());
  ASSERT_NE(st, nullptr);
  // The read function sets no ID, yet a data source needs one for its state to exist, so it is
  // answered with "-" as a placeholder.
  EXPECT_EQ(st->ID, "-");
  EXPECT_EQ(st->Attributes->at("out"), "for f");
}

TEST(ProviderStop, SignalLifecycle) {
  {
    // Stop comes before anyone has asked for the signal, so a signal fetched afterwards must
    // already be fired.
    Provider p;
    EXPECT_TRUE(p.Stop().ok());
    EXPECT_TRUE(p.Stopped());
    EXPECT_TRUE(p.StopContext()->fired());
    EXPECT_TRUE(p.Stop().ok());  // firing again does nothing
  }
  {
    Provider p;
    int resets = 0;
    // The reset hook fails on purpose, to show that TestReset passes its error on and still
    // replaces the signal.
    p.meta_reset_ = [&resets] {
      ++resets;
      return base::Status::Error("reset failed");
    };
    std::shared_ptr<base::StopSignal> first = p.StopContext();
    EXPECT_FALSE(p.Stopped());
    // A wait registered on the signal is woken by Stop from another thread.
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
    // The flag is set under the mutex, so the waiter can't miss the wake-up between testing woken
    // and going to sleep.
    auto reg = first->OnFire([&] {
      std::lock_guard<std::mutex> hold(mu);
      woken = true;
      cv.notify_all();
    });
    std::thread stopper([&p] { EXPECT_TRUE(p.Stop().ok()); });
    {
      std::unique_lock<std::mutex> hold(mu);
      // The predicate covers a Stop that fires before this thread starts to wait, as well as
      // spurious wake-ups.
      cv.wait(hold, [&] { return woken; });
    }
    // Joining first makes sure Stop has returned before the provider is queried and reset.
    stopper.join();
    EXPECT_TRUE(p.Stopped());
    EXPECT_EQ(p.TestReset().message(), "reset failed");
    EXPECT_EQ(resets, 1);
    EXPECT_FALSE(p.Stopped());
    // TestReset installs a new signal instead of clearing the old one, so holders of the first
    // signal still see it as fired.
    EXPECT_NE(p.StopContext(), first);
    EXPECT_TRUE(first->fired());
  }
}

}  // namespace
}  // namespace schema

namespace schema {
namespace {

// Calls of one provider run at once on the RPC layer's threads, with Stop
// and Configure among them.
TEST(ProviderConcurrency, CallsConfigureAndStopAtOnce) {
  Provider p;
  p.schema_ = {{"email", S({.type = kTypeString, .optional = true})}};
  p.configure_func_ = [](ResourceData* d) -> base::Result<Meta> {
    return Meta(d->Get("email").AsString());
  };
  // No seen_meta is passed, because creates on four threads would then write one string without a
  // lock.
  p.resources_map_ = {{"thing", Thing()}};
  ASSERT_TRUE(p.Configure(Config({{"email", "first"}})).ok());

  constexpr int kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    // The loop counter t is copied because it changes while the thread runs. Everything else is
    // taken by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // Names are unique per thread and round, such as "n2-7", so data leaking between two calls
        // shows up as an ID other than "id-n2-7".
        const std::string name = "n" + std::to_string(t) + "-" + std::to_string(i);
        std::shared_ptr<records::InstanceDiff> d;
        std::shared_ptr<records::InstanceState> st;
        if (!p.Diff(Info("thing"), nullptr, Config({{"name", name}}), &d).ok() ||
            !p.Apply(Info("thing"), nullptr, d, &st).ok() || st == nullptr ||
            st->ID != "id-" + name) {
          ++failures;
        }
      }
    });
  }
  // Replaces the meta while applies are using it, so a create may see the old or the new value;
  // the ID doesn't depend on it.
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      if (!p.Configure(Config({{"email", "e" + std::to_string(i)}})).ok()) ++failures;
    }
  });
  // Stop may run before, between or after the other calls. They must succeed either way, since a
  // call that fails after it would be counted.
  threads.emplace_back([&] {
    EXPECT_TRUE(p.Stop().ok());
    EXPECT_TRUE(p.Stopped());
  });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Nothing resets the provider, so the later Configure calls must not have cleared the stopped
  // state.
  EXPECT_TRUE(p.Stopped());
}

}  // namespace
}  // namespace schema
