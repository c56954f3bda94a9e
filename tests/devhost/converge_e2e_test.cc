// devhost end to end: every change that apply reports as made is held by
// the service, and the plan after it is empty. Each test applies a
// configuration, changes it, checks that the plan shows exactly that change,
// applies it, checks what the stand-in service holds, and plans again. An
// object whose identity moves to another address is made once and kept, and
// what can be known to be wrong is refused before anything is made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "devhost_testing.h"
#include "toolkit/schema/hashcode.h"

namespace devhost_e2e {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;

// The code of a condition whose hash text is `text`.
std::string Code(const std::string& text) { return std::to_string(schema::HashCode(text)); }

// The lines of a plan that belong to the resource whose header is `header`
// ("  ~ ostrelo_alert.hot"), up to the blank line after them.
std::string Section(const std::string& plan, const std::string& header) {
  const size_t from = plan.find(header + "\n");
  if (from == std::string::npos) return "";
  const size_t to = plan.find("\n\n", from);
  return plan.substr(from, to == std::string::npos ? std::string::npos : to - from + 1);
}

class ConvergeTest : public ::testing::Test {
 protected:
  // Applies `config` (which must change something) and expects the next
  // plan to be empty.
  void ApplyAndSettle(const Json& config) {
    const std::string path = h_.Write("c.json", config.dump(2));
    Outcome apply = h_.Devhost({"apply", path, "--auto-approve"});
    ASSERT_EQ(apply.status, 0) << apply.out << apply.err;
    EXPECT_THAT(apply.out, HasSubstr("Apply complete!"));
    ExpectNoChanges(path);
  }
  void ExpectNoChanges(const std::string& path) {
    Outcome again = h_.Devhost({"plan", path, "--detailed-exitcode"});
    EXPECT_EQ(again.status, 0) << again.out << again.err;
    EXPECT_THAT(again.out, HasSubstr("No changes."));
  }
  // The plan of `config`, which must show changes.
  std::string PlanOf(const Json& config) {
    const std::string path = h_.Write("c.json", config.dump(2));
    Outcome plan = h_.Devhost({"plan", path, "--detailed-exitcode"});
    EXPECT_EQ(plan.status, 2) << plan.out << plan.err;
    return plan.out;
  }

  Harness h_;
};

// Removing an alert's attribute block and all its conditions, and a
// metric's attribute block, clears them at the service.
TEST_F(ConvergeTest, RemovedBlocksAreCleared) {
  SKIP_WITHOUT_OSTRELO(h_);
  Json config = Json::parse(R"({"resource": {
    "ostrelo_alert": {"hot": {"name": "cpu.hot",
      "condition": [{"type": "above", "metric_name": "cpu", "threshold": 90},
                    {"type": "below", "metric_name": "cpu", "threshold": 1}],
      "attributes": [{"runbook_url": "https://runbooks.example.com/cpu"}]}},
    "ostrelo_metric": {"cpu": {"name": "cpu.load", "type": "gauge",
      "attributes": [{"color": "#EBCB8B", "display_units_short": "%"}]}}}})");
  ApplyAndSettle(config);

  Json& alert = config["resource"]["ostrelo_alert"]["hot"];
  alert.erase("condition");
  alert.erase("attributes");
  config["resource"]["ostrelo_metric"]["cpu"].erase("attributes");
  const std::string plan = PlanOf(config);
  const std::string alert_plan = Section(plan, "  ~ ostrelo_alert.hot");
  EXPECT_THAT(alert_plan, ContainsRegex("\n      attributes\\.#: +\"1\" => \"0\"\n"));
  EXPECT_THAT(alert_plan, ContainsRegex("\n      attributes\\.0: +\\(removed\\)\n +runbook_url: +"
                                        "\"https://runbooks"));
  EXPECT_THAT(alert_plan, ContainsRegex("\n      condition\\.#: +\"2\" => \"0\"\n"));
  const std::string metric_plan = Section(plan, "  ~ ostrelo_metric.cpu");
  EXPECT_THAT(metric_plan, ContainsRegex("\n      attributes\\.#: +\"1\" => \"0\"\n"));
  EXPECT_THAT(metric_plan, ContainsRegex("\n      attributes\\.0: +\\(removed\\)\n +color: +\"#EBCB8B\"\n"));
  EXPECT_THAT(plan, HasSubstr("Plan: 0 to add, 2 to change, 0 to destroy."));

  ApplyAndSettle(config);
  const Json held = h_.Get("alerts/1");
  EXPECT_EQ(held["conditions"], Json::array()) << held;
  EXPECT_FALSE(held.value("attributes", Json::object()).contains("runbook_url")) << held;
  const Json metric = h_.Get("metrics/cpu.load");
  const Json attributes = metric.value("attributes", Json::object());
  EXPECT_FALSE(attributes.contains("color")) << metric;
  EXPECT_EQ(attributes.value("display_units_short", std::string()), "") << metric;
}

// A metric's new name is a new metric: the old one is deleted.
TEST_F(ConvergeTest, RenamedMetricIsReplaced) {
  SKIP_WITHOUT_OSTRELO(h_);
  Json config = Json::parse(R"({"resource": {
    "ostrelo_metric": {"cpu": {"name": "cpu.load", "type": "gauge"}}}})");
  ApplyAndSettle(config);

  config["resource"]["ostrelo_metric"]["cpu"]["name"] = "cpu.load.avg";
  const std::string plan = PlanOf(config);
  const std::string metric_plan = Section(plan, "-/+ ostrelo_metric.cpu");
  EXPECT_THAT(
      metric_plan,
      ContainsRegex("name: +\"cpu\\.load\" => \"cpu\\.load\\.avg\" \\(forces new resource\\)"));
  EXPECT_THAT(plan, HasSubstr("Plan: 1 to add, 0 to change, 1 to destroy."));

  ApplyAndSettle(config);
  const Json metrics = h_.Get("metrics");
  ASSERT_EQ(metrics["metrics"].size(), 1u) << metrics;
  EXPECT_EQ(metrics["metrics"][0]["name"], "cpu.load.avg");
}

// Empty settings converge, whether made empty or empty from the start.
TEST_F(ConvergeTest, EmptySettingsConverge) {
  SKIP_WITHOUT_OSTRELO(h_);
  Json config = Json::parse(R"({"resource": {"ostrelo_service": {
    "quiet": {"type": "mail", "title": "Quiet", "settings": "{}"},
    "pager": {"type": "mail", "title": "Pager", "settings": "{\"to\": \"ops@example.com\"}"}}}})");
  ApplyAndSettle(config);

  config["resource"]["ostrelo_service"]["pager"]["settings"] = "{}";
  const std::string plan = PlanOf(config);
  EXPECT_THAT(Section(plan, "  ~ ostrelo_service.pager"),
              HasSubstr("      settings: <sensitive> => <sensitive>\n"));
  EXPECT_THAT(plan, Not(HasSubstr("ostrelo_service.quiet\n")));
  EXPECT_THAT(plan, HasSubstr("Plan: 0 to add, 1 to change, 0 to destroy."));

  ApplyAndSettle(config);
  for (const char* id : {"1", "2"}) {
    const Json held = h_.Get(std::string("services/") + id);
    EXPECT_EQ(held.value("settings", Json::object()), Json::object()) << held;
  }
}

// A condition that the service holds without its optional fields (the
// plugin sends no empty source or summary function) is the configured one.
TEST_F(ConvergeTest, ConditionsWithoutOptionalFieldsConverge) {
  SKIP_WITHOUT_OSTRELO(h_);
  Json config = Json::parse(R"({"resource": {"ostrelo_alert": {"hot": {"name": "cpu.hot",
    "condition": [{"type": "above", "metric_name": "cpu", "source": "web*", "threshold": 90,
                   "duration": 60, "summary_function": "max"}]}}}})");
  ApplyAndSettle(config);

  config["resource"]["ostrelo_alert"]["hot"]["condition"] =
      Json::parse(R"([{"type": "above", "metric_name": "cpu", "threshold": 90}])");
  const std::string plan = PlanOf(config);
  const std::string alert_plan = Section(plan, "  ~ ostrelo_alert.hot");
  const std::string old_code = Code("above-cpu-web*-false-60-90.000000-max-");
  const std::string new_code = Code("above-cpu--false-0-90.000000--");
  // The old element goes whole, with the fields it held; the new one comes
  // with only the fields it sets.
  EXPECT_THAT(alert_plan, ContainsRegex("condition\\." + old_code + ": +\\(removed\\)\n"));
  EXPECT_THAT(alert_plan, ContainsRegex(" +source: +\"web\\*\"\n"));
  EXPECT_THAT(alert_plan, ContainsRegex("condition\\." + new_code + ": +\\(added\\)\n"));
  EXPECT_THAT(plan, HasSubstr("Plan: 0 to add, 1 to change, 0 to destroy."));

  ApplyAndSettle(config);
  const Json held = h_.Get("alerts/1");
  ASSERT_EQ(held["conditions"].size(), 1u) << held;
  EXPECT_FALSE(held["conditions"][0].contains("source")) << held;
  EXPECT_FALSE(held["conditions"][0].contains("summary_function")) << held;
  const std::string state = ReadFile(h_.state_path());
  EXPECT_THAT(state, HasSubstr("\"condition." + new_code + ".type\": \"above\""));
}

// Settings the service could not hold are refused by validate and plan,
// naming the resource and the argument, before anything is read or sent.
TEST_F(ConvergeTest, InvalidSettingsAreRefusedAtValidation) {
  SKIP_WITHOUT_OSTRELO(h_);
  struct Case {
    std::string settings;
    std::string error;
  };
  const Case cases[] = {
      {"", "settings: is empty: write a JSON object of texts"},
      {"xyz", "settings: is not valid JSON: invalid character 'x' at offset 0 of JSON input"},
      {"{bad", "settings: is not valid JSON: invalid character 'b' at offset 1 of JSON input"},
      {R"({"a":"1"} trailing)",
       "settings: is not valid JSON: invalid character 't' at offset 10 of JSON input"},
      {R"(["a"])", "settings: must be a JSON object of texts, not an array"},
      {R"({"port": 25})", R"(settings: the value of "port" must be a text, not a number)"},
  };
  for (const Case& c : cases) {
    Json config;
    config["resource"]["ostrelo_service"]["pager"] = {
        {"type", "mail"}, {"title", "Pager"}, {"settings", c.settings}};
    const std::string path = h_.Write("c.json", config.dump());
    for (const char* command : {"validate", "plan"}) {
      Outcome r = h_.Devhost({command, path});
      EXPECT_EQ(r.status, 1) << command << " " << c.settings << "\n" << r.out;
      EXPECT_THAT(r.err, HasSubstr("Error: ostrelo_service.pager: " + c.error))
          << command << " " << c.settings;
    }
  }
  EXPECT_EQ(h_.RequestLog(), Json::array());
}

// The API requests that change something (anything but reads).
size_t Changes(Harness& h) {
  size_t n = 0;
  for (const Json& r : h.RequestLog()) n += r.value("method", "") != "GET" ? 1 : 0;
  return n;
}

TEST(DevhostConverges, AMetricRenamedInTheFileKeepingItsNameIsMadeOnce) {
  Harness h;
  SKIP_WITHOUT_OSTRELO(h);
  auto config = [](const std::string& address) {
    return R"({"resource": {"ostrelo_metric": {")" + address +
           R"(": {"name": "web.cpu", "type": "gauge"}}}})";
  };
  Outcome first = h.Devhost({"apply", h.Write("c.json", config("cpu")), "--auto-approve"});
  ASSERT_EQ(first.status, 0) << first.out << first.err;

  const std::string renamed = h.Write("c.json", config("processor"));
  Outcome apply = h.Devhost({"apply", renamed, "--auto-approve"});
  ASSERT_EQ(apply.status, 0) << apply.out << apply.err;
  EXPECT_THAT(apply.out, HasSubstr("Apply complete! Resources: 1 added, 0 changed, 1 destroyed."));
  // The delete of the old address is over before the new one is made.
  const size_t destroyed = apply.out.find("ostrelo_metric.cpu: Destruction complete");
  const size_t creating = apply.out.find("ostrelo_metric.processor: Creating...");
  ASSERT_NE(destroyed, std::string::npos) << apply.out;
  EXPECT_LT(destroyed, creating) << apply.out;

  const Json metrics = h.Get("metrics");
  ASSERT_EQ(metrics["metrics"].size(), 1u) << metrics.dump();
  EXPECT_EQ(metrics["metrics"][0]["name"], "web.cpu");
  Outcome plan = h.Devhost({"plan", renamed, "--detailed-exitcode"});
  EXPECT_EQ(plan.status, 0) << plan.out << plan.err;
  EXPECT_THAT(plan.out, HasSubstr("No changes."));
}

TEST(DevhostConverges, WhatCanBeKnownWrongIsRefusedBeforeAnythingIsMade) {
  Harness h;
  SKIP_WITHOUT_OSTRELO(h);
  struct Case {
    std::string resources;  // the "resource" object
    std::string error;
  };
  const Case cases[] = {
      {R"("ostrelo_space": {"w": {"name": "W"}},
          "ostrelo_space_chart": {"c": {"space_id": "${ostrelo_space.w.id}", "type": "line",
                                        "name": "${ostrelo_space.w.nope}"}})",
       "Error: ostrelo_space_chart.c: name: reference ${ostrelo_space.w.nope}: ostrelo_space.w "
       "has no attribute \"nope\""},
      {R"("ostrelo_space": {"w": {"name": "W"}},
          "ostrelo_alert": {"a": {"name": "high", "rearm_seconds": 1.5,
                                  "condition": [{"type": "above", "metric_name": "m",
                                                 "threshold": 1}]}})",
       "Error: ostrelo_alert.a: cannot parse 'rearm_seconds' as int: 1.5 is not a whole number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    const std::string config = h.Write("c.json", R"({"resource": {)" + c.resources + "}}");
    for (const char* command : {"validate", "plan", "apply"}) {
      SCOPED_TRACE(command);
      std::vector<std::string> args = {command, config};
      if (std::string(command) == "apply") args.push_back("--auto-approve");
      Outcome r = h.Devhost(args);
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      EXPECT_THAT(r.err, HasSubstr(c.error));
    }
    EXPECT_EQ(Changes(h), 0u);
    EXPECT_EQ(h.Count("spaces", "spaces"), 0u);
  }
}

}  // namespace
}  // namespace devhost_e2e
