// devhost end to end, on plans that must converge: an object whose identity
// moves to another address is made once and kept, and what can be known to
// be wrong is refused before anything is made.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_support.h"

namespace devhost_e2e {
namespace {

using ::testing::HasSubstr;

// The API requests that change something (anything but reads).
size_t Changes(Harness& h) {
  size_t n = 0;
  for (const Json& r : h.Requests()) n += r.value("method", "") != "GET" ? 1 : 0;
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
