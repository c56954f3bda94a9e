// What already exists: import into the state, data sources read before
// planning, and what a failed or empty run says at its end.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "engine.h"
#include "fake_provider_testing.h"
#include "render.h"
#include "state_commands.h"

namespace devhost {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// One state file and one fake service that lasts across runs; each run has
// its own engine, as each devhost command does.
struct Runs {
  // Fixed by the constructor and used by each run, read and state command after it, so what one
  // run leaves on disk is what the next one starts from.
  std::string state_path;
  FakeProvider provider;
  std::string out;
  std::string err;
  std::string summary;  // the failure summary of the last run
  // Both callbacks hold `this`, so a Runs has to stay where it was built: the ui of a copy would
  // still write into the strings of the first one.
  Ui ui{[this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }, false};

  // mkdtemp puts the final name in place of the X's, so it needs a writable buffer, and state_path
  // can be built only after it. Just the directory is made here; a test starts with no state file
  // in it.
  Runs() {
    std::string dir = ::testing::TempDir() + "devhost-data-XXXXXX";
    EXPECT_NE(mkdtemp(dir.data()), nullptr);
    state_path = dir + "/state.json";
  }

  // The printed text is cleared first, so out and err hold the words of the last run, while the
  // provider keeps its objects and its list of calls. The engine and the state file end with this
  // call, which is why the failure summary is copied out before the return.
  template <class F>
  auto Run(F&& f) {
    out.clear();
    err.clear();
    EngineOptions options;
    options.auto_approve = true;
    options.state_path = state_path;
    StateFile file(state_path);
    Engine e(provider, ui, options);
    auto r = f(e, file);
    summary = e.failure_summary();
    return r;
  }
  // A text that does not parse is recorded as a test failure and gives an empty Configuration.
  // EXPECT is used because ASSERT can only stand in a function that returns void.
  static Configuration Config(std::string_view text) {
    auto c = ParseConfiguration(text, "c.json");
    EXPECT_TRUE(c.ok()) << c.status().message();
    return c.ok() ? std::move(*c) : Configuration{};
  }
  base::Status Apply(std::string_view text) {
    const Configuration c = Config(text);
    return Run([&](Engine& e, StateFile& f) { return e.Apply(c, f); });
  }
  // The bool is true when there is something to change and false for "No changes."; a plan that
  // could not be made is an error instead.
  base::Result<bool> Plan(std::string_view text) {
    const Configuration c = Config(text);
    return Run([&](Engine& e, StateFile& f) { return e.Plan(c, f); });
  }
  // The configuration carries the provider's settings and no resources, so what gets destroyed is
  // decided by the state file alone.
  base::Status Destroy() {
    const Configuration c = Config(R"({"provider": {"email": "e"}})");
    return Run([&](Engine& e, StateFile& f) { return e.Destroy(&c, f); });
  }
  base::Status Import(std::string_view text, const std::string& address, const std::string& id) {
    const Configuration c = Config(text);
    return Run([&](Engine& e, StateFile& f) { return e.Import(&c, address, id, f); });
  }
  // Reads the file afresh, so a check sees what was saved and not what an engine held in memory. A
  // failed read gives an empty State, but the test is marked as failed by then.
  State ReadState() {
    StateFile f(state_path);
    auto s = f.Read();
    EXPECT_TRUE(s.ok()) << s.status().message();
    return s.ok() ? *s : State{};
  }
};

// The name equals the one that the import tests give to their object in the service, so a plan
// after the import has no difference to report.
constexpr const char kSpace[] =
    R"({"provider": {"email": "e"}, "resource": {"fake_space": {"main": {"name": "Production"}}}})";

TEST(Import, AdoptsAnObjectThatAPlanThenFindsUnchanged) {
  Runs r;
  const std::string id = r.provider.AddObject("fake_space", {{"name", "Production"}});
  ASSERT_TRUE(r.Import(kSpace, "fake_space.main", id).ok()) << r.err;
  // A superset check ignores order and further calls: it proves that these three were made, not
  // when. The vector type is spelled out because the list mixes literals with a std::string, from
  // which no single element type can be deduced.
  EXPECT_THAT(r.provider.Calls(),
              testing::IsSupersetOf(std::vector<std::string>{
                  "Configure", "ImportState fake_space.main " + id, "Refresh fake_space.main"}));
  EXPECT_THAT(r.out, HasSubstr("fake_space.main: Importing from ID \"" + id + "\"...\n"));
  EXPECT_THAT(r.out, HasSubstr("Import complete! fake_space.main is now in " + r.state_path +
                               ":\nfake_space.main:\n  id = " + id + "\n  name = Production\n"));
  const State s = r.ReadState();
  ASSERT_NE(s.Find("fake_space.main"), nullptr);
  EXPECT_EQ(s.Find("fake_space.main")->type, "fake_space");
  EXPECT_EQ(s.Find("fake_space.main")->instance.ID, id);

  auto plan = r.Plan(kSpace);
  ASSERT_TRUE(plan.ok()) << plan.status().message();
  EXPECT_FALSE(*plan);
  EXPECT_THAT(r.out, HasSubstr("No changes."));
  EXPECT_EQ(r.provider.Objects().size(), 1u);  // nothing was made
}

TEST(Import, RefusesWhatItCannotAdoptAndLeavesTheStateAlone) {
  Runs r;
  const std::string id = r.provider.AddObject("fake_space", {{"name", "Production"}});
  const std::string chart = r.provider.AddObject("fake_chart", {{"name", "CPU"}});
  struct Case {
    std::string address;
    std::string id;
    std::string message;
  };
  // The first three rows pass the ID of a real space, so the refusal can come from the address
  // alone. The last two pass an address that the configuration does have, so there the ID is at
  // fault.
  const Case cases[] = {
      {"fake_space.other", id,
       "fake_space.other is not in c.json: add the resource to the configuration first, then "
       "import the object into it"},
      {"fake_space", id,
       "invalid address \"fake_space\": expected TYPE.NAME (as in ostrelo_space.main) or "
       "data.TYPE.NAME"},
      {"data.fake_space.main", id,
       "data.fake_space.main is a data source: data sources are "
       "read on every plan, never imported"},
      {"fake_space.main", "999",
       "fake_space.main: cannot import ID \"999\": no such object exists"},
      // An object of another type is not this resource's.
      {"fake_space.main", chart,
       "fake_space.main: cannot import ID \"" + chart + "\": no such object exists"},
  };
  // The cases share one state file, so an entry left behind by one of them would also show in the
  // checks of those after it.
  for (const Case& c : cases) {
    base::Status st = r.Import(kSpace, c.address, c.id);
    ASSERT_FALSE(st.ok()) << c.address;
    EXPECT_EQ(st.message(), c.message);
    EXPECT_TRUE(r.ReadState().resources.empty()) << c.address;
  }

  ASSERT_TRUE(r.Import(kSpace, "fake_space.main", id).ok()) << r.err;
  // Even the object that the address already holds is refused: what counts is that the address is
  // taken, not whether the ID differs.
  base::Status again = r.Import(kSpace, "fake_space.main", id);
  EXPECT_EQ(again.message(),
            "fake_space.main is already in " + r.state_path + " (ID: " + id +
                "): an address holds one object; to import another one here, forget this one "
                "first with \"devhost state rm fake_space.main\"");
}

// The data source is looked up by name, and the chart uses both its id and its name. With a space
// of ID 1 called Production, the chart gets space_id 1 and the name "CPU in Production".
constexpr const char kChartOnData[] = R"({"provider": {"email": "e"},
  "data": {"fake_space": {"prod": {"name": "Production"}}},
  "resource": {"fake_chart": {"cpu": {"space_id": "${data.fake_space.prod.id}", "name": "CPU in ${data.fake_space.prod.name}"}}}})";

TEST(DataSources, AreReadBeforePlanningAndNeverCreatedOrDestroyed) {
  Runs r;
  const std::string space = r.provider.AddObject("fake_space", {{"name", "Production"}});
  auto plan = r.Plan(kChartOnData);
  ASSERT_TRUE(plan.ok()) << plan.status().message();
  // The chart's plan already knows the values read.
  EXPECT_THAT(r.out, HasSubstr("data.fake_space.prod: Reading...\n"));
  EXPECT_THAT(r.out, HasSubstr("  + fake_chart.cpu\n      id:       <computed>\n"
                               "      name:     \"CPU in Production\"\n"
                               "      space_id: \"" +
                               space + "\"\n"));
  EXPECT_THAT(r.out, HasSubstr("Plan: 1 to add, 0 to change, 0 to destroy."));
  const std::vector<std::string> calls = r.provider.Calls();
  // Gives the position of the first such call. A call that was not made gets calls.size(), which
  // is past every real position, so it fails as the left side of EXPECT_LT.
  auto at = [&](const std::string& c) {
    return std::find(calls.begin(), calls.end(), c) - calls.begin();
  };
  EXPECT_LT(at("ValidateDataSource fake_space"), at("Configure"));
  EXPECT_LT(at("Configure"), at("ReadDataDiff data.fake_space.prod"));
  EXPECT_LT(at("ReadDataDiff data.fake_space.prod"), at("ReadDataApply data.fake_space.prod"));
  EXPECT_LT(at("ReadDataApply data.fake_space.prod"), at("Diff fake_chart.cpu"));
  EXPECT_TRUE(r.ReadState().resources.empty());  // a plan writes nothing

  ASSERT_TRUE(r.Apply(kChartOnData).ok()) << r.err;
  State s = r.ReadState();
  // An apply saves the data source under its own data. address, and the chart names that address
  // in depends_on just as it would name a resource.
  ASSERT_NE(s.Find("data.fake_space.prod"), nullptr);
  EXPECT_EQ(s.Find("data.fake_space.prod")->instance.ID, space);
  EXPECT_THAT(s.Find("fake_chart.cpu")->depends_on, ElementsAre("data.fake_space.prod"));
  EXPECT_EQ(RenderState(s, false),
            "fake_chart.cpu:\n  id = 2\n  name = CPU in Production\n  space_id = 1\n\n"
            "Data sources (read on every plan, never created or destroyed):\n\n"
            "data.fake_space.prod:\n  id = 1\n  name = Production\n");
  // A second plan reads again, refreshes only the resource, changes nothing.
  plan = r.Plan(kChartOnData);
  ASSERT_TRUE(plan.ok());
  EXPECT_FALSE(*plan);
  // The list of calls covers the apply as well as both plans, so none of the three runs may have
  // refreshed the data source as if it were a resource.
  EXPECT_THAT(r.provider.Calls(), Not(testing::Contains("Refresh data.fake_space.prod")));

  // refresh with the configuration reads them again.
  {
    // With the entry taken out first, it can be back in the state after the refresh only if the
    // data source was read again. The block ends this StateFile before Run opens another one on
    // the same path.
    StateFile f(r.state_path);
    ASSERT_TRUE(RunStateCommand({"rm", "data.fake_space.prod"}, f, r.ui).ok());
  }
  const Configuration c = Runs::Config(kChartOnData);
  ASSERT_TRUE(r.Run([&](Engine& e, StateFile& f) { return e.Refresh(&c, f); }).ok()) << r.err;
  EXPECT_NE(r.ReadState().Find("data.fake_space.prod"), nullptr);

  // The data source is known here from the state only. Its entry is dropped along with the chart,
  // without a word in the output, and the space behind it stays in the service.
  ASSERT_TRUE(r.Destroy().ok()) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("data.fake_space.prod")));
  EXPECT_TRUE(r.ReadState().resources.empty());
  EXPECT_EQ(r.provider.Objects().count(space), 1u);  // what was read still exists
}

TEST(DataSources, ErrorsNameTheDataSource) {
  Runs r;
  base::Result<bool> plan = r.Plan(kChartOnData);  // no space is named Production
  ASSERT_FALSE(plan.ok());
  EXPECT_EQ(plan.status().message(),
            "1 error(s) occurred:\n\n* data.fake_space.prod: no space is named \"Production\"");
  EXPECT_THAT(r.provider.Calls(), Not(testing::Contains("Diff fake_chart.cpu")));

  // The unknown key colour leaves name unset, so fake_space.prod alone gives two errors. They are
  // listed by address: fake_chart.x comes first although the text names fake_space before it.
  const Configuration c = Runs::Config(R"({"provider": {"email": "e"},
    "data": {"fake_space": {"prod": {"colour": "red"}}, "fake_chart": {"x": {"name": "a"}}}})");
  base::Status st = r.Run([&](Engine& e, StateFile&) { return e.Validate(c); });
  EXPECT_EQ(st.message(),
            "3 error(s) occurred:\n\n"
            "* data.fake_chart.x: Provider doesn't support data source: fake_chart\n"
            "* data.fake_space.prod: invalid or unknown key: colour\n"
            "* data.fake_space.prod: name: required field is not set");
}

TEST(StateCommandsThenPlan, MoveKeepsTheObjectAndRemoveForgetsIt) {
  Runs r;
  ASSERT_TRUE(r.Apply(kSpace).ok()) << r.err;
  const std::string renamed = R"({"provider": {"email": "e"},
    "resource": {"fake_space": {"production": {"name": "Production"}}}})";
  // Goes past Run, so r.out is not cleared and the words of a command are added to those of the
  // run before it, until the next run clears them.
  auto state = [&](std::vector<std::string> args) {
    StateFile f(r.state_path);
    return RunStateCommand(args, f, r.ui);
  };
  // Renamed in the configuration and in the state: the same object, no change.
  ASSERT_TRUE(state({"mv", "fake_space.main", "fake_space.production"}).ok());
  auto plan = r.Plan(renamed);
  ASSERT_TRUE(plan.ok()) << plan.status().message();
  EXPECT_FALSE(*plan) << r.out;
  // Forgotten: the plan makes a new one and the old object is left alone.
  ASSERT_TRUE(state({"rm", "fake_space.production"}).ok());
  plan = r.Plan(renamed);
  ASSERT_TRUE(plan.ok());
  EXPECT_THAT(r.out, HasSubstr("Plan: 1 to add, 0 to change, 0 to destroy."));
  // The rm took out the only entry and the plan saved nothing, so this destroy finds an empty
  // state and the one object stays in the service.
  ASSERT_TRUE(r.Destroy().ok());
  EXPECT_EQ(r.provider.Objects().size(), 1u);
}

TEST(RunEnd, AFailedApplySaysWhatWasDoneFailedAndSkipped) {
  Runs r;
  const std::string config = R"({"provider": {"email": "e"}, "resource": {
    "fake_space": {"main": {"name": "Demo"}, "ok": {"name": "Fine"}},
    "fake_chart": {"cpu": {"space_id": "${fake_space.main.id}", "name": "CPU"}}}})";
  // The failure is used up by one call, so the second apply gets through with the same
  // configuration. With false the space is not made before the error is returned.
  r.provider.FailApply("fake_space.main", "Error creating space: 500", false);
  ASSERT_FALSE(r.Apply(config).ok());
  // One resource for each outcome: main fails, cpu needs the id of main and is skipped, and ok
  // depends on neither and is done.
  EXPECT_EQ(r.summary,
            "\nNot every change was made: 1 done, 1 failed, 1 skipped because they depend on a "
            "failure.\n"
            "  done         fake_space.ok\n"
            "  failed       fake_space.main\n"
            "  skipped      fake_chart.cpu\n"
            "The state holds every change that was made; fix the errors and run it again.\n");
  // The space ok is in the state from the first run, so only main and cpu are left to make.
  ASSERT_TRUE(r.Apply(config).ok()) << r.err;
  EXPECT_EQ(r.summary, "");
}

TEST(RunEnd, DestroyWithNothingToDestroySaysSo) {
  Runs r;
  // No run has saved a state yet, so a missing file has to count as one without objects and not as
  // an error.
  ASSERT_TRUE(r.Destroy().ok());
  EXPECT_EQ(r.out, "Nothing to destroy: " + r.state_path + " holds no objects.\n");
  EXPECT_THAT(r.provider.Calls(), Not(testing::Contains(testing::StartsWith("Destroy"))));
}

}  // namespace
}  // namespace devhost
