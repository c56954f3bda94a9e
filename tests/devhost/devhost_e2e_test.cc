// devhost end to end: the built devhost, the built plugin and the stand-in
// service, the way a user runs them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>

#include "devhost_testing.h"

namespace devhost_e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A space with a chart that references it, a metric, and a service that is
// not referenced (so replacing it waits for nothing else).
std::string Config(const std::string& space_name, const std::string& service_type) {
  return R"({
  "resource": {
    "ostrelo_space": {"main": {"name": ")" +
         space_name + R"("}},
    "ostrelo_space_chart": {
      "cpu": {"space_id": "${ostrelo_space.main.id}", "name": "CPU", "type": "line",
              "stream": [{"metric": "cpu.load", "source": "*"}]}
    },
    "ostrelo_metric": {"cpu": {"name": "cpu.load", "type": "gauge"}},
    "ostrelo_service": {"pager": {"type": ")" +
         service_type + R"(", "title": "On call",
                                  "settings": "{\"addresses\": \"ops@example.com\"}"}}
  }
})";
}

TEST(DevhostEndToEnd, CreateReplanUpdateReplaceDestroy) {
  Harness h;
  SKIP_WITHOUT_OSTRELO(h);
  const std::string config = h.Write("c.json", Config("Demo", "mail"));

  Outcome plan = h.Devhost({"plan", config, "--detailed-exitcode"});
  ASSERT_EQ(plan.status, 2) << plan.out << plan.err;
  // The chart's space is not made yet: its id is known only after apply.
  EXPECT_THAT(plan.out, HasSubstr("  + ostrelo_space_chart.cpu\n"));
  EXPECT_THAT(plan.out, HasSubstr("      space_id:"));
  EXPECT_THAT(plan.out, testing::ContainsRegex("space_id: +<computed>\n"));
  EXPECT_THAT(plan.out, HasSubstr("Plan: 4 to add, 0 to change, 0 to destroy."));

  Outcome apply = h.Devhost({"apply", config, "--auto-approve"});
  ASSERT_EQ(apply.status, 0) << apply.out << apply.err;
  EXPECT_THAT(apply.out, HasSubstr("ostrelo_space.main: Creating..."));
  EXPECT_THAT(apply.out, HasSubstr("Apply complete! Resources: 4 added, 0 changed, 0 destroyed."));
  const Json spaces = h.Get("spaces");
  ASSERT_EQ(spaces["spaces"].size(), 1u);
  const std::string space_id = std::to_string(spaces["spaces"][0]["id"].get<int64_t>());
  const Json charts = h.Get("spaces/" + space_id + "/charts");
  ASSERT_TRUE(charts.is_array()) << charts.dump();
  EXPECT_EQ(charts.size(), 1u);

  // The state file of that run is what the next run reads.
  Outcome show = h.Devhost({"show", "--json"});
  ASSERT_EQ(show.status, 0);
  const Json state = Json::parse(show.out);
  bool chart_found = false;
  bool service_found = false;
  for (const Json& r : state["resources"]) {
    if (r["address"] == "ostrelo_space_chart.cpu") {
      chart_found = true;
      EXPECT_EQ(r["attributes"]["space_id"], space_id);
      EXPECT_EQ(r["depends_on"], Json::array({"ostrelo_space.main"}));
    }
    if (r["address"] == "ostrelo_service.pager") {
      service_found = true;
      EXPECT_EQ(r["sensitive"], Json::array({"settings"}));
      EXPECT_FALSE(r["attributes"].contains("settings")) << r.dump();
      EXPECT_EQ(r["attributes"]["title"], "On call");
    }
  }
  EXPECT_TRUE(chart_found) << show.out;
  EXPECT_TRUE(service_found) << show.out;
  // The service's settings are sensitive: show hides them as plans do,
  // while the state file keeps them for the plugin.
  Outcome text = h.Devhost({"show"});
  ASSERT_EQ(text.status, 0);
  EXPECT_THAT(text.out, HasSubstr("ostrelo_service.pager:\n"));
  EXPECT_THAT(text.out, HasSubstr("  settings = <sensitive>\n"));
  EXPECT_THAT(text.out, HasSubstr("  title = On call\n"));
  EXPECT_THAT(text.out, Not(HasSubstr("ops@example.com")));
  EXPECT_THAT(show.out, Not(HasSubstr("ops@example.com")));
  EXPECT_THAT(ReadFile(h.state_path()), HasSubstr("ops@example.com"));

  Outcome again = h.Devhost({"plan", config, "--detailed-exitcode"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("No changes."));
  EXPECT_THAT(again.out, HasSubstr("ostrelo_space.main: Refreshing state... (ID: " + space_id));

  // Renaming the space is an update in place.
  const std::string renamed = h.Write("c.json", Config("Operations", "mail"));
  Outcome update = h.Devhost({"apply", renamed, "--auto-approve"});
  ASSERT_EQ(update.status, 0) << update.out << update.err;
  EXPECT_THAT(update.out,
              HasSubstr("  ~ ostrelo_space.main\n      name: \"Demo\" => \"Operations\"\n"));
  EXPECT_THAT(update.out, HasSubstr("Apply complete! Resources: 0 added, 1 changed, 0 destroyed."));
  EXPECT_EQ(h.Get("spaces/" + space_id)["name"], "Operations");

  // A service's type cannot change in place: it is replaced.
  const std::string retyped = h.Write("c.json", Config("Operations", "slack"));
  Outcome replace = h.Devhost({"apply", retyped, "--auto-approve"});
  ASSERT_EQ(replace.status, 0) << replace.out << replace.err;
  EXPECT_THAT(replace.out, HasSubstr("-/+ ostrelo_service.pager\n"));
  EXPECT_THAT(replace.out, HasSubstr("\"mail\" => \"slack\" (forces new resource)"));
  EXPECT_THAT(replace.out, HasSubstr("<sensitive>"));
  EXPECT_THAT(replace.out, Not(HasSubstr("ops@example.com")));
  EXPECT_THAT(replace.out,
              HasSubstr("Apply complete! Resources: 1 added, 0 changed, 1 destroyed."));
  const Json services = h.Get("services");
  ASSERT_EQ(services["services"].size(), 1u);
  EXPECT_EQ(services["services"][0]["type"], "slack");
  // The replacement recorded its sensitive settings afresh.
  EXPECT_THAT(h.Devhost({"show"}).out, Not(HasSubstr("ops@example.com")));

  Outcome destroy = h.Devhost({"destroy", "--auto-approve"});
  ASSERT_EQ(destroy.status, 0) << destroy.out << destroy.err;
  EXPECT_THAT(destroy.out, HasSubstr("Destroy complete! Resources: 4 destroyed."));
  EXPECT_EQ(h.Count("spaces", "spaces"), 0u);
  EXPECT_EQ(h.Count("metrics", "metrics"), 0u);
  EXPECT_EQ(h.Count("services", "services"), 0u);
  Outcome empty = h.Devhost({"show"});
  EXPECT_EQ(empty.out, "The state is empty: devhost manages no objects here.\n");
  // The state file holds attribute values: only its owner may read it.
  struct stat st;
  ASSERT_EQ(stat(h.state_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DevhostEndToEnd, AFailedCreateKeepsTheRestAndAReRunCompletes) {
  Harness h;
  SKIP_WITHOUT_OSTRELO(h);
  const std::string config = h.Write("c.json", R"({"resource": {
    "ostrelo_space": {"main": {"name": "Demo"}},
    "ostrelo_service": {"pager": {"type": "mail", "title": "On call",
                                  "settings": "{\"addresses\": \"ops@example.com\"}"}},
    "ostrelo_alert": {"high": {"name": "cpu.high", "services": ["${ostrelo_service.pager.id}"],
                               "condition": [{"type": "above", "metric_name": "cpu.load",
                                              "threshold": 90}]}}}})");
  h.AddFault(Json{{"method", "POST"},
                  {"path", "/v1/alerts"},
                  {"status", 503},
                  {"body", R"({"errors":{"request":["try again later"]}})"},
                  {"count", 1}});
  Outcome first = h.Devhost({"apply", config, "--auto-approve"});
  EXPECT_EQ(first.status, 1);
  EXPECT_THAT(first.err, HasSubstr("Error: ostrelo_alert.high: Error creating Ostrelo alert"));
  EXPECT_THAT(first.err, HasSubstr("try again later"));
  EXPECT_THAT(first.out, Not(HasSubstr("Apply complete!")));
  const std::string state = ReadFile(h.state_path());
  EXPECT_THAT(state, HasSubstr("\"ostrelo_space.main\""));
  EXPECT_THAT(state, HasSubstr("\"ostrelo_service.pager\""));
  EXPECT_THAT(state, Not(HasSubstr("\"ostrelo_alert.high\"")));

  Outcome second = h.Devhost({"apply", config, "--auto-approve"});
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  EXPECT_THAT(second.out, HasSubstr("Plan: 1 to add, 0 to change, 0 to destroy."));
  EXPECT_THAT(second.out, HasSubstr("Apply complete! Resources: 1 added, 0 changed, 0 destroyed."));
  EXPECT_EQ(h.Count("alerts", "alerts"), 1u);
  EXPECT_EQ(h.Devhost({"plan", config, "--detailed-exitcode"}).status, 0);
  EXPECT_EQ(h.Devhost({"destroy", "--auto-approve"}).status, 0);
  EXPECT_EQ(h.Count("alerts", "alerts"), 0u);
  EXPECT_EQ(h.Count("spaces", "spaces"), 0u);
}

TEST(DevhostEndToEnd, CtrlCDuringALongWaitStopsAndSaves) {
  sandbox::Options slow;
  // A new space stays invisible to reads for a long time: its create waits.
  slow.delays.create_reads = 1000000;
  Harness h(slow);
  SKIP_WITHOUT_OSTRELO(h);
  const std::string config = h.Write("c.json", R"({"resource": {
    "ostrelo_space": {"main": {"name": "Slow"}},
    "ostrelo_space_chart": {"cpu": {"space_id": "${ostrelo_space.main.id}", "name": "CPU",
                                    "type": "line"}}}})");
  std::unique_ptr<host::ChildProcess> run = h.Start({"apply", config, "--auto-approve"});
  ASSERT_NE(run, nullptr);
  ASSERT_TRUE(run->Stdout().WaitForText("ostrelo_space.main: Creating...", 60s))
      << run->Stdout().Text() << run->Stderr().Text();
  // The plugin is in its wait once the service has answered its reads of
  // the new space with 404 a few times.
  ASSERT_TRUE(h.WaitForRequests("GET", "/v1/spaces/[0-9]+", 2)) << h.RequestLog().dump();
  run->Signal(SIGINT);
  // The create waits up to a minute for the space to show; the stop ends
  // that wait, so devhost ends well before it.
  std::optional<int> status = run->Wait(50s);
  ASSERT_TRUE(status.has_value()) << "devhost did not stop";
  EXPECT_EQ(*status, 1);
  run->Stderr().WaitForEnd(10s);
  const std::string err = run->Stderr().Text();
  EXPECT_THAT(err, HasSubstr("Interrupt received"));
  EXPECT_THAT(err, HasSubstr("interrupted: the run stopped before it finished"));
  // The space was made before the stop; the state knows it, the chart was
  // never started.
  const std::string state = ReadFile(h.state_path());
  EXPECT_THAT(state, HasSubstr("\"ostrelo_space.main\""));
  EXPECT_THAT(state, Not(HasSubstr("\"ostrelo_space_chart.cpu\"")));
  EXPECT_EQ(h.Count("spaces", "spaces"), 1u);
}

// A service that accepts requests and then says nothing: each request ends
// at the stall limit (set short here), the run fails with the stall named,
// and the state keeps what it held.
TEST(DevhostEndToEnd, AStalledServiceFailsAtTheLimitAndTheStateIsKept) {
  Harness h;
  SKIP_WITHOUT_OSTRELO(h);
  auto config = [&](const std::string& name) {
    return h.Write("c.json", R"({"resource": {"ostrelo_space": {
      "a": {"name": "A"}, "b": {"name": ")" + name + R"("}}}})");
  };
  ASSERT_EQ(h.Devhost({"apply", config("B"), "--auto-approve"}).status, 0);
  const std::string before = ReadFile(h.state_path());

  h.SetEnv("OSTRELO_STALL_TIMEOUT", "300ms");
  h.Configure(Json{{"latency_ms", 5000}});
  const std::string renamed = config("B2");
  for (const char* command : {"refresh", "apply"}) {
    SCOPED_TRACE(command);
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> args = {command, renamed};
    if (std::string(command) == "apply") args.push_back("--auto-approve");
    Outcome r = h.Devhost(args);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_THAT(r.err, HasSubstr("no data from the service for 300ms"));
    EXPECT_EQ(ReadFile(h.state_path()), before);
  }
  h.Configure(Json{{"latency_ms", 0}});
}

}  // namespace
}  // namespace devhost_e2e
