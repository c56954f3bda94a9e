// Import through the built plugin, as the host does it: "Plugin.ImportState"
// for an object made directly in the service, then the refresh. The state
// must be complete, so that a plan against a matching configuration is
// empty; bad import IDs and missing objects fail the import.
#include "support/plugin_testing.h"

namespace plugin_testing {
namespace {

using base::MapList;
using base::ValueList;
using base::ValueMap;
using ::testing::IsEmpty;

// An object made in the service by another client, its import ID, and the
// configuration that describes it.
struct Existing {
  // The type goes to both Import and Plan, and it labels failures through SCOPED_TRACE.
  std::string type;
  // The test sends method, path and body to the service unchanged, so the path must already hold
  // the number of the parent space, as in "/v1/spaces/1/charts".
  std::string method, path;
  Json body;
  // This is the text a user would give to import. It can differ from want_id: the second chart is
  // imported as "1/2" but its instance ID is "2".
  std::string import_id;
  ValueMap config;
  std::string want_id;             // the instance ID after import
  // Keys and values are the flat strings of the state, so a number reads "60", a false reads
  // "false" and a list's length sits under a key such as "services.#".
  base::StringMap want_attributes;  // some of the attributes it must hold
};

// The expected IDs rely on a new harness whose service numbers each kind from 1. The two charts
// therefore become 1 and 2 in the order listed, and moving or inserting an entry of the same kind
// shifts the IDs after it. The six entries also account for the six changes that the test counts
// at its end, so a new entry raises that number.
std::vector<Existing> ExistingObjects() {
  // This must agree value for value with the "conditions" element in the alert's body below,
  // because a difference would appear as a planned change.
  const ValueMap condition{{"type", "above"},      {"metric_name", "cpu"}, {"source", "web*"},
                           {"detect_reset", true}, {"duration", 300},      {"threshold", 90.5},
                           {"summary_function", "max"}};
  // Each entry describes one object twice, in the service's form and in the configuration's. The
  // names and shapes differ: "streams" becomes a "stream" list, "conditions" becomes "condition",
  // an "attributes" object becomes a list of one map, and the service's settings object becomes
  // compact JSON text.
  return {
      {"ostrelo_space",
       "POST",
       "/v1/spaces",
       {{"name", "Production"}},
       "1",
       {{"name", "Production"}},
       "1",
       {{"id", "1"}, {"name", "Production"}}},
      {"ostrelo_space_chart",
       "POST",
       "/v1/spaces/1/charts",
       Json::parse(R"({"name":"load","type":"line","label":"%","min":0,"max":100,
                       "streams":[{"metric":"cpu","source":"*","group_function":"average"}]})"),
       "1/1",
       {{"space_id", 1},
        {"name", "load"},
        {"type", "line"},
        {"label", "%"},
        {"min", 0.0},
        {"max", 100.0},
        {"stream",
         MapList{ValueMap{{"metric", "cpu"}, {"source", "*"}, {"group_function", "average"}}}}},
       "1",
       {{"space_id", "1"}, {"name", "load"}, {"stream.#", "1"}}},
      // Without bounds or streams: the state holds no bound, as after a create.
      {"ostrelo_space_chart",
       "POST",
       "/v1/spaces/1/charts",
       {{"name", "bare"}, {"type", "line"}},
       "1/2",
       {{"space_id", 1}, {"name", "bare"}, {"type", "line"}},
       "2",
       {{"min", "NaN"}, {"max", "NaN"}, {"stream.#", "0"}}},
      {"ostrelo_service",
       "POST",
       "/v1/services",
       {{"type", "mail"}, {"title", "ops"}, {"settings", {{"addresses", "ops@example.com"}}}},
       "1",
       {{"type", "mail"}, {"title", "ops"}, {"settings", R"({"addresses":"ops@example.com"})"}},
       "1",
       {{"id", "1"}, {"settings", R"({"addresses":"ops@example.com"})"}}},
      {"ostrelo_alert",
       "POST",
       "/v1/alerts",
       Json::parse(R"({"name":"hot","description":"cpu","active":false,"rearm_seconds":120,
                       "services":["1"],"attributes":{"runbook_url":"https://runbook/hot"},
                       "conditions":[{"type":"above","metric_name":"cpu","source":"web*",
                         "detect_reset":true,"duration":300,"threshold":90.5,
                         "summary_function":"max"}]})"),
       "1",
       {{"name", "hot"},
        {"description", "cpu"},
        {"active", false},
        {"rearm_seconds", 120},
        {"services", ValueList{"1"}},
        {"condition", MapList{condition}},
        {"attributes", MapList{ValueMap{{"runbook_url", "https://runbook/hot"}}}}},
       "1",
       {{"name", "hot"}, {"active", "false"}, {"services.#", "1"}, {"condition.#", "1"}}},
      {"ostrelo_metric",
       "PUT",
       "/v1/metrics/cpu.load",
       Json::parse(R"({"name":"cpu.load","type":"gauge","display_name":"CPU","period":60,
                       "description":"load","attributes":{"color":"#ff0000",
                       "display_units_short":"%","display_stacked":true}})"),
       "cpu.load",
       {{"name", "cpu.load"},
        {"type", "gauge"},
        {"display_name", "CPU"},
        {"period", 60},
        {"description", "load"},
        {"attributes", MapList{ValueMap{{"color", "#ff0000"},
                                        {"display_units_short", "%"},
                                        {"display_stacked", true}}}}},
       "cpu.load",
       {{"name", "cpu.load"}, {"period", "60"}, {"attributes.0.color", "#ff0000"}}},
  };
}

// One harness serves the whole table, so objects from earlier entries stay in the service while
// later ones are imported.
TEST(ImportE2eTest, EveryTypeImportsCompletely) {
  PluginHarness h;
  auto types = h.provider().Resources();
  ASSERT_TRUE(types.ok());
  // This covers whatever types the provider reports, so a type without import support fails here
  // even when the table has no entry for it.
  for (const plugin::ResourceType& t : *types) EXPECT_TRUE(t.Importable) << t.Name;

  for (const Existing& e : ExistingObjects()) {
    SCOPED_TRACE(e.type);
    // In this order, the space and the service that the chart and the
    // alert refer to come first.
    h.Api(e.method, e.path, e.body);
    // Import yields a single state, while ImportState in the next test yields the list of states
    // and so can show that a failure returned none.
    PluginHarness::Applied imported = h.Import(e.type, e.import_id);
    ASSERT_TRUE(imported.error.ok()) << imported.error.message();
    ASSERT_NE(imported.state, nullptr);
    // For a chart the state ID is just the chart's number. The space's number from "1/1" must land
    // in space_id, which the first chart's attributes check.
    EXPECT_EQ(imported.state->ID, e.want_id);
    for (const auto& [key, value] : e.want_attributes) {
      EXPECT_EQ(StateAttr(imported.state, key), value) << key;
    }
    // Planning from the imported state finds what the listed attributes miss: a value that the
    // import left out or stored in another form would give a diff against the matching
    // configuration.
    PluginHarness::Planned p = h.Plan(e.type, imported.state, e.config);
    EXPECT_TRUE(p.error.ok()) << p.error.message();
    // The streamed text is evaluated only when the expectation fails, and then p.diff is not null,
    // so the dereference does not happen on a passing run.
    EXPECT_EQ(p.diff, nullptr) << p.diff->GoString() << imported.state->String();
  }
  // Import only reads.
  EXPECT_THAT(h.Changes(), ::testing::SizeIs(6));
}

// The cases fall into two groups: IDs rejected for their form, whose message quotes the text as
// given, and well-formed IDs for which nothing is found.
TEST(ImportE2eTest, BadIdsAndMissingObjectsFail) {
  PluginHarness h;
  // Space 1 exists so that "1/9" names a missing chart in a real space, while "5/1" names a space
  // that does not exist. Both must give the same "chart was not found" message.
  h.Api("POST", "/v1/spaces", {{"name", "Production"}});
  // The alert ID "042" is expected back as 42, which shows that a well-formed ID is read as a
  // number and the message is built from that number, not from the text.
  const struct {
    std::string type, id, error;
  } cases[] = {
      {"ostrelo_space", "abc",
       R"(Error importing ostrelo_space: the import ID must be the space's number, got "abc")"},
      {"ostrelo_space", "", R"(Error importing ostrelo_space: the import ID must be the space's number, got "")"},
      {"ostrelo_space", "-1",
       R"(Error importing ostrelo_space: the import ID must be the space's number, got "-1")"},
      {"ostrelo_service", "1.5",
       R"(Error importing ostrelo_service: the import ID must be the service's number, got "1.5")"},
      {"ostrelo_alert", "x",
       R"(Error importing ostrelo_alert: the import ID must be the alert's number, got "x")"},
      {"ostrelo_space_chart", "7",
       R"(Error importing ostrelo_space_chart: the import ID must be SPACE_NUMBER/CHART_NUMBER, got "7")"},
      {"ostrelo_space_chart", "1/",
       R"(Error importing ostrelo_space_chart: the import ID must be SPACE_NUMBER/CHART_NUMBER, got "1/")"},
      {"ostrelo_space_chart", "1/2/3",
       R"(Error importing ostrelo_space_chart: the import ID must be SPACE_NUMBER/CHART_NUMBER, got "1/2/3")"},
      {"ostrelo_metric", "",
       R"(Error importing ostrelo_metric: the import ID must be the metric's name, got "")"},
      // Well formed, but nothing has this number or name.
      {"ostrelo_space", "42", "Error importing ostrelo_space 42: the space was not found"},
      {"ostrelo_service", "42", "Error importing ostrelo_service 42: the service was not found"},
      {"ostrelo_alert", "042", "Error importing ostrelo_alert 42: the alert was not found"},
      {"ostrelo_space_chart", "1/9",
       "Error importing ostrelo_space_chart 1/9: the chart was not found"},
      {"ostrelo_space_chart", "5/1",
       "Error importing ostrelo_space_chart 5/1: the chart was not found"},
      {"ostrelo_metric", "no.such",
       "Error importing ostrelo_metric no.such: the metric was not found"},
  };
  for (const auto& c : cases) {
    PluginHarness::Imported imported = h.ImportState(c.type, c.id);
    // The whole message is compared, so a change to its wording or its quoting needs the table
    // changed too.
    EXPECT_EQ(imported.error.message(), c.error) << c.type << " " << c.id;
    EXPECT_THAT(imported.states, IsEmpty()) << c.type << " " << c.id;
  }

  // Another failure of the service is shown as it is.
  h.AddFault({{"method", "GET"}, {"path", "/v1/spaces/1"}, {"status", 503},
              {"body", "busy"}, {"content_type", "text/plain"}});
  // Space 1 does exist here, so the error can come only from the fault. Unlike a missing object,
  // it keeps the request's method and URL, the status and the body, "busy".
  EXPECT_EQ(h.ImportState("ostrelo_space", "1").error.message(),
            "Error importing ostrelo_space 1: GET " + h.BaseUrl() + "spaces/1: 503 busy");
}

}  // namespace
}  // namespace plugin_testing
