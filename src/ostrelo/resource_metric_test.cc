/*
 * Runs the metric resource through create, refresh, plan, change and destroy against a test
 * harness, and checks the requests sent, the resulting state and the log lines. Each applied state
 * is passed by hand to the next step, so the order within a test matters. Delays set on the
 * harness make changes show late, which exercises the confirmation waits and their deadline. The
 * last test calls MetricAttributesGather directly, without a harness.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrelo/resource_metric.h"
#include "ostrelo/resource_testing.h"

namespace ostrelo {
namespace {

using base::MapList;
using base::ValueMap;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testsupport::Harness;
using testsupport::Json;
using testsupport::StateAttr;

constexpr char kType[] = "ostrelo_metric";

// Pins the JSON body of the PUT for several configurations. Bodies are compared as parsed JSON, so
// key order and spacing in the table do not matter.
TEST(MetricTest, CreateBodies) {
  struct Case {
    const char* name;
    ValueMap config;
    const char* body;
  };
  // In the blocks, an unset color or bound is sent as null and unset units as "". A false
  // display_stacked is sent, but gap_detection and aggregate appear only when true.
  const Case cases[] = {
      {"plain", {{"name", "cpu"}, {"type", "gauge"}}, R"({"name":"cpu","type":"gauge"})"},
      {"zero period is not sent",
       {{"name", "cpu"}, {"type", "gauge"}, {"period", 0}, {"description", "load"}},
       R"({"name":"cpu","type":"gauge","description":"load"})"},
      {"all optional fields",
       {{"name", "cpu"},
        {"type", "composite"},
        {"period", 60},
        {"display_name", "CPU"},
        {"composite", "s(\"a\")"}},
       R"j({"name":"cpu","type":"composite","period":60,"display_name":"CPU",
           "composite":"s(\"a\")"})j"},
      {"attribute block with nothing set",
       {{"name", "cpu"},
        {"type", "gauge"},
        {"attributes", MapList{ValueMap{{"color", "#ff0000"}}}}},
       R"({"name":"cpu","type":"gauge","attributes":{"color":"#ff0000","display_max":null,
           "display_min":null,"display_units_long":"","display_units_short":"",
           "display_stacked":false}})"},
      {"attribute block with everything",
       {{"name", "cpu"},
        {"type", "gauge"},
        {"attributes", MapList{ValueMap{{"display_max", "100"},
                                        {"display_min", "0"},
                                        {"display_units_long", "percent"},
                                        {"display_units_short", "%"},
                                        {"display_stacked", true},
                                        {"gap_detection", true},
                                        {"aggregate", true}}}}},
       R"({"name":"cpu","type":"gauge","attributes":{"color":null,"display_max":"100",
           "display_min":"0","display_units_long":"percent","display_units_short":"%",
           "display_stacked":true,"gap_detection":true,"aggregate":true}})"},
  };
  for (const Case& c : cases) {
    // The cases share the name "cpu", so each needs a harness of its own; otherwise earlier PUTs
    // would be counted too.
    Harness h;
    Harness::Applied created = h.Create(kType, c.config);
    ASSERT_TRUE(created.error.ok()) << c.name << ": " << created.error.message();
    EXPECT_EQ(created.state->ID, "cpu") << c.name;
    // Create also sends GETs to confirm and read back, but Changes() holds only the write.
    auto changes = h.Changes();
    ASSERT_THAT(changes, SizeIs(1)) << c.name;
    EXPECT_EQ(changes[0].method, "PUT") << c.name;
    EXPECT_EQ(changes[0].path, "/v1/metrics/cpu") << c.name;
    EXPECT_EQ(changes[0].body, Json::parse(c.body)) << c.name;
  }
}

// One metric goes through its whole life. The steps build on each other: a state made by one is
// the prior state of the next.
TEST(MetricTest, Lifecycle) {
  Harness h;
  const ValueMap config{{"name", "cpu"},
                        {"type", "gauge"},
                        {"description", "load"},
                        {"attributes", MapList{ValueMap{{"color", "#00ff00"}}}}};
  Harness::Applied created = h.Create(kType, config);
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  EXPECT_EQ(StateAttr(created.state, "attributes.#"), "1");
  EXPECT_EQ(StateAttr(created.state, "attributes.0.color"), "#00ff00");
  EXPECT_EQ(StateAttr(created.state, "attributes.0.display_stacked"), "false");
  // The service fills in who created the metric.
  EXPECT_EQ(StateAttr(created.state, "attributes.0.created_by_ua"), "ostrelokit/0.1");

  Harness::Applied refreshed = h.Refresh(kType, created.state);
  ASSERT_TRUE(refreshed.error.ok()) << refreshed.error.message();
  // Planning the same configuration again must give no diff, even though the state now holds a
  // created_by_ua that the configuration lacks.
  Harness::Planned same = h.Plan(kType, refreshed.state, config);
  ASSERT_TRUE(same.error.ok());
  // The streamed text is evaluated only when the check fails, and then the diff is not null, so
  // the dereference is sound.
  EXPECT_EQ(same.diff, nullptr) << same.diff->GoString();

  // Only the description changes: name, the type as null, the description.
  h.ClearRequests();
  // Clears what the create left behind, so that the counts of requests and checks below belong to
  // the update alone.
  h.ClearLogs();
  ValueMap described = config;
  described["description"] = "load average";
  Harness::Applied updated = h.Change(kType, refreshed.state, described);
  ASSERT_TRUE(updated.error.ok()) << updated.error.message();
  EXPECT_EQ(StateAttr(updated.state, "description"), "load average");
  auto changes = h.Changes();
  ASSERT_THAT(changes, SizeIs(1));
  const char* body = R"({"name":"cpu","description":"load average","type":null})";
  EXPECT_EQ(changes[0].body, Json::parse(body));
  // The log line is compared as plain text, so here, unlike in the body check, the order of the
  // keys matters.
  EXPECT_TRUE(h.Logged(std::string("[INFO] Updating Ostrelo metric: ") +
                       R"({"name":"cpu","description":"load average","type":null})"));
  EXPECT_TRUE(h.Logged("[INFO] Updated Ostrelo metric cpu"));
  int checks = 0;
  for (const std::string& l : h.Logs())
    checks += l == "[INFO] Checking if Ostrelo Metric cpu was updated yet";
  // Counts the reads made by the wait. The final read back logs a different line and is not
  // included.
  EXPECT_EQ(checks, 5);

  // Removing the attribute block sends the attributes of an empty block,
  // which replace the service's; they read back as no block.
  h.ClearRequests();
  // Derived from `described`, so the attributes are the only difference from the state and the
  // only field that changes.
  ValueMap bare = described;
  bare.erase("attributes");
  Harness::Applied stripped = h.Change(kType, updated.state, bare);
  ASSERT_TRUE(stripped.error.ok()) << stripped.error.message();
  ASSERT_THAT(h.Changes(), SizeIs(1));
  EXPECT_EQ(h.Changes()[0].body["attributes"],
            Json::parse(R"({"color":null,"display_max":null,"display_min":null,
                            "display_units_long":"","display_units_short":"",
                            "display_stacked":false})"));
  // Asks the service itself rather than the state: the old color must be gone there as well.
  EXPECT_FALSE(h.Api("GET", "/v1/metrics/cpu")["attributes"].contains("color"));
  // The service still holds attributes of default values, but the configuration has no block, so
  // none is stored.
  EXPECT_EQ(StateAttr(stripped.state, "attributes.#"), "0");
  // A later refresh must reach the same answer from the state alone, or the plan would offer to
  // remove the block again and again.
  Harness::Applied reread = h.Refresh(kType, stripped.state);
  ASSERT_TRUE(reread.error.ok()) << reread.error.message();
  Harness::Planned settled = h.Plan(kType, reread.state, bare);
  ASSERT_TRUE(settled.error.ok());
  EXPECT_EQ(settled.diff, nullptr) << settled.diff->GoString();

  h.ClearLogs();
  Harness::Applied gone = h.Destroy(kType, stripped.state);
  ASSERT_TRUE(gone.error.ok()) << gone.error.message();
  EXPECT_EQ(gone.state, nullptr);
  // A single "Getting Metric" line is expected: without delays the first read after the delete
  // already finds nothing.
  const std::vector<std::string> want = {
      "[INFO] Deleting Metric: cpu", "[INFO] Verifying Metric cpu deleted",
      "[INFO] Getting Metric cpu", "[INFO] Metric cpu not found, removing from state"};
  std::vector<std::string> got;
  // Keeps the info lines only, since the comparison below is exact in content and order. rfind
  // with position 0 is a prefix test.
  for (const std::string& l : h.Logs()) {
    if (l.rfind("[INFO]", 0) == 0) got.push_back(l);
  }
  EXPECT_EQ(got, want);
}

// The service cannot rename a metric: a new name is a new metric.
TEST(MetricTest, NameChangeIsPlannedAsReplacement) {
  Harness h;
  Harness::Applied created = h.Create(kType, {{"name", "old"}, {"type", "gauge"}});
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  // Only a plan is made; nothing is sent to replace the metric.
  Harness::Planned p = h.Plan(kType, created.state, {{"name", "new"}, {"type", "gauge"}});
  ASSERT_TRUE(p.error.ok());
  ASSERT_NE(p.diff, nullptr);
  // Checks the diff as a whole and then the name attribute, so that the replacement is known to
  // come from the name.
  EXPECT_TRUE(p.diff->RequiresNew());
  auto [name, found] = p.diff->GetAttribute("name");
  ASSERT_TRUE(found);
  EXPECT_TRUE(name->RequiresNew);
}

// With late visibility the first reads do not yet show a change, so these steps pass only if the
// waits repeat their reads.
TEST(MetricTest, DelayedVisibility) {
  Harness h;
  h.SetDelays(2, 2, 2);
  Harness::Applied created = h.Create(kType, {{"name", "m"}, {"type", "gauge"}});
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  EXPECT_EQ(created.state->ID, "m");
  Harness::Applied updated =
      h.Change(kType, created.state, {{"name", "m"}, {"type", "gauge"}, {"period", 30}});
  ASSERT_TRUE(updated.error.ok()) << updated.error.message();
  EXPECT_EQ(StateAttr(updated.state, "period"), "30");
  Harness::Applied gone = h.Destroy(kType, updated.state);
  ASSERT_TRUE(gone.error.ok()) << gone.error.message();
  // Proves that the delete wait saw the metric at least once before it was gone.
  EXPECT_TRUE(h.Logged("[INFO] retryable error attempting to Get metric: m"));
}

// Past the one-minute deadline (virtual time) a create fails and sets no
// ID, and a delete fails and keeps the instance.
TEST(MetricTest, ConfirmationsPastTheDeadlineFail) {
  Harness h;
  // Delays far too long for the wait to outlast, so both confirmations run into the deadline.
  h.SetDelays(100000, 100000, 0);
  Harness::Applied created = h.Create(kType, {{"name", "m"}, {"type", "gauge"}});
  // The error names the last GET and its 404, which shows that the PUT was accepted and only the
  // confirmation failed.
  EXPECT_THAT(created.error.message(),
              StartsWith("Error creating Ostrelo metric: GET " + h.BaseUrl() + "metrics/m: 404 "));
  EXPECT_EQ(created.state, nullptr);

  // The failed create returned no state, so one is built by hand. The exact message shows that the
  // delete call passed and that the wait gave up.
  Harness::Applied gone = h.Destroy(kType, Harness::StateWithId("m", {{"name", "m"}}));
  EXPECT_EQ(gone.error.message(), "Error deleting ostrelo metric: metric still exists");
  ASSERT_NE(gone.state, nullptr);
  EXPECT_EQ(gone.state->ID, "m");
}

// A metric unknown to the service is handled differently by the two paths: a refresh quietly drops
// the instance, while a destroy reports the failed DELETE.
TEST(MetricTest, MissingMetric) {
  Harness h;
  Harness::Applied refreshed = h.Refresh(kType, Harness::StateWithId("nope"));
  EXPECT_TRUE(refreshed.error.ok()) << refreshed.error.message();
  EXPECT_EQ(refreshed.state, nullptr);
  Harness::Applied gone = h.Destroy(kType, Harness::StateWithId("nope"));
  EXPECT_THAT(gone.error.message(), StartsWith("Error deleting Metric: DELETE "));
}

TEST(MetricAttributesTest, GatherKeepsWhatTheReplyHas) {
  // Without attributes the list is empty even though holds_block defaults to true.
  EXPECT_TRUE(MetricAttributesGather(std::nullopt).empty());
  client::MetricAttributes a;
  a.DisplayMax = base::Value(100.0);  // the service may send a number
  a.DisplayMin = base::Value("0");
  a.GapDetection = true;
  const base::ValueList got = MetricAttributesGather(a);
  ASSERT_EQ(got.size(), 1u);
  // The maps must be equal, so this also checks that color, the units and created_by_ua are left
  // out when unset, while false flags are present.
  const ValueMap want{{"display_max", "100"},
                      {"display_min", "0"},
                      {"display_stacked", false},
                      {"gap_detection", true},
                      {"aggregate", false}};
  EXPECT_TRUE(got[0] == base::Value(want)) << got[0].GoString();

  // Attributes of defaults only (what a removed block leaves) are no block,
  // unless the instance holds one.
  client::MetricAttributes defaults;
  // Set on purpose: the service fills this field in by itself, so it must not make a block of
  // defaults count as configured.
  defaults.CreatedByUA = "ostrelokit/0.1";
  EXPECT_TRUE(MetricAttributesGather(defaults, /*holds_block=*/false).empty());
  EXPECT_THAT(MetricAttributesGather(defaults, /*holds_block=*/true), SizeIs(1));
  // Bounds and a true flag are not defaults, so this block is kept even when the instance held
  // none, as when it was added outside the configuration.
  EXPECT_THAT(MetricAttributesGather(a, /*holds_block=*/false), SizeIs(1));
}

}  // namespace
}  // namespace ostrelo
