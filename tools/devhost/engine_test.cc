/*
 * Runs whole applies, plans, destroys and validations against an in-memory provider and judges
 * them by the calls it got, the words printed and the state left on disk. The harness helpers
 * build a new engine and state file for each run, so only the saved state, the provider and the
 * options carry over. The provider's list of calls keeps growing, so tests of a later run count
 * the earlier calls first and cut them off. Tests that interrupt, hook or validate build the
 * engine themselves, and those about elapsed time put in a fake clock before their first run.
 */
#include "engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "fake_provider_testing.h"

namespace devhost {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// mkdtemp makes a new directory and writes its name over the X's, so no two tests share a state
// file.
std::string TempDir() {
  std::string templ = ::testing::TempDir() + "devhost-engine-XXXXXX";
  EXPECT_NE(mkdtemp(templ.data()), nullptr);
  return templ;
}

// The chart depends on the space in two ways. The id exists only once the space is made, so a
// first plan shows space_id as computed; the name stands in the configuration, so "CPU of Demo" is
// known at once.
constexpr const char kSpaceAndChart[] = R"({
  "provider": {"email": "me@example.com"},
  "resource": {
    "fake_space": {"main": {"name": "Demo"}},
    "fake_chart": {"cpu": {"space_id": "${fake_space.main.id}", "name": "CPU of ${fake_space.main.name}"}}
  }
})";

// One directory with a state file, a fake service behind a fake provider,
// and the words devhost said.
struct Harness {
  // Members are initialised in the order they are declared, so dir has to stay above state_path,
  // which is built from it.
  std::string dir = TempDir();
  std::string state_path = dir + "/devhost.state.json";
  waits::Clock* clock = nullptr;
  // Held by pointer so that a test can put in a provider with a fake clock. That has to happen
  // before the first run, because a new provider knows none of the objects and calls of the old
  // one.
  std::unique_ptr<FakeProvider> provider = std::make_unique<FakeProvider>();
  std::string out;
  std::string err;
  // The callbacks hold `this`, so a Harness must not be copied or moved once it is built.
  Ui ui{[this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }, false};
  EngineOptions options;

  // There is no terminal to ask on, and an apply without approval is refused, so approval is given
  // up front. The test about questions turns it off again.
  Harness() {
    options.auto_approve = true;
    options.state_path = state_path;
  }

  Configuration Config(std::string_view text) {
    auto c = ParseConfiguration(text, "c.json");
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? std::move(*c) : Configuration{};
  }
  // The engine is built from options at each call, so a test can change h.options between two runs
  // and the next one follows the new values.
  base::Status Apply(std::string_view text) {
    out.clear();
    err.clear();
    Configuration c = Config(text);
    StateFile f(state_path);
    Engine e(*provider, ui, options);
    return e.Apply(c, f);
  }
  base::Result<bool> Plan(std::string_view text) {
    out.clear();
    err.clear();
    Configuration c = Config(text);
    StateFile f(state_path);
    Engine e(*provider, ui, options);
    return e.Plan(c, f);
  }
  // With no resources in this configuration, the state file alone says what there is to destroy.
  base::Status Destroy() {
    out.clear();
    err.clear();
    StateFile f(state_path);
    Configuration c = Config(R"({"provider": {"email": "me@example.com"}})");
    Engine e(*provider, ui, options);
    return e.Destroy(&c, f);
  }
  // Takes the state from disk, so it shows what was really saved. If the read fails, the test
  // fails and goes on with an empty State.
  State ReadState() {
    StateFile f(state_path);
    auto s = f.Read();
    EXPECT_TRUE(s.ok()) << s.status().message();
    return s.ok() ? *s : State{};
  }
  // The provider calls that change things, in order.
  std::vector<std::string> Changes() {
    // This local hides the member out, so the printed text is not touched. The list spans the
    // provider's whole life: after an apply with two changes, those of the next apply start at
    // index 2.
    std::vector<std::string> out;
    for (const std::string& c : provider->Calls()) {
      // rfind with position 0 can match only at the start, so this tests for a prefix. The space
      // after the word keeps out calls whose name merely begins with it.
      if (c.rfind("Apply ", 0) == 0 || c.rfind("Destroy ", 0) == 0) out.push_back(c);
    }
    return out;
  }
};

std::string Attr(const State& s, const std::string& address, const std::string& key) {
  const StateResource* r = s.Find(address);
  if (r == nullptr || !r->instance.Attributes) return "<none>";
  auto it = r->instance.Attributes->find(key);
  return it == r->instance.Attributes->end() ? "<none>" : it->second;
}

TEST(Engine, CreateInDependencyOrderWithReferencesResolvedAtApply) {
  Harness h;
  ASSERT_TRUE(h.Apply(kSpaceAndChart).ok()) << h.err;
  // Nothing but the reference in space_id puts the space first; an exact list also shows that
  // neither resource was applied twice.
  EXPECT_THAT(h.Changes(), ElementsAre("Apply fake_space.main", "Apply fake_chart.cpu"));
  // The plan saw the space's id as not yet known; the apply knew it.
  const auto plans = h.provider->diff_configs("fake_chart.cpu");
  // The chart is planned twice: once for the plan that is shown, and again during the apply, when
  // the space has its ID. Index 0 is the first of these and index 1 the second.
  ASSERT_EQ(plans.size(), 2u);
  EXPECT_EQ(plans[0].Config->at("space_id"), base::Value(records::kUnknownValue));
  EXPECT_THAT(plans[0].ComputedKeys, ElementsAre("space_id"));
  EXPECT_EQ(plans[0].Config->at("name"), base::Value("CPU of Demo"));
  EXPECT_EQ(plans[1].Config->at("space_id"), base::Value("1"));
  EXPECT_TRUE(plans[1].ComputedKeys.empty());
  // Raw keeps the reference as it was written, while Config holds the value put in its place.
  EXPECT_EQ(plans[1].Raw->at("space_id"), base::Value("${fake_space.main.id}"));

  const State s = h.ReadState();
  EXPECT_EQ(Attr(s, "fake_chart.cpu", "space_id"), "1");
  EXPECT_THAT(s.Find("fake_chart.cpu")->depends_on, ElementsAre("fake_space.main"));
  // Meta comes back exactly: the timeouts stay int64 nanoseconds.
  const base::Value& timeouts =
      s.Find("fake_space.main")->instance.Meta->at("e2bfb730-ecaa-11e6-8f88-34363bc7c4c0");
  // This value has been written to the state file and read back, so the check fails if either step
  // turns the integer into another kind of number.
  EXPECT_EQ(timeouts.AsMap().at("create").num_tag(), base::NumTag::kInt64);

  EXPECT_THAT(h.out, HasSubstr("  + fake_chart.cpu\n      id:       <computed>\n"
                               "      name:     \"CPU of Demo\"\n      space_id: <computed>\n"));
  EXPECT_THAT(h.out, HasSubstr("Plan: 2 to add, 0 to change, 0 to destroy."));
  EXPECT_THAT(h.out, HasSubstr("fake_space.main: Creating...\n"
                               "fake_space.main: Creation complete after "));
  // The match runs over a line end: the chart's first line comes straight after the one that
  // reports the space as complete. The seconds before the "s" are left out, since they depend on
  // the real clock.
  EXPECT_THAT(h.out, HasSubstr("s (ID: 1)\nfake_chart.cpu: Creating...\n"));
  EXPECT_THAT(h.out, HasSubstr("Apply complete! Resources: 2 added, 0 changed, 0 destroyed."));
  EXPECT_THAT(h.provider->Calls(),
              testing::IsSupersetOf({"Validate", "ValidateResource fake_space",
                                     "ValidateResource fake_chart", "Configure"}));
}

TEST(Engine, NoOpReplanUpdateReplaceAndRemoval) {
  Harness h;
  ASSERT_TRUE(h.Apply(kSpaceAndChart).ok()) << h.err;

  // A second run reads the state back: nothing to do.
  auto plan = h.Plan(kSpaceAndChart);
  ASSERT_TRUE(plan.ok()) << plan.status().message();
  EXPECT_FALSE(*plan);
  EXPECT_THAT(h.out, HasSubstr("fake_space.main: Refreshing state... (ID: 1)"));
  EXPECT_THAT(h.out, HasSubstr("No changes."));

  // Renaming the space updates it in place and the chart's name with it.
  const std::string renamed = R"({"provider": {"email": "me@example.com"}, "resource": {
    "fake_space": {"main": {"name": "Ops"}},
    "fake_chart": {"cpu": {"space_id": "${fake_space.main.id}", "name": "CPU of ${fake_space.main.name}"}}}})";
  h.provider->Calls();
  ASSERT_TRUE(h.Apply(renamed).ok()) << h.err;
  EXPECT_THAT(h.out, HasSubstr("  ~ fake_space.main\n      name: \"Demo\" => \"Ops\"\n"));
  // The chart's new name is in the plan although the space has not been updated yet, because the
  // name comes from the configuration and not from the service.
  EXPECT_THAT(h.out,
              HasSubstr("  ~ fake_chart.cpu\n      name: \"CPU of Demo\" => \"CPU of Ops\"\n"));
  EXPECT_THAT(h.out, HasSubstr("fake_space.main: Modifying... (ID: 1)"));
  EXPECT_THAT(h.out, HasSubstr("Apply complete! Resources: 0 added, 2 changed, 0 destroyed."));

  // Moving the chart to another space replaces it; the old space goes away
  // after its chart.
  const std::string moved = R"({"provider": {"email": "me@example.com"}, "resource": {
    "fake_space": {"other": {"name": "Other"}},
    "fake_chart": {"cpu": {"space_id": "${fake_space.other.id}", "name": "CPU"}}}})";
  const size_t before = h.Changes().size();
  ASSERT_TRUE(h.Apply(moved).ok()) << h.err;
  EXPECT_THAT(h.out, HasSubstr("-/+ fake_chart.cpu\n"));
  EXPECT_THAT(h.out, HasSubstr("      space_id: \"1\" => <computed> (forces new resource)\n"));
  EXPECT_THAT(h.out, HasSubstr("  - fake_space.main\n"));
  // A replacement counts on both sides. To add are the new space and the new chart; to destroy are
  // the old space and the old chart.
  EXPECT_THAT(h.out, HasSubstr("Plan: 2 to add, 0 to change, 2 to destroy."));
  std::vector<std::string> changes = h.Changes();
  changes.erase(changes.begin(), changes.begin() + before);
  // Gives changes.size() for a call that is not in the list, so a missing call fails as the left
  // side of the checks below.
  auto pos = [&](const std::string& c) {
    return std::find(changes.begin(), changes.end(), c) - changes.begin();
  };
  ASSERT_EQ(changes.size(), 4u) << testing::PrintToString(changes);
  // The old chart has to go before the space it belongs to and before its own successor is made,
  // and the successor has to wait for the ID of the new space.
  EXPECT_LT(pos("Destroy fake_chart.cpu"), pos("Destroy fake_space.main"));
  EXPECT_LT(pos("Destroy fake_chart.cpu"), pos("Apply fake_chart.cpu"));
  EXPECT_LT(pos("Apply fake_space.other"), pos("Apply fake_chart.cpu"));
  EXPECT_THAT(h.out, HasSubstr("Apply complete! Resources: 2 added, 0 changed, 2 destroyed."));
  const State s = h.ReadState();
  EXPECT_EQ(s.Find("fake_space.main"), nullptr);
  // Compared with the saved id of the new space and not with a fixed number, so the check does not
  // rest on how the service numbers its objects.
  EXPECT_EQ(Attr(s, "fake_chart.cpu", "space_id"), Attr(s, "fake_space.other", "id"));
  EXPECT_EQ(h.provider->Objects().size(), 2u);

  // Destroy removes everything, dependents first.
  const size_t before_destroy = h.Changes().size();
  ASSERT_TRUE(h.Destroy().ok()) << h.err;
  changes = h.Changes();
  changes.erase(changes.begin(), changes.begin() + before_destroy);
  // The chart refers to the space, so destroying turns the order of creation round.
  EXPECT_THAT(changes, ElementsAre("Destroy fake_chart.cpu", "Destroy fake_space.other"));
  EXPECT_THAT(h.out, HasSubstr("Destroy complete! Resources: 2 destroyed."));
  EXPECT_TRUE(h.ReadState().resources.empty());
  EXPECT_TRUE(h.provider->Objects().empty());
}

TEST(Engine, FailedCreateKeepsEverythingElseAndAReRunFinishes) {
  Harness h;
  const std::string config = R"({"provider": {"email": "me@example.com"}, "resource": {
    "fake_space": {"main": {"name": "Demo"}, "second": {"name": "Two"}},
    "fake_chart": {"cpu": {"space_id": "${fake_space.main.id}", "name": "CPU"}},
    "fake_service": {"pager": {"type": "mail", "title": "Pager"}}}})";
  // The space is made but its create reports an error (as a create whose
  // wait failed after the object had its ID); the service fails outright.
  h.provider->FailApply("fake_space.main", "Error creating space: 503 busy", true);
  // Each failure is used up by one call, so the second apply needs no reset. The last argument
  // says whether the object is left behind in spite of the error: true for the space, false here.
  h.provider->FailApply("fake_service.pager", "Error creating service: 500", false);
  base::Status st = h.Apply(config);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("* fake_space.main: Error creating space: 503 busy"));
  EXPECT_THAT(st.message(), HasSubstr("* fake_service.pager: Error creating service: 500"));
  State s = h.ReadState();
  ASSERT_NE(s.Find("fake_space.main"), nullptr);
  // The space exists in the service, so it must be in the state or nothing would know of it; the
  // taint marks it for replacement on the next run. The service was not made and so has no entry.
  EXPECT_TRUE(s.Find("fake_space.main")->instance.Tainted);
  EXPECT_NE(s.Find("fake_space.second"), nullptr);
  EXPECT_EQ(s.Find("fake_service.pager"), nullptr);
  EXPECT_EQ(s.Find("fake_chart.cpu"), nullptr);  // skipped: its space failed
  EXPECT_THAT(h.Changes(), Not(testing::Contains("Apply fake_chart.cpu")));

  // The next run replaces the tainted space and makes what is missing.
  ASSERT_TRUE(h.Apply(config).ok()) << h.err;
  // (IDs depend on which of the parallel creates ran first.)
  EXPECT_THAT(h.out, HasSubstr("-/+ fake_space.main (tainted)\n      id:   \""));
  // A replacement lists the name even though both sides are equal, because the new object is made
  // from nothing.
  EXPECT_THAT(h.out, HasSubstr("\" => <computed>\n      name: \"Demo\" => \"Demo\"\n"));
  // To add are the replacement of main, the chart that was skipped and the service that failed; to
  // destroy is the tainted main. The second space is complete and does not count.
  EXPECT_THAT(h.out, HasSubstr("Plan: 3 to add, 0 to change, 1 to destroy."));
  s = h.ReadState();
  EXPECT_FALSE(s.Find("fake_space.main")->instance.Tainted);
  EXPECT_NE(s.Find("fake_chart.cpu"), nullptr);
  EXPECT_NE(s.Find("fake_service.pager"), nullptr);
  // Two spaces, one chart and one service: a fifth object would mean that the tainted space was
  // left behind.
  EXPECT_EQ(h.provider->Objects().size(), 4u);
  auto plan = h.Plan(config);
  ASSERT_TRUE(plan.ok());
  EXPECT_FALSE(*plan);
}

// Passes every call to a FakeProvider; runs `before_apply` before the first
// Apply.
class HookedProvider final : public ProviderApi {
 public:
  // Keeps only a reference, so the FakeProvider must outlive this object. Calls are recorded
  // there, which lets the harness go on looking at them.
  HookedProvider(FakeProvider& p, std::function<void()> before_apply)
      : p_(p), before_apply_(std::move(before_apply)) {}
  base::Result<std::vector<ResourceTypeInfo>> Resources() override { return p_.Resources(); }
  base::Result<ValidationResult> Validate(const records::ResourceConfig& c) override {
    return p_.Validate(c);
  }
  base::Result<ValidationResult> ValidateResource(const std::string& type,
                                                  const records::ResourceConfig& c) override {
    return p_.ValidateResource(type, c);
  }
  base::Result<records::ResourceConfig> Input(UserInput& ui,
                                              const records::ResourceConfig& c) override {
    return p_.Input(ui, c);
  }
  base::Status Configure(const records::ResourceConfig& c) override { return p_.Configure(c); }
  base::Result<std::unique_ptr<records::InstanceDiff>> Diff(
      const records::InstanceInfo& info, const records::InstanceState* state,
      const records::ResourceConfig& c) override {
    return p_.Diff(info, state, c);
  }
  StateResult Apply(const records::InstanceInfo& info, const records::InstanceState* state,
                    const records::InstanceDiff& diff) override {
    // Applies can run in parallel. call_once lets one thread run the hook and holds the others
    // until it is done, so no Apply gets through before it has finished.
    std::call_once(once_, before_apply_);
    return p_.Apply(info, state, diff);
  }
  StateResult Refresh(const records::InstanceInfo& info,
                      const records::InstanceState& state) override {
    return p_.Refresh(info, state);
  }
  base::Status Stop() override { return p_.Stop(); }

 private:
  FakeProvider& p_;
  std::function<void()> before_apply_;
  std::once_flag once_;
};

TEST(Engine, AStateThatCannotBeSavedFailsTheResourceAndHoldsItsDependents) {
  Harness h;
  // The state's directory goes away once the apply has begun: the space is
  // made, but its state cannot be written.
  HookedProvider provider(*h.provider, [&] { std::filesystem::remove_all(h.dir); });
  Configuration c = h.Config(kSpaceAndChart);
  StateFile f(h.state_path);
  // Built by hand because h.Apply would hand the engine the plain provider. The hook runs inside
  // the provider's Apply, so planning is over by then and the save of the new space is the first
  // to miss the directory.
  Engine e(provider, h.ui, h.options);
  base::Status st = e.Apply(c, f);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("* fake_space.main: cannot save the state: cannot create"));
  // Not reported as made, and nothing that needs it was started.
  EXPECT_THAT(h.out, Not(HasSubstr("fake_space.main: Creation complete")));
  // The chart could have been given the ID of the new space, but a resource whose state is not
  // saved counts as failed, and so its dependents are held back.
  EXPECT_THAT(h.Changes(), ElementsAre("Apply fake_space.main"));
}

TEST(Engine, AFailedUpdateKeepsTheStateThePluginReturned) {
  Harness h;
  const std::string v1 =
      R"({"provider": {"email": "e"}, "resource": {"fake_space": {"main": {"name": "A"}}}})";
  const std::string v2 =
      R"({"provider": {"email": "e"}, "resource": {"fake_space": {"main": {"name": "B"}}}})";
  ASSERT_TRUE(h.Apply(v1).ok());
  h.provider->FailApply("fake_space.main", "Error updating space: 500", false);
  base::Status st = h.Apply(v2);
  EXPECT_THAT(st.message(), HasSubstr("fake_space.main: Error updating space: 500"));
  const State s = h.ReadState();
  // The update did not happen, so the state must still say A; with B in it, a later plan could
  // take the change as made.
  EXPECT_EQ(Attr(s, "fake_space.main", "name"), "A");
  // Unlike a failed create, a failed update leaves a complete object behind, so there is no reason
  // to replace it.
  EXPECT_FALSE(s.Find("fake_space.main")->instance.Tainted);
}

TEST(Engine, ObjectsGoneFromTheServiceArePlannedAgain) {
  Harness h;
  ASSERT_TRUE(h.Apply(kSpaceAndChart).ok());
  // The chart is made second and so has ID 2. It vanishes from the service while the state still
  // lists it, and only the refresh at the start of the plan can notice.
  h.provider->Forget("2");  // the chart
  auto plan = h.Plan(kSpaceAndChart);
  ASSERT_TRUE(plan.ok());
  EXPECT_TRUE(*plan);
  EXPECT_THAT(h.out, HasSubstr("  + fake_chart.cpu\n"));
  // Planning writes nothing.
  EXPECT_NE(h.ReadState().Find("fake_chart.cpu"), nullptr);
}

TEST(Engine, APlanThatChangesOnceValuesAreKnownStopsWithItsReason) {
  Harness h;
  // The first diff of the chart, with space_id unknown, is the usual one; the second, with the
  // real ID, gains the attribute "surprise" and no longer matches what the plan showed.
  h.provider->ExtraKeyOnceKnown("fake_chart.cpu");
  base::Status st = h.Apply(kSpaceAndChart);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(),
              HasSubstr("fake_chart.cpu: the plan for this resource changed while applying "
                        "(extra attributes: surprise)"));
  // The chart stops before its own Apply. The space was made earlier in the same run, and it
  // stays, both in the service and in the state.
  EXPECT_THAT(h.Changes(), ElementsAre("Apply fake_space.main"));
  EXPECT_NE(h.ReadState().Find("fake_space.main"), nullptr);
}

TEST(Engine, ValidationShowsWarningsAndListsErrors) {
  Harness h;
  Configuration c = h.Config(R"({"provider": {"old_setting": "x"}, "resource": {
    "fake_space": {"a": {"nme": "typo"}}, "nope_thing": {"b": {}}}})");
  Engine e(*h.provider, h.ui, h.options);
  base::Status st = e.Validate(c);
  ASSERT_FALSE(st.ok());
  // The provider's errors come first, then those of the resources by address. The one typo gives
  // two of the four: nme is not a known key, and name is therefore not set.
  EXPECT_EQ(st.message(),
            "4 error(s) occurred:\n\n"
            "* provider: email: required field is not set\n"
            "* fake_space.a: invalid or unknown key: nme\n"
            "* fake_space.a: name: required field is not set\n"
            "* nope_thing.b: Provider doesn't support resource: nope_thing");
  // The deprecated setting is a warning: it goes to err at once and is not counted among the
  // errors.
  EXPECT_EQ(h.err, "Warning: provider: old_setting is deprecated\n");
  EXPECT_THAT(h.provider->Calls(), Not(testing::Contains("Configure")));
}

TEST(Engine, ChecksRunInParallelButReportInAddressOrder) {
  // More resources than parallel calls, every one of them wrong: the error
  // lists must still come in address order, whatever order the calls end in.
  Harness h;
  // Twelve resources on four places means that calls have to wait for a free place, which gives
  // them the chance to end out of order.
  h.options.parallelism = 4;
  std::string spaces;
  std::string charts;
  std::string validation_errors;
  std::string plan_errors;
  constexpr int kResources = 12;
  for (int i = 0; i < kResources; ++i) {
    // The zero in front makes text order equal to number order: r02 sorts before r10, while r2
    // would sort after it.
    const std::string n = (i < 10 ? "r0" : "r") + std::to_string(i);
    spaces += std::string(i ? ", " : "") + "\"" + n + "\": {\"name\": \"S\", \"nme\": \"x\"}";
    // Each chart asks for an attribute of its own, none0 to none11, so every message is different
    // and a swapped pair would show.
    charts += std::string(i ? ", " : "") + "\"" + n + "\": {\"space_id\": \"${fake_space.ok.none" +
              std::to_string(i) + "}\", \"name\": \"C\"}";
    validation_errors += "* fake_space." + n + ": invalid or unknown key: nme\n";
    plan_errors += "* fake_chart." + n + ": space_id: reference ${fake_space.ok.none" + std::to_string(i) +
                   "}: fake_space.ok has no attribute \"none" + std::to_string(i) + "\"\n";
  }
  Configuration bad =
      h.Config(R"({"provider": {"email": "e"}, "resource": {"fake_space": {)" + spaces + "}}}");
  Engine e(*h.provider, h.ui, h.options);
  base::Status st = e.Validate(bad);
  ASSERT_FALSE(st.ok());
  // The expected lists end each line with a newline and the message has none after its last entry,
  // so one is added before comparing.
  EXPECT_EQ(st.message() + "\n",
            std::to_string(kResources) + " error(s) occurred:\n\n" + validation_errors);

  ASSERT_TRUE(h.Apply(R"({"provider": {"email": "e"}, "resource": {
    "fake_space": {"ok": {"name": "Demo"}}}})")
                  .ok());
  auto plan = h.Plan(R"({"provider": {"email": "e"}, "resource": {
    "fake_space": {"ok": {"name": "Demo"}}, "fake_chart": {)" +
                     charts + "}}}");
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.status().message() + "\n",
            std::to_string(kResources) + " error(s) occurred:\n\n" + plan_errors);
}

TEST(Engine, AsksForMissingSettingsAndApprovalOnATerminalOnly) {
  Harness h;
  std::vector<std::string> questions;
  // Handed out from the front, one to a question: the email, the token, then the approval. There
  // must be at least as many answers as questions, since front() on an empty vector is undefined.
  std::vector<std::string> answers = {"typed@example.com", "secret-token", "no"};
  h.options.auto_approve = false;
  std::vector<bool> hidden;
  // Captures the test's own lists by reference and stays in the options for later runs until it is
  // replaced.
  h.options.ask = [&](std::string_view q, bool hide) -> base::Result<std::string> {
    questions.emplace_back(q);
    hidden.push_back(hide);
    std::string a = answers.front();
    answers.erase(answers.begin());
    return a;
  };
  const std::string config = R"({"resource": {"fake_space": {"main": {"name": "Demo"}}}})";
  base::Status st = h.Apply(config);
  EXPECT_EQ(st.message(), "Apply cancelled.");
  ASSERT_EQ(questions.size(), 3u);
  EXPECT_EQ(questions[0],
            "provider.fake.email\n  The email address for the account.\n\n  Enter a value: ");
  EXPECT_THAT(questions[2], HasSubstr("Do you want to perform these actions?"));
  // The token is not shown as it is typed.
  EXPECT_THAT(hidden, ElementsAre(false, true, false));
  // The typed email reached Configure, so the provider was set up and the plan made before the
  // approval was refused; the "no" stops only the changes.
  EXPECT_EQ(h.provider->configured().Config->at("email"), base::Value("typed@example.com"));
  EXPECT_TRUE(h.Changes().empty());

  // Not on a terminal: no questions, and no apply without --auto-approve.
  h.options.ask = nullptr;
  // auto_approve is still off from above. The email is in the configuration this time, so approval
  // is the only thing left to ask for.
  st = h.Apply(
      R"({"provider": {"email": "e"}, "resource": {"fake_space": {"main": {"name": "Demo"}}}})");
  EXPECT_EQ(st.message(),
            "devhost asks for approval on a terminal only; pass --auto-approve to go ahead");
  EXPECT_TRUE(h.Changes().empty());
}

TEST(Engine, InterruptStopsThePluginWaitsAndSaves) {
  Harness h;
  const std::string config = R"({"provider": {"email": "e"}, "resource": {
    "fake_space": {"slow": {"name": "S", "block": "true"}},
    "fake_chart": {"after": {"space_id": "${fake_space.slow.id}", "name": "C"}}}})";
  Configuration c = h.Config(config);
  StateFile f(h.state_path);
  // The other thread needs this engine, so it cannot be the one inside h.Apply. It is declared
  // before the thread and so is still there until the thread has been joined.
  Engine e(*h.provider, h.ui, h.options);
  std::thread interrupter([&] {
    // Ctrl-C once the blocking create has started.
    for (;;) {
      const std::vector<std::string> calls = h.provider->Calls();
      // The interrupt has to wait for this call: if it came sooner, the run could stop before the
      // space is started and there would be no half-made object to check.
      if (std::find(calls.begin(), calls.end(), "Apply fake_space.slow") != calls.end()) break;
      std::this_thread::yield();
    }
    e.Interrupt();
  });
  // Blocks this thread: the create waits until the provider is stopped, and only the interrupt
  // from the other thread brings that about.
  base::Status st = e.Apply(c, f);
  interrupter.join();
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), HasSubstr("fake_space.slow: interrupted while waiting for the object"));
  EXPECT_THAT(st.message(), HasSubstr("interrupted: the run stopped before it finished; " +
                                      h.state_path + " holds every change that was made"));
  EXPECT_TRUE(h.provider->stopped());
  EXPECT_THAT(h.err, HasSubstr("Interrupt received"));
  // The object made before the interrupt is in the state; nothing else ran.
  const State s = h.ReadState();
  ASSERT_NE(s.Find("fake_space.slow"), nullptr);
  // The create had made its object when it was cut short, so it is treated like any failed create:
  // saved, and tainted so that the next run replaces it.
  EXPECT_TRUE(s.Find("fake_space.slow")->instance.Tainted);
  EXPECT_EQ(s.Find("fake_chart.after"), nullptr);
  EXPECT_THAT(h.Changes(), ElementsAre("Apply fake_space.slow"));
}

TEST(Engine, InterruptAfterTheLastCallStartedListsNoFailures) {
  waits::FakeClock clock;
  Harness h;
  // The provider and the engine must share one clock: the provider spends the five seconds of the
  // create on it, and the engine measures the elapsed time by it.
  h.provider = std::make_unique<FakeProvider>(&clock);
  h.options.clock = &clock;
  Configuration c = h.Config(R"({"provider": {"email": "e"}, "resource": {
    "fake_space": {"a": {"name": "A", "slow": "5"}}}})");
  StateFile f(h.state_path);
  Engine e(*h.provider, h.ui, h.options);
  // Time stands still while this thread runs: the interrupt comes during
  // the create, which then ends well.
  std::thread interrupter = clock.StartThread([&] {
    for (;;) {
      const std::vector<std::string> calls = h.provider->Calls();
      if (std::find(calls.begin(), calls.end(), "Apply fake_space.a") != calls.end()) break;
      // Yields and does not wait on the clock, so the five seconds of the create cannot run out
      // before Interrupt is called.
      std::this_thread::yield();
    }
    e.Interrupt();
  });
  base::Status st = e.Apply(c, f);
  interrupter.join();
  // The run counts as interrupted although its only resource was finished. The summary stays empty
  // because there is no failed or skipped resource to list.
  EXPECT_THAT(st.message(), HasSubstr("interrupted: the run stopped before it finished"));
  EXPECT_THAT(h.out, HasSubstr("fake_space.a: Creation complete after 5s (ID: 1)"));
  EXPECT_EQ(e.failure_summary(), "");
  ASSERT_NE(h.ReadState().Find("fake_space.a"), nullptr);
}

TEST(Engine, StillCreatingWhileALongCallRuns) {
  waits::FakeClock clock;
  clock.SetStallHandler([] {});
  Harness h;
  h.provider = std::make_unique<FakeProvider>(&clock);
  h.options.clock = &clock;
  ASSERT_TRUE(h.Apply(R"({"provider": {"email": "e"}, "resource": {
    "fake_space": {"main": {"name": "S", "slow": "25"}}}})")
                  .ok())
      << h.err;
  // With a note every 10 seconds, a create of 25 seconds gives two, at 10 and 20; the third would
  // be due at 30. The times are exact because they come from the fake clock.
  EXPECT_THAT(h.out, HasSubstr("fake_space.main: Creating...\n"
                               "fake_space.main: Still creating... (10s elapsed)\n"
                               "fake_space.main: Still creating... (20s elapsed)\n"
                               "fake_space.main: Creation complete after 25s (ID: 1)\n"));
}

TEST(Engine, ConfigurationsThatCannotBePlanned) {
  Harness h;
  // Puts both resources into the state, so the bad reference is met by a plan over existing
  // objects; the later test of missing attributes starts each case with nothing.
  ASSERT_TRUE(h.Apply(kSpaceAndChart).ok());
  // A reference to an attribute the resource does not have.
  auto plan = h.Plan(R"({"provider": {"email": "e"}, "resource": {
    "fake_space": {"main": {"name": "Demo"}},
    "fake_chart": {"cpu": {"space_id": "${fake_space.main.nothing}", "name": "CPU"}}}})");
  ASSERT_FALSE(plan.ok());
  EXPECT_THAT(plan.status().message(),
              HasSubstr("* fake_chart.cpu: space_id: reference ${fake_space.main.nothing}: "
                        "fake_space.main has no attribute \"nothing\""));
}


TEST(Engine, RemovalsOfATypeEndBeforeItsCreatesAndUpdatesStart) {
  // One place for calls: without the wait the create, listed first, would
  // run before the destroy of the address it replaces.
  Harness h;
  h.options.parallelism = 1;
  ASSERT_TRUE(h.Apply(R"({"provider": {"email": "e"}, "resource": {
    "fake_space": {"old": {"name": "Same"}, "keep": {"name": "K"}},
    "fake_service": {"gone": {"type": "mail"}}}})")
                  .ok())
      << h.err;
  const size_t before = h.Changes().size();
  // old and new carry the same name. A service that allows a name only once would refuse the
  // create if the old space were still there.
  ASSERT_TRUE(h.Apply(R"({"provider": {"email": "e"}, "resource": {
    "fake_space": {"new": {"name": "Same"}, "keep": {"name": "K2"}},
    "fake_service": {"gone2": {"type": "mail"}}}})")
                  .ok())
      << h.err;
  std::vector<std::string> changes = h.Changes();
  changes.erase(changes.begin(), changes.begin() + before);
  // One place for calls makes the whole order fixed: the removals by address, then the creates and
  // updates by address, with keep before new.
  EXPECT_THAT(changes, ElementsAre("Destroy fake_service.gone", "Destroy fake_space.old",
                                   "Apply fake_service.gone2", "Apply fake_space.keep",
                                   "Apply fake_space.new"));

  // A removal that fails holds back the creates and updates of its type
  // only; they run on the next apply.
  h.provider->FailApply("fake_space.new", "Error deleting space: 500", false);
  // The failure set above hits a destroy: the next configuration no longer lists fake_space.new,
  // so the one change left for that address is its removal.
  const size_t before_failure = h.Changes().size();
  base::Status st = h.Apply(R"({"provider": {"email": "e"}, "resource": {
    "fake_space": {"newer": {"name": "Same"}, "keep": {"name": "K3"}},
    "fake_service": {"gone2": {"type": "mail", "title": "T"}}}})");
  EXPECT_THAT(st.message(), HasSubstr("fake_space.new: Error deleting space: 500"));
  changes = h.Changes();
  changes.erase(changes.begin(), changes.begin() + before_failure);
  // Neither newer nor keep is applied, since both are of the type whose removal failed; the update
  // of the service goes ahead.
  EXPECT_THAT(changes,
              testing::UnorderedElementsAre("Destroy fake_space.new", "Apply fake_service.gone2"));
  const State s = h.ReadState();
  EXPECT_NE(s.Find("fake_space.new"), nullptr);
  EXPECT_EQ(s.Find("fake_space.newer"), nullptr);
  // The update to K3 was held back, so the value from the apply before it is still there.
  EXPECT_EQ(Attr(s, "fake_space.keep", "name"), "K2");
}

TEST(Engine, ReferencesToAttributesATypeLacksAreRefusedBeforeAnyChange) {
  struct Case {
    std::string reference;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"${fake_space.main.id}", ""},
      {"${fake_space.main.name}", ""},
      {"${fake_space.main.block}", ""},  // an argument the space leaves out: empty
      {"${fake_space.main.nope}",
       "fake_chart.cpu: label: reference ${fake_space.main.nope}: fake_space.main has no "
       "attribute \"nope\""},
      {"x ${fake_space.main.nope.0} y",
       "fake_chart.cpu: label: reference ${fake_space.main.nope.0}: fake_space.main has no "
       "attribute \"nope.0\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    // Each case gets its own directory and provider, so the accepted ones, which make objects,
    // cannot upset the checks for an empty service after them.
    Harness h;
    // space_id holds a good reference next to the one under test, so an error can come only from
    // label.
    const std::string config = R"({"provider": {"email": "e"}, "resource": {
      "fake_space": {"main": {"name": "Demo"}},
      "fake_chart": {"cpu": {"space_id": "${fake_space.main.id}", "name": "C", "label": ")" +
                               c.reference + R"("}}}})";
    Engine e(*h.provider, h.ui, h.options);
    base::Status validated = e.Validate(h.Config(config));
    auto plan = h.Plan(config);
    base::Status applied = h.Apply(config);
    if (c.error.empty()) {
      EXPECT_TRUE(validated.ok()) << validated.message();
      EXPECT_TRUE(plan.ok()) << plan.status().message();
      EXPECT_TRUE(applied.ok()) << applied.message();
      // What an accepted reference gives must be stable. For block, the empty value that was
      // applied must not show up as a difference on the next plan.
      auto again = h.Plan(config);
      ASSERT_TRUE(again.ok()) << again.status().message();
      EXPECT_FALSE(*again) << h.out;
      continue;
    }
    // Validate, plan and apply must give the same whole text, so the reference is refused in the
    // same way whichever command meets it first.
    const std::string listed = "1 error(s) occurred:\n\n* " + c.error;
    EXPECT_EQ(validated.message(), listed);
    EXPECT_EQ(plan.status().message(), listed);
    EXPECT_EQ(applied.message(), listed);
    // The space itself is in order and could have been made, but one bad reference elsewhere stops
    // the run before its first change.
    EXPECT_TRUE(h.Changes().empty());
    EXPECT_TRUE(h.provider->Objects().empty());
  }
}

TEST(Engine, AReferencedTypeThePluginCannotPlanIsLeftToItsOwnChecks) {
  Harness h;
  Configuration c = h.Config(R"({"provider": {"email": "e"}, "resource": {
    "nope_thing": {"b": {"name": "x"}},
    "fake_space": {"main": {"name": "${nope_thing.b.whatever}"}}}})");
  Engine e(*h.provider, h.ui, h.options);
  // The whole message is compared, so the reference to "whatever" must add no second error: with
  // the type unknown, nothing can say which attributes it has.
  EXPECT_EQ(e.Validate(c).message(),
            "1 error(s) occurred:\n\n* nope_thing.b: Provider doesn't support resource: "
            "nope_thing");
}

}  // namespace
}  // namespace devhost
