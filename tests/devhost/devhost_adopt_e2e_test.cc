// devhost end to end with objects that exist already: import, data sources,
// the state commands, and what plans and errors read like, with the built
// plugin and the stand-in service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devhost_testing.h"

namespace devhost_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One space named "Production". The import printout is checked for this name, and the data source
// test looks the space up by it.
constexpr const char kSpace[] =
    R"({"resource": {"ostrelo_space": {"main": {"name": "Production"}}}})";

// Returns the ID of the service's only space as text, or "" when there are none or several.
// Comparing two results therefore also checks that no second space has appeared.
std::string SpaceId(Harness& h) {
  const Json spaces = h.Get("spaces");
  if (spaces["spaces"].size() != 1) return "";
  return std::to_string(spaces["spaces"][0]["id"].get<int64_t>());
}

// Applies a space, makes devhost forget it, and imports it back under the same address. The two
// refused imports come first, while the address is still in the state.
TEST(DevhostAdoptEndToEnd, ImportThenPlanFindsNoChanges) {
  Harness h;
  SKIP_WITHOUT_OSTRELO(h);
  const std::string config = h.Write("c.json", kSpace);
  ASSERT_EQ(h.Devhost({"apply", config, "--auto-approve"}).status, 0);
  const std::string id = SpaceId(h);
  ASSERT_FALSE(id.empty());

  // The ID is the right one, but the address is still held, so the import is refused with the
  // state file named.
  Outcome held = h.Devhost({"import", "ostrelo_space.main", id, config});
  EXPECT_EQ(held.status, 1);
  EXPECT_THAT(held.err, HasSubstr("ostrelo_space.main is already in " + h.state_path()));
  // With a configuration given, the address must be declared in it; here the message names the
  // configuration file instead of the state.
  Outcome unknown = h.Devhost({"import", "ostrelo_space.other", id, config});
  EXPECT_EQ(unknown.status, 1);
  EXPECT_THAT(unknown.err, HasSubstr("ostrelo_space.other is not in " + config));

  // Forgotten, the object stays on the service.
  Outcome rm = h.Devhost({"state", "rm", "ostrelo_space.main"});
  ASSERT_EQ(rm.status, 0) << rm.err;
  // The same ID shows that the space was neither deleted nor made anew by the removal.
  EXPECT_EQ(SpaceId(h), id);
  Outcome list = h.Devhost({"state", "list"});
  EXPECT_EQ(list.out, "");

  Outcome imported = h.Devhost({"import", "ostrelo_space.main", id, config});
  ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
  EXPECT_THAT(imported.out, HasSubstr("Import complete! ostrelo_space.main is now in"));
  EXPECT_THAT(imported.out, HasSubstr("  name = Production\n"));
  // With --detailed-exitcode, status 0 means an empty plan; a plan with changes would end with 2.
  Outcome plan = h.Devhost({"plan", config, "--detailed-exitcode"});
  EXPECT_EQ(plan.status, 0) << plan.out << plan.err;
  EXPECT_THAT(plan.out, HasSubstr("No changes."));
}

// Objects of every type made by another client of the service are adopted
// with their import IDs, and a configuration that describes them plans no
// change and makes no request that changes anything.
TEST(DevhostAdoptEndToEnd, EveryTypeIsImportedAndThenPlansNoChanges) {
  // Everything is made through the API directly, so the state holds none of it until the imports
  // below.
  Harness h;
  SKIP_WITHOUT_OSTRELO(h);
  const Json space = h.Api("POST", "spaces", {{"name", "Ops"}});
  // The number becomes text because it is used in a request path, in the configuration and in
  // import IDs.
  const std::string space_id = std::to_string(space.value("id", 0));
  const Json chart = h.Api("POST", "spaces/" + space_id + "/charts",
                           Json::parse(R"({"name": "CPU", "type": "line",
                             "streams": [{"metric": "cpu", "source": "*"}]})"));
  const Json service = h.Api("POST", "services",
                             Json::parse(R"({"type": "mail", "title": "oncall",
                               "settings": {"addresses": "ops@example.com"}})"));
  const Json alert = h.Api("POST", "alerts", Json::parse(R"({"name": "hot",
    "conditions": [{"type": "above", "metric_name": "cpu", "threshold": 90}]})"));
  h.Api("PUT", "metrics/cpu.load", Json::parse(R"({"type": "gauge"})"));
  // The configuration spells the same objects differently from the API: `stream` and `condition`
  // stand for `streams` and `conditions`, and a service's settings are a JSON text inside a
  // string, not an object.
  const std::string config = h.Write("c.json", R"({"resource": {
    "ostrelo_space": {"ops": {"name": "Ops"}},
    "ostrelo_space_chart": {"cpu": {"space_id": ")" + space_id + R"(", "name": "CPU",
      "type": "line", "stream": [{"metric": "cpu", "source": "*"}]}},
    "ostrelo_service": {"oncall": {"type": "mail", "title": "oncall",
      "settings": "{\"addresses\": \"ops@example.com\"}"}},
    "ostrelo_alert": {"hot": {"name": "hot",
      "condition": [{"type": "above", "metric_name": "cpu", "threshold": 90}]}},
    "ostrelo_metric": {"load": {"name": "cpu.load", "type": "gauge"}}}})");
  // The form of the ID depends on the type: a chart needs its space too, so chart 3 of space 1 is
  // "1/3", and a metric goes by its name.
  const std::pair<std::string, std::string> imports[] = {
      {"ostrelo_space.ops", space_id},
      {"ostrelo_space_chart.cpu", space_id + "/" + std::to_string(chart.value("id", 0))},
      {"ostrelo_service.oncall", std::to_string(service.value("id", 0))},
      {"ostrelo_alert.hot", std::to_string(alert.value("id", 0))},
      {"ostrelo_metric.load", "cpu.load"},
  };
  for (const auto& [address, id] : imports) {
    Outcome imported = h.Devhost({"import", address, id, config});
    // Not fatal, so one type that fails to import does not hide the results of the others.
    EXPECT_EQ(imported.status, 0) << address << "\n" << imported.out << imported.err;
    EXPECT_THAT(imported.out, HasSubstr("Import complete! " + address + " is now in"));
  }
  // Marks the end of the log so far. The setup's own POST and PUT requests lie before it, and only
  // what the plan adds is checked.
  const size_t requests_before = h.RequestLog().size();
  Outcome plan = h.Devhost({"plan", config, "--detailed-exitcode"});
  EXPECT_EQ(plan.status, 0) << plan.out << plan.err;
  EXPECT_THAT(plan.out, HasSubstr("No changes."));
  const Json requests = h.RequestLog();
  for (size_t i = requests_before; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].value("method", ""), "GET") << requests[i].dump();
  }
  // A wrong form of import ID is refused with the form it needs.
  ASSERT_EQ(h.Devhost({"state", "rm", "ostrelo_space_chart.cpu"}).status, 0);
  // The chart had to leave the state first, or the import would be refused because its address is
  // held, not for the ID. "12" lacks the slash and the second number.
  Outcome bad = h.Devhost({"import", "ostrelo_space_chart.cpu", "12", config});
  EXPECT_EQ(bad.status, 1);
  EXPECT_THAT(bad.err, HasSubstr("SPACE_NUMBER/CHART_NUMBER"));
}

// An imported object comes without a plan to mark its secrets; they stay
// hidden all the same, in the import's own printout as in show.
TEST(DevhostAdoptEndToEnd, AnImportedServiceKeepsItsSettingsHidden) {
  Harness h;
  SKIP_WITHOUT_OSTRELO(h);
  const std::string config = h.Write("c.json", R"({"resource": {"ostrelo_service": {"ops": {
    "type": "mail", "title": "Ops", "settings": "{\"addresses\": \"secret@example.com\"}"}}}})");
  ASSERT_EQ(h.Devhost({"apply", config, "--auto-approve"}).status, 0);
  const Json services = h.Get("services");
  ASSERT_EQ(services["services"].size(), 1u);
  const std::string id = std::to_string(services["services"][0]["id"].get<int64_t>());
  // The service itself stays, so its ID can be imported below.
  ASSERT_EQ(h.Devhost({"state", "rm", "ostrelo_service.ops"}).status, 0);

  // Both forms of the command are tried, since without a configuration there is nothing but the
  // import itself to tell which fields are sensitive.
  for (const std::vector<std::string>& import :
       {std::vector<std::string>{"import", "ostrelo_service.ops", id, config},
        std::vector<std::string>{"import", "ostrelo_service.ops", id}}) {
    // Four arguments include the configuration path; three leave it out.
    SCOPED_TRACE(import.size() == 4 ? "with the configuration" : "without");
    Outcome imported = h.Devhost(import);
    ASSERT_EQ(imported.status, 0) << imported.out << imported.err;
    EXPECT_THAT(imported.out, HasSubstr("  settings = <sensitive>\n"));
    for (const std::vector<std::string>& shown :
         {std::vector<std::string>{"show"},
          std::vector<std::string>{"state", "show", "ostrelo_service.ops"}}) {
      Outcome o = h.Devhost(shown);
      // Looking for the placeholder as well as for the missing secret rules out passing just
      // because nothing was printed.
      EXPECT_THAT(o.out, HasSubstr("  settings = <sensitive>\n")) << shown[0];
      EXPECT_THAT(o.out, Not(HasSubstr("secret@example.com"))) << shown[0];
    }
    // Frees the address for the next round, as an address already in the state cannot be imported
    // again.
    ASSERT_EQ(h.Devhost({"state", "rm", "ostrelo_service.ops"}).status, 0);
  }
}

TEST(DevhostAdoptEndToEnd, ADataSourceIsReadAndLeftAlone) {
  // The space is made by an apply and then forgotten, which leaves it on the service but outside
  // the state. A chart then refers to it through a data source, and destroying the chart must
  // leave the space in place.
  Harness h;
  SKIP_WITHOUT_OSTRELO(h);
  Outcome types = h.Devhost({"types"});
  EXPECT_THAT(types.out, HasSubstr("data.ostrelo_space\n"));
  // A space that devhost does not manage.
  ASSERT_EQ(h.Devhost({"apply", h.Write("s.json", kSpace), "--auto-approve"}).status, 0);
  ASSERT_EQ(h.Devhost({"state", "rm", "ostrelo_space.main"}).status, 0);
  const std::string id = SpaceId(h);
  // The data source finds the space by name alone; the chart takes its ID from the result.
  const std::string config = h.Write("c.json", R"({
    "data": {"ostrelo_space": {"prod": {"name": "Production"}}},
    "resource": {"ostrelo_space_chart": {"cpu": {"space_id": "${data.ostrelo_space.prod.id}",
      "name": "CPU", "type": "line", "stream": [{"metric": "cpu", "source": "*"}]}}}})");
  // Without --detailed-exitcode, a plan that has changes still ends with 0.
  Outcome plan = h.Devhost({"plan", config});
  ASSERT_EQ(plan.status, 0) << plan.err;
  // The real ID already appears in the plan, so the data source was read before the apply.
  EXPECT_THAT(plan.out, testing::ContainsRegex("space_id: +\"" + id + "\"\n"));
  ASSERT_EQ(h.Devhost({"apply", config, "--auto-approve"}).status, 0);
  Outcome show = h.Devhost({"show"});
  EXPECT_THAT(show.out, HasSubstr("Data sources (read on every plan, never created or "
                                  "destroyed):\n\ndata.ostrelo_space.prod:\n  id = " +
                                  id + "\n"));
  Outcome destroy = h.Devhost({"destroy", "--auto-approve"});
  ASSERT_EQ(destroy.status, 0) << destroy.err;
  // Only the chart counts; the space read as data is not among the destroyed resources.
  EXPECT_THAT(destroy.out, HasSubstr("Destroy complete! Resources: 1 destroyed."));
  EXPECT_EQ(SpaceId(h), id);
}

TEST(DevhostAdoptEndToEnd, PlansAndMessagesPeopleCanRead) {
  Harness h;
  SKIP_WITHOUT_OSTRELO(h);
  // Builds a chart with two streams of the same metric. The first source is fixed at "web-1" and
  // only the second varies, so two calls differ in one stream.
  auto chart = [](const std::string& second_source) {
    return R"({"resource": {"ostrelo_space": {"main": {"name": "Demo"}},
      "ostrelo_space_chart": {"web": {"space_id": "${ostrelo_space.main.id}", "name": "Web",
        "type": "line", "stream": [{"metric": "web.latency", "source": "web-1"},
                                   {"metric": "web.latency", "source": ")" +
           second_source + R"("}]}}}})";
  };
  ASSERT_EQ(h.Devhost({"apply", h.Write("c.json", chart("web-2")), "--auto-approve"}).status, 0);
  // One stream's source changes: that stream goes, a new one comes; the
  // other one is not listed field by field.
  Outcome plan = h.Devhost({"plan", h.Write("c.json", chart("web-3"))});
  ASSERT_EQ(plan.status, 0) << plan.err;
  // Streams are keyed by a number, and a changed one shows up as a removal plus an addition, not
  // as an edit in place.
  EXPECT_THAT(plan.out, testing::ContainsRegex("stream\\.[0-9]+: +\\(removed\\)\n"));
  EXPECT_THAT(plan.out, testing::ContainsRegex("stream\\.[0-9]+: +\\(added\\)\n"));
  EXPECT_THAT(plan.out, HasSubstr("          source: \"web-2\"\n"));
  EXPECT_THAT(plan.out, HasSubstr("          source: \"web-3\"\n"));
  // The metric is equal in the old and the new stream, so a field by field comparison would print
  // it as a change to itself.
  EXPECT_THAT(plan.out, Not(HasSubstr("\"web.latency\" => \"web.latency\"")));
  // The stream with this source did not change and must not appear in the plan at all.
  EXPECT_THAT(plan.out, Not(HasSubstr("\"web-1\"")));

  // The plugin's message about the whole resource takes its address.
  Outcome bad = h.Devhost({"validate", h.Write("bad.json", R"({"resource": {
    "ostrelo_space": {"a": {"name": "A", "colour": "red"}}}})")});
  EXPECT_EQ(bad.status, 1);
  // Compared as a whole, so any further output on the error stream would fail the test too.
  EXPECT_EQ(bad.err, "\nError: ostrelo_space.a: invalid or unknown key: colour\n");

  ASSERT_EQ(h.Devhost({"destroy", "--auto-approve"}).status, 0);
  // The first destroy emptied the state, so this one has nothing to do and still succeeds.
  Outcome nothing = h.Devhost({"destroy", "--auto-approve"});
  EXPECT_EQ(nothing.status, 0);
  EXPECT_EQ(nothing.out, "Nothing to destroy: " + h.state_path() + " holds no objects.\n");
}

}  // namespace
}  // namespace devhost_e2e
