// ostrelo_metric through the built plugin: the "PUT" bodies for create and
// update, the attribute block, delayed visibility, and "Plugin.Stop" ending
// a confirmation wait.
#include <chrono>
#include <future>
#include <thread>

#include "support/plugin_testing.h"

namespace plugin_testing {
namespace {

using base::MapList;
using base::ValueMap;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr char kMetric[] = "ostrelo_metric";

TEST(MetricE2eTest, Lifecycle) {
  PluginHarness h;
  const ValueMap config{{"name", "cpu"},
                        {"type", "gauge"},
                        {"period", 0},
                        {"attributes", MapList{ValueMap{{"color", "#ff0000"}}}}};
  PluginHarness::Applied created = h.Create(kMetric, config);
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  EXPECT_EQ(created.state->ID, "cpu");
  ASSERT_THAT(h.Changes(), SizeIs(1));
  EXPECT_EQ(h.Changes()[0].method, "PUT");
  EXPECT_EQ(h.Changes()[0].path, "/v1/metrics/cpu");
  EXPECT_EQ(h.Changes()[0].body,
            Json::parse(R"({"name":"cpu","type":"gauge","attributes":{"color":"#ff0000",
                "display_max":null,"display_min":null,"display_units_long":"",
                "display_units_short":"","display_stacked":false}})"));
  EXPECT_EQ(StateAttr(created.state, "attributes.0.color"), "#ff0000");
  auto refreshed = h.RefreshExpectingNoChanges(kMetric, created.state, config);

  // Only the description: the name, the type as null and the description.
  h.ClearRequests();
  ValueMap described = config;
  described["description"] = "load";
  PluginHarness::Applied updated = h.Change(kMetric, refreshed.state, described);
  ASSERT_TRUE(updated.error.ok()) << updated.error.message();
  ASSERT_THAT(h.Changes(), SizeIs(1));
  EXPECT_EQ(h.Changes()[0].body, Json::parse(R"({"name":"cpu","description":"load","type":null})"));
  EXPECT_TRUE(h.Logged(
      R"([INFO] Updating Ostrelo metric: {"name":"cpu","description":"load","type":null})"));
  EXPECT_EQ(StateAttr(updated.state, "description"), "load");
  refreshed = h.RefreshExpectingNoChanges(kMetric, updated.state, described);

  // The attribute block removed: the attributes of an empty block replace
  // the service's, and read back as no block.
  h.ClearRequests();
  ValueMap bare = described;
  bare.erase("attributes");
  updated = h.Change(kMetric, refreshed.state, bare);
  ASSERT_TRUE(updated.error.ok()) << updated.error.message();
  ASSERT_THAT(h.Changes(), SizeIs(1));
  EXPECT_EQ(h.Changes()[0].body,
            Json::parse(R"({"name":"cpu","type":null,"attributes":{"color":null,
                "display_max":null,"display_min":null,"display_units_long":"",
                "display_units_short":"","display_stacked":false}})"));
  EXPECT_EQ(StateAttr(updated.state, "attributes.#"), "0");
  refreshed = h.RefreshExpectingNoChanges(kMetric, updated.state, bare);

  PluginHarness::Applied gone = h.Destroy(kMetric, updated.state);
  ASSERT_TRUE(gone.error.ok()) << gone.error.message();
  EXPECT_EQ(gone.state, nullptr);
  EXPECT_TRUE(h.Logged("[INFO] Metric cpu not found, removing from state"));

  // A metric that is gone leaves the state on refresh.
  PluginHarness::Applied missing = h.Refresh(kMetric, refreshed.state);
  EXPECT_TRUE(missing.error.ok()) << missing.error.message();
  EXPECT_EQ(missing.state, nullptr);
}

TEST(MetricE2eTest, DelayedVisibility) {
  PluginHarness h;
  h.SetDelays(2, 2, 2);
  PluginHarness::Applied created = h.Create(kMetric, {{"name", "m"}, {"type", "counter"}});
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  EXPECT_EQ(created.state->ID, "m");
  EXPECT_EQ(h.CountGets("/v1/metrics/m"), 4);  // two 404s, the confirming read, the read
  PluginHarness::Applied updated =
      h.Change(kMetric, created.state, {{"name", "m"}, {"type", "counter"}, {"display_name", "M"}});
  ASSERT_TRUE(updated.error.ok()) << updated.error.message();
  PluginHarness::Applied gone = h.Destroy(kMetric, updated.state);
  ASSERT_TRUE(gone.error.ok()) << gone.error.message();
  EXPECT_TRUE(h.Logged("[INFO] retryable error attempting to Get metric: m"));
  EXPECT_EQ(h.Api("GET", "/v1/metrics")["metrics"], Json::array());
}

// "Plugin.Stop" while a create waits for a metric the service never shows:
// the call returns at once with the interruption, and the plugin goes on
// serving (this instance sends nothing more; another instance is not
// stopped).
TEST(MetricE2eTest, StopEndsTheWaitPromptly) {
  PluginHarness h;
  h.SetDelays(1000000, 0, 0);
  auto create = std::async(std::launch::async, [&h] {
    return h.Create(kMetric, {{"name", "never"}, {"type", "gauge"}});
  });
  bool waiting = false;
  for (int i = 0; i < 4000 && !waiting; ++i) {
    waiting = h.CountGets("/v1/metrics/never") > 0;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(waiting);
  auto stopped = h.provider().Stop();
  ASSERT_TRUE(stopped.ok()) << stopped.status().message();
  // The wait would otherwise run for a minute.
  ASSERT_EQ(create.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  PluginHarness::Applied failed = create.get();
  EXPECT_THAT(failed.error.message(),
              StartsWith("Error creating Ostrelo metric: operation interrupted"));
  EXPECT_EQ(failed.state, nullptr);

  h.SetDelays(0, 0, 0);
  const size_t changes_before = h.Changes().size();
  PluginHarness::Applied space = h.Create("ostrelo_space", {{"name", "after"}});
  EXPECT_THAT(space.error.message(), HasSubstr("the provider was asked to stop"));
  EXPECT_EQ(h.Changes().size(), changes_before);
  auto other = h.Dispense();
  ASSERT_NE(other, nullptr);
  ASSERT_TRUE(h.Configure(kEmail, kToken, other.get()).ok());
  PluginHarness::Planned p = h.Plan(kMetric, nullptr, {{"name", "later"}, {"type", "gauge"}});
  PluginHarness::Applied later = h.Apply(kMetric, nullptr, p.diff, other.get());
  EXPECT_TRUE(later.error.ok()) << later.error.message();
  EXPECT_EQ(later.state->ID, "later");
}

}  // namespace
}  // namespace plugin_testing
