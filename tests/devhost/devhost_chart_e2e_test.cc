// A chart's edits through devhost, the plugin and the stand-in service: an
// edit inside a stream and the removal of bounds and streams are planned
// exactly, made at the service, and followed by "No changes.".
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "devhost_testing.h"

namespace devhost_e2e {
namespace {

using ::testing::HasSubstr;

// The code of a stream: CRC-32 (IEEE 802.3) of "METRIC-SOURCE-COMPOSITE-",
// bit by bit, independent of the plugin's.
std::string StreamCode(const std::string& text) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : text) {
    crc ^= c;
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return std::to_string(crc ^ 0xFFFFFFFFu);
}

// A space and one chart in it with `chart` as the chart's further keys.
std::string Config(const std::string& chart) {
  return R"({"resource": {
  "ostrelo_space": {"web": {"name": "Web"}},
  "ostrelo_space_chart": {"c": {"space_id": "${ostrelo_space.web.id}", "name": "C",
                                "type": "line")" +
         chart + R"(}}}})";
}

// The chart as the service holds it (the space is the first one made).
Json Chart(Harness& h) {
  const Json charts = h.Get("spaces/1/charts");
  EXPECT_TRUE(charts.is_array() && charts.size() == 1) << charts.dump();
  return charts.is_array() && !charts.empty() ? charts[0] : Json();
}

// The chart's attributes in devhost's state.
Json ChartState(Harness& h) {
  Outcome show = h.Devhost({"show", "--json"});
  EXPECT_EQ(show.status, 0) << show.err;
  const Json state = Json::parse(show.out);
  for (const Json& r : state["resources"]) {
    if (r["address"] == "ostrelo_space_chart.c") return r["attributes"];
  }
  ADD_FAILURE() << "no chart in the state: " << show.out;
  return Json();
}

// Applies `config` (which must change exactly what `plan` shows for the
// chart), then checks that the next plan is empty.
void ApplyExpectingPlan(Harness& h, const std::string& config, const std::string& plan) {
  const std::string path = h.Write("c.json", config);
  Outcome planned = h.Devhost({"plan", path, "--detailed-exitcode"});
  EXPECT_EQ(planned.status, 2) << planned.out << planned.err;
  const std::string shown = "  ~ ostrelo_space_chart.c\n" + plan + "\n";
  EXPECT_THAT(planned.out, HasSubstr(shown + "Plan: 0 to add, 1 to change, 0 to destroy."));
  Outcome applied = h.Devhost({"apply", path, "--auto-approve"});
  ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
  EXPECT_THAT(applied.out,
              HasSubstr("Apply complete! Resources: 0 added, 1 changed, 0 destroyed."));
  Outcome again = h.Devhost({"plan", path, "--detailed-exitcode"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("No changes."));
}

TEST(DevhostChartEndToEnd, EditsInsideAStreamAreMade) {
  Harness h;
  SKIP_WITHOUT_OSTRELO(h);
  const std::string first = R"({"metric": "m1", "source": "*", "color": "#111111",
                               "name": "first", "period": 60, "min": 1, "max": 20})";
  const std::string m2 = R"({"metric": "m2"})";
  const std::string created =
      h.Write("c.json", Config(R"(, "stream": [)" + first + ", " + m2 + "]"));
  Outcome apply = h.Devhost({"apply", created, "--auto-approve"});
  ASSERT_EQ(apply.status, 0) << apply.out << apply.err;
  // Name and period are kept in the state; the bounds as the service holds
  // them.
  const std::string m1 = "stream." + StreamCode("m1-*--");
  Json state = ChartState(h);
  EXPECT_EQ(state[m1 + ".name"], "first");
  EXPECT_EQ(state[m1 + ".period"], "60");
  EXPECT_EQ(state[m1 + ".min"], "1");
  EXPECT_EQ(state[m1 + ".max"], "20");

  const std::string edited = R"({"metric": "m1", "source": "*", "color": "#222222",
                                "units_short": "rps", "name": "first", "period": 60,
                                "min": 1, "max": 30})";
  ApplyExpectingPlan(h, Config(R"(, "stream": [)" + edited + ", " + m2 + "]"),
                     "      " + m1 + ".color:       \"#111111\" => \"#222222\"\n" +  //
                         "      " + m1 + ".max:         \"20\" => \"30\"\n" +        //
                         "      " + m1 + ".units_short: \"\" => \"rps\"\n");
  const Json streams = Chart(h)["streams"];
  ASSERT_EQ(streams.size(), 2u) << streams.dump();
  const Json& held = streams[0]["metric"] == "m1" ? streams[0] : streams[1];
  EXPECT_EQ(held, Json::parse(R"({"metric":"m1","source":"*","color":"#222222",
                                  "units_short":"rps","min":1,"max":30})"));
  EXPECT_EQ(ChartState(h)[m1 + ".max"], "30");
}

TEST(DevhostChartEndToEnd, RemovedBoundsAndStreamsAreCleared) {
  Harness h;
  SKIP_WITHOUT_OSTRELO(h);
  const std::string created = h.Write(
      "c.json", Config(R"(, "min": 1, "max": 5, "stream": [{"metric": "m1"}, {"metric": "m2"}])"));
  Outcome apply = h.Devhost({"apply", created, "--auto-approve"});
  ASSERT_EQ(apply.status, 0) << apply.out << apply.err;
  ASSERT_EQ(Chart(h)["streams"].size(), 2u);

  // Every field of the two streams goes; only the chart's lines are checked
  // whole.
  const std::string path = h.Write("c.json", Config(""));
  Outcome planned = h.Devhost({"plan", path, "--detailed-exitcode"});
  EXPECT_EQ(planned.status, 2) << planned.out << planned.err;
  EXPECT_THAT(planned.out, testing::ContainsRegex("\n      max: +\"5\" => \"NaN\"\n"));
  EXPECT_THAT(planned.out, testing::ContainsRegex("\n      min: +\"1\" => \"NaN\"\n"));
  EXPECT_THAT(planned.out, testing::ContainsRegex("\n      stream.#: +\"2\" => \"0\"\n"));
  Outcome applied = h.Devhost({"apply", path, "--auto-approve"});
  ASSERT_EQ(applied.status, 0) << applied.out << applied.err;
  EXPECT_THAT(applied.out,
              HasSubstr("Apply complete! Resources: 0 added, 1 changed, 0 destroyed."));
  EXPECT_EQ(Chart(h), Json::parse(R"({"id":1,"name":"C","type":"line","streams":[]})"));
  Outcome again = h.Devhost({"plan", path, "--detailed-exitcode"});
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, HasSubstr("No changes."));
}

}  // namespace
}  // namespace devhost_e2e
