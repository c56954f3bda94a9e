// The data sources through the built plugin: listed, validated, planned
// with "Plugin.ReadDataDiff" and read with "Plugin.ReadDataApply"; a lookup
// by name needs exactly one object of that exact name, however many pages
// the service's list takes to show them.
#include "support/plugin_testing.h"

namespace plugin_testing {
namespace {

using base::ValueMap;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kSpace[] = "ostrelo_space";
constexpr char kMetric[] = "ostrelo_metric";

// A harness whose service answers list pages of two objects, so that a
// handful of objects spans several pages.
PluginHarness::Options ShortPages() {
  PluginHarness::Options o;
  o.service.page_length = 2;
  return o;
}

TEST(DataSourceE2eTest, ListedAndValidated) {
  PluginHarness h;
  auto listed = h.provider().DataSources();
  ASSERT_TRUE(listed.ok());
  std::vector<std::string> names;
  for (const plugin::DataSource& d : *listed) names.push_back(d.Name);
  EXPECT_THAT(names, ElementsAre(kMetric, kSpace));

  EXPECT_THAT(h.ValidateDataSource(kSpace, {{"name", "Production"}}), IsEmpty());
  EXPECT_THAT(h.ValidateDataSource(kMetric, {{"name", "cpu"}}), IsEmpty());
  for (const char* type : {kSpace, kMetric}) {
    EXPECT_THAT(h.ValidateDataSource(type, {}), ElementsAre(HasSubstr("\"name\": required")));
  }
  // What the lookup finds is not for the configuration to say.
  EXPECT_THAT(h.ValidateDataSource(kSpace, {{"name", "x"}, {"id", 1}}),
              ElementsAre("\"id\": this field cannot be set"));
  EXPECT_THAT(h.ValidateDataSource(kMetric, {{"name", "x"}, {"period", 60}}),
              ElementsAre("\"period\": this field cannot be set"));
  EXPECT_THAT(h.ValidateDataSource("ostrelo_alert", {}),
              ElementsAre("Provider doesn't support data source: ostrelo_alert"));

  // The plan knows the name and leaves what the read finds to be computed.
  PluginHarness::Planned p = h.PlanData(kSpace, {{"name", "Production"}});
  ASSERT_TRUE(p.error.ok()) << p.error.message();
  ASSERT_NE(p.diff, nullptr);
  ASSERT_TRUE(p.diff->Attributes.has_value());
  EXPECT_EQ(p.diff->Attributes->at("name")->New, "Production");
  EXPECT_TRUE(p.diff->Attributes->at("id")->NewComputed);
  EXPECT_THAT(h.Changes(), IsEmpty());
}

TEST(DataSourceE2eTest, SpaceLookupNeedsExactlyOneMatch) {
  PluginHarness h(ShortPages());
  // Sorted by name, the filtered list pages as
  //   A Production, B Production | C Production, Production (5) | Production (6), Production-eu
  // so the exact matches come late and apart.
  for (const char* n : {"A Production", "Production-eu", "B Production", "C Production"}) {
    h.Api("POST", "/v1/spaces", {{"name", n}});
  }
  PluginHarness::Applied none = h.ReadData(kSpace, {{"name", "Production"}});
  EXPECT_EQ(none.error.message(),
            R"(Error reading ostrelo_space data source: 0 spaces are named "Production", expected exactly 1)");

  h.Api("POST", "/v1/spaces", {{"name", "Production"}});  // number 5
  h.ClearRequests();
  PluginHarness::Applied one = h.ReadData(kSpace, {{"name", "Production"}});
  ASSERT_TRUE(one.error.ok()) << one.error.message();
  ASSERT_NE(one.state, nullptr);
  EXPECT_EQ(one.state->ID, "5");
  EXPECT_EQ(StateAttr(one.state, "id"), "5");
  EXPECT_EQ(StateAttr(one.state, "name"), "Production");
  std::vector<std::string> targets;
  for (const Json& r : h.Api("GET", "/_sandbox/requests")) targets.push_back(r["target"]);
  EXPECT_THAT(targets, ElementsAre("/v1/spaces?name=Production",
                                   "/v1/spaces?length=2&name=Production&offset=2",
                                   "/v1/spaces?length=2&name=Production&offset=4"));

  h.Api("POST", "/v1/spaces", {{"name", "Production"}});
  PluginHarness::Applied two = h.ReadData(kSpace, {{"name", "Production"}});
  EXPECT_EQ(two.error.message(),
            R"(Error reading ostrelo_space data source: 2 spaces are named "Production", expected exactly 1)");
  EXPECT_THAT(h.Changes(), ::testing::SizeIs(1)) << "a lookup never changes anything";

  h.AddFault({{"method", "GET"}, {"path", "/v1/spaces"}, {"status", 503}, {"body", "busy"},
              {"content_type", "text/plain"}});
  EXPECT_EQ(h.ReadData(kSpace, {{"name", "Production"}}).error.message(),
            R"(Error reading ostrelo_space data source "Production": GET )" + h.BaseUrl() +
                "spaces?name=Production: 503 busy");
}

TEST(DataSourceE2eTest, MetricLookupExportsTheMetric) {
  PluginHarness h(ShortPages());
  for (const char* n : {"a.cpu", "b.cpu"}) {
    h.Api("PUT", std::string("/v1/metrics/") + n, {{"name", n}, {"type", "gauge"}});
  }
  EXPECT_EQ(h.ReadData(kMetric, {{"name", "cpu"}}).error.message(),
            R"(Error reading ostrelo_metric data source: 0 metrics are named "cpu", expected exactly 1)");

  h.Api("PUT", "/v1/metrics/cpu",
        Json::parse(R"({"name":"cpu","type":"gauge","display_name":"CPU","period":60,
                        "description":"load","attributes":{"color":"#ff0000",
                        "display_units_short":"%","display_stacked":true}})"));
  PluginHarness::Applied found = h.ReadData(kMetric, {{"name", "cpu"}});
  ASSERT_TRUE(found.error.ok()) << found.error.message();
  ASSERT_NE(found.state, nullptr);
  EXPECT_EQ(found.state->ID, "cpu");
  const base::StringMap want = {{"name", "cpu"},
                                {"type", "gauge"},
                                {"display_name", "CPU"},
                                {"description", "load"},
                                {"period", "60"},
                                {"composite", ""},
                                {"attributes.#", "1"},
                                {"attributes.0.color", "#ff0000"},
                                {"attributes.0.display_units_short", "%"},
                                {"attributes.0.display_stacked", "true"}};
  for (const auto& [key, value] : want) EXPECT_EQ(StateAttr(found.state, key), value) << key;

  // A metric without attributes exports none.
  PluginHarness::Applied bare = h.ReadData(kMetric, {{"name", "a.cpu"}});
  ASSERT_TRUE(bare.error.ok()) << bare.error.message();
  EXPECT_EQ(StateAttr(bare.state, "attributes.#"), "0");
  EXPECT_EQ(StateAttr(bare.state, "type"), "gauge");
}

}  // namespace
}  // namespace plugin_testing
