/*
 * Checks the chart resource at two levels: the hash and match functions directly on values, and
 * the whole resource through a Harness that validates, plans, applies and refreshes against a
 * service whose requests it records. A typical test creates a chart, hands the returned state to
 * the next step, and compares both the state attributes and the request bodies. Streams are
 * addressed in the state as "stream.CODE.field", so the expected keys are built with a separate
 * checksum routine. The fixture creates the space with ID 1 first, because the chart
 * configurations refer to it by that number.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "ostrelo/resource_space_chart.h"
#include "ostrelo/resource_testing.h"

namespace ostrelo {
namespace {

using base::MapList;
using base::ValueMap;
using ::testing::HasSubstr;
using ::testing::SizeIs;
using testsupport::Harness;
using testsupport::Json;
using testsupport::StateAttr;

constexpr char kType[] = "ostrelo_space_chart";

// CRC-32 (IEEE 802.3), bit by bit: an implementation independent of the
// one under test.
int64_t Crc32(const std::string& s) {
  // The register starts with all bits set and is inverted again on return, so the empty string
  // gives 0.
  uint32_t crc = 0xFFFFFFFFu;
  // Bytes are taken as unsigned: where char is signed, a byte of 0x80 or more would be
  // sign-extended and disturb the upper 24 bits of the register.
  for (unsigned char c : s) {
    crc ^= c;
    // The mask 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the
    // polynomial is applied without a branch. Both uses of crc on the right read the value from
    // before the shift.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  // Widening from an unsigned type keeps the code non-negative. This matters because
  // std::to_string of it becomes part of a state key.
  return static_cast<int64_t>(crc ^ 0xFFFFFFFFu);
}

TEST(SpaceChartHashTest, MetricSourceCompositeOnly) {
  struct Case {
    base::Value stream;
    std::string text;
  };
  // Each text is the metric, source and composite in that order, each followed by a dash. A metric
  // "cpu" alone therefore gives "cpu---", and a composite alone starts with the two dashes of the
  // empty metric and source. The second case also sets color and min, which must leave no trace in
  // the text.
  const Case cases[] = {
      {ValueMap{{"metric", "cpu"}}, "cpu---"},
      {ValueMap{{"metric", "cpu"}, {"source", "web*"}, {"color", "red"}, {"min", 0.0}},
       "cpu-web*--"},
      {ValueMap{{"composite", "s(\"a\", \"*\")"}}, "--s(\"a\", \"*\")-"},
      // The engine's reads give every attribute, unset texts as "".
      {ValueMap{{"metric", "m"}, {"source", ""}, {"composite", ""}, {"name", "n"}}, "m---"},
      {ValueMap{}, "---"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResourceOstreloSpaceChartHash(c.stream), Crc32(c.text)) << c.text;
  }
  // Other attributes do not change the element's identity.
  EXPECT_EQ(ResourceOstreloSpaceChartHash(ValueMap{{"metric", "a"}, {"color", "red"}}),
            ResourceOstreloSpaceChartHash(ValueMap{{"metric", "a"}, {"color", "blue"}}));
}

TEST(SpaceChartMatchTest, StreamNameAndPeriodOnlyWhereExpected) {
  client::SpaceChartStream sent;
  sent.Metric = "cpu";
  sent.Min = 0.0;
  // Stands for the same stream as the service shows it: identical except for a name and period
  // that were not sent.
  client::SpaceChartStream filled = sent;
  filled.Name = "cpu (avg)";
  filled.Period = 60;

  client::SpaceChart expected;
  expected.ID = 4;
  expected.Streams = std::vector<client::SpaceChartStream>{sent};
  client::SpaceChart read = expected;
  read.Streams = std::vector<client::SpaceChartStream>{filled};
  EXPECT_TRUE(ResourceOstreloSpaceChartMatches(expected, read));

  // A name the service showed before the update must still match.
  client::SpaceChart named = expected;
  named.Streams = std::vector<client::SpaceChartStream>{filled};
  // Copied from the chart read, so the name is the one thing that differs from the chart it is
  // compared with.
  client::SpaceChart renamed = read;
  (*renamed.Streams)[0].Name = "other";
  EXPECT_FALSE(ResourceOstreloSpaceChartMatches(named, renamed));

  // The exemption covers Name and Period alone. A color present on one side only is still a
  // mismatch.
  client::SpaceChart recolored = read;
  (*recolored.Streams)[0].Color = "red";
  EXPECT_FALSE(ResourceOstreloSpaceChartMatches(expected, recolored));

  // A list that is present but empty and a list that is absent are different values here, so a
  // chart expected to have an empty list does not match a reply without one.
  client::SpaceChart empty = expected;
  empty.Streams = std::vector<client::SpaceChartStream>{};
  client::SpaceChart absent = expected;
  absent.Streams.reset();
  EXPECT_FALSE(ResourceOstreloSpaceChartMatches(empty, absent));
  EXPECT_TRUE(ResourceOstreloSpaceChartMatches(empty, empty));

  // Fields of the chart itself are compared too, not just its streams.
  client::SpaceChart labelled = expected;
  labelled.Label = "x";
  EXPECT_FALSE(ResourceOstreloSpaceChartMatches(labelled, expected));
}

// A change from one configuration to another: what the plan holds (key:
// old, new), the one body sent, and then a refresh that keeps the state and
// an empty plan.
struct Converges {
  // Shown with each failure through SCOPED_TRACE, as the cases of a table run in one test.
  const char* name;
  // Both are complete configurations, not differences: an attribute that `from` has and `to` lacks
  // is a removal.
  ValueMap from, to;
  // Keys are flattened state names such as "stream.CODE.color", and values are the state's texts.
  // An unset bound reads "NaN", an unset text reads "".
  std::map<std::string, std::pair<std::string, std::string>> plan;
  // Compared as parsed JSON with the entire body, so an attribute that is sent without having
  // changed fails the case.
  const char* body;
  bool whole_plan = true;  // false: the plan holds at least `plan`
};

class SpaceChartTest : public ::testing::Test {
 protected:
  // The space is made through the service's API, not through the space resource. Tests that count
  // the requests of a create call ClearRequests first, to start from an empty record.
  void SetUp() override { h_.Api("POST", "/v1/spaces", {{"name", "home"}}); }

  ValueMap Chart(ValueMap extra) {
    ValueMap m{{"space_id", 1}, {"name", "load"}, {"type", "line"}};
    // Assignment lets `extra` replace a default as well as add to it: passing {"name", "renamed"}
    // yields a chart named "renamed" instead of "load".
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  }

  // Runs one Converges case on a new chart.
  void ExpectConverges(const Converges& c);

  // GoogleTest builds a new fixture for each test, so charts are numbered from 1 again. The cases
  // run by ExpectConverges within one test share this harness, and that routine accordingly checks
  // bodies but no paths.
  Harness h_;
};

// The second configuration drops the composite and passes, which shows that the error comes from
// the pair and not from the metric or the rest of the chart.
TEST_F(SpaceChartTest, ConflictingStreamIsRefusedByValidation) {
  plugin::ValidateResult r = h_.Validate(
      kType, Chart({{"stream", MapList{ValueMap{{"metric", "m"}, {"composite", "c"}}}}}));
  ASSERT_FALSE(r.errors.empty());
  EXPECT_THAT(r.errors[0].message(), HasSubstr("conflicts with"));
  EXPECT_TRUE(
      h_.Validate(kType, Chart({{"stream", MapList{ValueMap{{"metric", "m"}}}}})).errors.empty());
}

TEST_F(SpaceChartTest, Lifecycle) {
  // Three blocks that make two elements: the first two share the text "cpu-web*--" and differ only
  // in color, the third has the text "--sum(x)-".
  const MapList streams{
      ValueMap{{"metric", "cpu"},
               {"source", "web*"},
               {"color", "red"},
               {"min", 0.0},
               {"name", "never sent"},
               {"period", 60}},
      // Same metric, source and composite: the same element.
      ValueMap{{"metric", "cpu"},
               {"source", "web*"},
               {"color", "blue"},
               {"min", 0.0},
               {"name", "never sent"},
               {"period", 60}},
      ValueMap{{"composite", "sum(x)"}, {"max", 5.5}},
  };
  h_.ClearRequests();
  Harness::Applied created = h_.Create(kType, Chart({{"min", 0.0}, {"stream", streams}}));
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  EXPECT_EQ(created.state->ID, "1");
  auto changes = h_.Changes();
  ASSERT_THAT(changes, SizeIs(1));
  EXPECT_EQ(changes[0].path, "/v1/spaces/1/charts");
  const Json body = changes[0].body;
  EXPECT_FALSE(body.contains("min")) << body;  // zero counts as not set on create
  EXPECT_FALSE(body.contains("max")) << body;
  // Three blocks were configured, but the duplicate has already collapsed in the set, so two
  // streams are sent.
  ASSERT_EQ(body["streams"].size(), 2u) << body;
  for (const Json& s : body["streams"]) {
    EXPECT_FALSE(s.contains("name")) << s;
    EXPECT_FALSE(s.contains("period")) << s;
  }
  // The state keys follow from the code texts: "cpu-web*--" ends in two dashes because the
  // composite is empty, and "--sum(x)-" begins with two because metric and source are.
  const std::string cpu = std::to_string(Crc32("cpu-web*--"));
  const std::string sum = std::to_string(Crc32("--sum(x)-"));
  EXPECT_EQ(StateAttr(created.state, "stream.#"), "2");
  EXPECT_EQ(StateAttr(created.state, "stream." + cpu + ".metric"), "cpu");
  EXPECT_EQ(StateAttr(created.state, "stream." + sum + ".composite"), "sum(x)");
  // Stream bounds are tested only for NaN: 0 is sent.
  for (const Json& s : body["streams"]) {
    // No position in the list is assumed; a stream is recognised by whether it carries a metric.
    if (s.contains("metric")) {
      EXPECT_EQ(s["min"], 0) << s;
    } else {
      EXPECT_EQ(s["max"], 5.5) << s;
    }
  }

  Harness::Applied refreshed = h_.Refresh(kType, created.state);
  ASSERT_TRUE(refreshed.error.ok()) << refreshed.error.message();
  EXPECT_EQ(StateAttr(refreshed.state, "stream." + cpu + ".metric"), "cpu");
  // Of the two blocks that are one element, the chart holds the blue one.
  EXPECT_EQ(StateAttr(refreshed.state, "stream." + cpu + ".color"), "blue");
  // From here on the configuration lists just the two blocks that survived, blue cpu and the
  // composite. Compared with the refreshed state it then differs only in what each step below
  // changes.
  const ValueMap config = Chart({{"min", 0.0}, {"stream", MapList{streams[1], streams[2]}}});

  // Only the label changes: the body holds only "label".
  h_.ClearRequests();
  ValueMap labelled = config;
  labelled["label"] = "ops";
  Harness::Applied relabelled = h_.Change(kType, refreshed.state, labelled);
  ASSERT_TRUE(relabelled.error.ok()) << relabelled.error.message();
  EXPECT_EQ(StateAttr(relabelled.state, "label"), "ops");
  changes = h_.Changes();
  ASSERT_THAT(changes, SizeIs(1));
  EXPECT_EQ(changes[0].method, "PUT");
  EXPECT_EQ(changes[0].path, "/v1/spaces/1/charts/1");
  EXPECT_EQ(changes[0].body, Json::parse(R"({"label":"ops"})"));

  // Removing every stream sends an empty "streams" list, which the service
  // takes as "no streams".
  h_.ClearRequests();
  // Built from the labelled configuration, so the label and the zero min stay as they were. The
  // exact body below shows that neither is sent again.
  ValueMap bare = labelled;
  bare.erase("stream");
  Harness::Applied stripped = h_.Change(kType, relabelled.state, bare);
  ASSERT_TRUE(stripped.error.ok()) << stripped.error.message();
  ASSERT_THAT(h_.Changes(), SizeIs(1));
  EXPECT_EQ(h_.Changes()[0].body, Json::parse(R"({"streams":[]})"));
  EXPECT_EQ(StateAttr(stripped.state, "stream.#"), "0");
  // A state with "stream.#" of "0" and a configuration without any stream count as equal, so the
  // removal does not come back in the next plan.
  EXPECT_EQ(h_.Plan(kType, stripped.state, bare).diff, nullptr);

  h_.ClearRequests();
  Harness::Applied gone = h_.Destroy(kType, stripped.state);
  ASSERT_TRUE(gone.error.ok()) << gone.error.message();
  EXPECT_EQ(gone.state, nullptr);
  EXPECT_TRUE(h_.Logged("[INFO] Deleting Chart: 1/1"));
  EXPECT_EQ(h_.Changes()[0].path, "/v1/spaces/1/charts/1");
}

TEST_F(SpaceChartTest, BoundsOnCreateAndUpdate) {
  h_.ClearRequests();
  // 2.5 is exact in binary, so it can be compared for equality in the body and appears as "2.5" in
  // the state.
  Harness::Applied created = h_.Create(kType, Chart({{"min", 2.5}}));
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  EXPECT_EQ(h_.Changes()[0].body["min"], 2.5);
  EXPECT_EQ(StateAttr(created.state, "min"), "2.5");

  // An update that changes min to 0 sends 0.
  h_.ClearRequests();
  Harness::Applied zero = h_.Change(kType, created.state, Chart({{"min", 0.0}}));
  ASSERT_TRUE(zero.error.ok()) << zero.error.message();
  ASSERT_THAT(h_.Changes(), SizeIs(1));
  // Here zero is sent, unlike on create: what decides is that min changed from 2.5, not whether
  // its value is zero.
  EXPECT_EQ(h_.Changes()[0].body, Json::parse(R"({"min":0})"));
  EXPECT_EQ(StateAttr(zero.state, "min"), "0");

  // Nothing changed: no plan.
  Harness::Planned same = h_.Plan(kType, zero.state, Chart({{"min", 0.0}}));
  ASSERT_TRUE(same.error.ok());
  EXPECT_EQ(same.diff, nullptr);
}

// Applies the very diff that was compared with the case, then refreshes and plans again. A failed
// ASSERT returns from this function only, so the caller's loop goes on with the next case.
void SpaceChartTest::ExpectConverges(const Converges& c) {
  SCOPED_TRACE(c.name);
  Harness::Applied created = h_.Create(kType, c.from);
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  Harness::Planned planned = h_.Plan(kType, created.state, c.to);
  ASSERT_TRUE(planned.error.ok()) << planned.error.message();
  ASSERT_NE(planned.diff, nullptr);
  // The diff is reduced to plain pairs of old and new text, so that one map comparison finds
  // missing, extra and wrong entries alike.
  std::map<std::string, std::pair<std::string, std::string>> got;
  for (const auto& [k, e] : *planned.diff->Attributes) {
    // With whole_plan false, keys the case does not list are dropped here. A listed key that the
    // diff lacks still fails the comparison.
    if (c.whole_plan || c.plan.count(k)) got[k] = {e->Old, e->New};
  }
  EXPECT_EQ(got, c.plan);
  // Forgets the requests of the create, so that the single change counted below is the update.
  h_.ClearRequests();
  Harness::Applied applied = h_.Apply(kType, created.state, planned.diff);
  ASSERT_TRUE(applied.error.ok()) << applied.error.message();
  ASSERT_THAT(h_.Changes(), SizeIs(1));
  EXPECT_EQ(h_.Changes()[0].body, Json::parse(c.body));
  Harness::Applied again = h_.Refresh(kType, applied.state);
  ASSERT_TRUE(again.error.ok()) << again.error.message();
  // The refresh rebuilds the state from the service's reply. Equal attributes mean that the update
  // recorded what the service really holds.
  EXPECT_EQ(*again.state->Attributes, *applied.state->Attributes);
  EXPECT_EQ(h_.Plan(kType, again.state, c.to).diff, nullptr);
}

TEST_F(SpaceChartTest, EditsInsideAStreamAndRemovalsAreMade) {
  // The key comes from metric "m1", source "*" and an empty composite. Color, units and bounds are
  // not part of it, so editing them keeps the key, and the plan shows single fields changing
  // inside one element.
  const std::string m1 = "stream." + std::to_string(Crc32("m1-*--"));
  const ValueMap stream{{"metric", "m1"}, {"source", "*"}, {"color", "#111111"}};
  const ValueMap other{{"metric", "m2"}};
  auto with = [](ValueMap m, ValueMap extra) {
    for (auto& [k, v] : extra) m[k] = v;
    return m;
  };
  // Streams travel as a whole list: an edit of m1 sends the untouched m2 as well. A removal is
  // written according to the attribute: null for a bound of the chart, "" for the label, 0 for
  // related_space, [] for the streams. Inside a stream, a removed field is simply left out. The
  // zero bound never reached the service on create, yet the state holds "0", so its removal is
  // still planned and sent as null.
  const Converges cases[] = {
      {"colour, units and bound of one stream",
       Chart({{"stream", MapList{stream, other}}}),
       Chart({{"stream",
               MapList{with(stream, {{"color", "#222222"}, {"units_short", "rps"}, {"max", 20.0}}),
                       other}}}),
       {{m1 + ".color", {"#111111", "#222222"}},
        {m1 + ".units_short", {"", "rps"}},
        {m1 + ".max", {"NaN", "20"}}},
       R"({"streams":[{"metric":"m1","source":"*","color":"#222222","units_short":"rps",)"
       R"("max":20},{"metric":"m2"}]})"},
      {"a stream's colour and bound removed",
       Chart({{"stream", MapList{with(stream, {{"min", 1.0}})}}}),
       Chart({{"stream", MapList{ValueMap{{"metric", "m1"}, {"source", "*"}}}}}),
       {{m1 + ".color", {"#111111", ""}}, {m1 + ".min", {"1", "NaN"}}},
       R"({"streams":[{"metric":"m1","source":"*"}]})"},
      {"chart bounds removed",
       Chart({{"min", 1.0}, {"max", 20.0}}),
       Chart({}),
       {{"min", {"1", "NaN"}}, {"max", {"20", "NaN"}}},
       R"({"min":null,"max":null})"},
      {"a zero bound, never sent, removed",
       Chart({{"min", 0.0}}),
       Chart({}),
       {{"min", {"0", "NaN"}}},
       R"({"min":null})"},
      {"label removed",
       Chart({{"label", "x"}}),
       Chart({}),
       {{"label", {"x", ""}}},
       R"({"label":""})"},
      {"related space removed",
       Chart({{"related_space", 2}}),
       Chart({}),
       {{"related_space", {"2", "0"}}},
       R"({"related_space":0})"},
      {"every stream removed",
       Chart({{"stream", MapList{stream, other}}}),
       Chart({}),
       {{"stream.#", {"2", "0"}}, {m1 + ".color", {"#111111", ""}}},
       R"({"streams":[]})",
       false},
  };
  for (const Converges& c : cases) ExpectConverges(c);
}

// A stream's name and period live in the state only: kept there as
// configured, changed there without a request, and never sent.
TEST_F(SpaceChartTest, StreamNameAndPeriodAreKeptInTheState) {
  const std::string m1 = "stream." + std::to_string(Crc32("m1---"));
  ValueMap stream{{"metric", "m1"}, {"name", "first"}, {"period", 60}, {"min", 1.0}, {"max", 20.0}};
  Harness::Applied created = h_.Create(kType, Chart({{"stream", MapList{stream}}}));
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  for (const auto& [key, want] : std::map<std::string, std::string>{
           {".name", "first"}, {".period", "60"}, {".min", "1"}, {".max", "20"}}) {
    EXPECT_EQ(StateAttr(created.state, m1 + key), want) << key;
  }
  Harness::Applied refreshed = h_.Refresh(kType, created.state);
  ASSERT_TRUE(refreshed.error.ok()) << refreshed.error.message();
  // The service was never given the name and period, so equal attributes here mean that the
  // refresh carried both over from the prior state.
  EXPECT_EQ(*refreshed.state->Attributes, *created.state->Attributes);

  // The name is not part of the code text, so the element keeps its key and the plan is a change
  // of ".name" alone.
  stream["name"] = "second";
  h_.ClearRequests();
  Harness::Applied renamed =
      h_.Change(kType, refreshed.state, Chart({{"stream", MapList{stream}}}));
  ASSERT_TRUE(renamed.error.ok()) << renamed.error.message();
  // The update must still write the new name to the state although it sends nothing; otherwise the
  // plan checked at the end would never become empty.
  EXPECT_THAT(h_.Changes(), SizeIs(0));
  EXPECT_EQ(StateAttr(renamed.state, m1 + ".name"), "second");
  EXPECT_EQ(h_.Plan(kType, renamed.state, Chart({{"stream", MapList{stream}}})).diff, nullptr);
}

// A state written before streams kept their bounds, name and period (every
// one of them stored as its zero value) needs no change once refreshed,
// unless the configuration gives a name or period.
TEST_F(SpaceChartTest, EarlierStatesConvergeOnRefresh) {
  // The chart is made directly at the service, which leaves the test free to write the matching
  // state by hand.
  h_.Api("POST", "/v1/spaces/1/charts",
         {{"name", "load"},
          {"type", "line"},
          {"streams", Json::parse(R"([{"metric":"m1","source":"*","max":20}])")}});
  const std::string m1 = "stream." + std::to_string(Crc32("m1-*--"));
  // The chart's own bounds are already "NaN" here; the zero values to be replaced are those of the
  // stream, filled in below.
  base::StringMap old{{"name", "load"}, {"type", "line"}, {"space_id", "1"},
                      {"min", "NaN"},   {"max", "NaN"},   {"stream.#", "1"}};
  for (const char* f : {"composite", "group_function", "summary_function", "transform_function",
                        "units_long", "units_short", "color", "name"}) {
    old[m1 + "." + f] = "";
  }
  old[m1 + ".metric"] = "m1";
  old[m1 + ".source"] = "*";
  for (const char* f : {"min", "max", "period"}) old[m1 + "." + f] = "0";
  Harness::Applied refreshed = h_.Refresh(kType, Harness::StateWithId("1", old));
  ASSERT_TRUE(refreshed.error.ok()) << refreshed.error.message();
  ValueMap stream{{"metric", "m1"}, {"source", "*"}, {"max", 20.0}};
  // The refresh takes max 20 from the reply and turns the stream's min, which the reply lacks,
  // from "0" into NaN. The configuration sets max and leaves min out, so nothing differs.
  EXPECT_EQ(h_.Plan(kType, refreshed.state, Chart({{"stream", MapList{stream}}})).diff, nullptr);

  stream["name"] = "first";
  Harness::Planned named = h_.Plan(kType, refreshed.state, Chart({{"stream", MapList{stream}}}));
  ASSERT_NE(named.diff, nullptr);
  // A single entry shows that the stored period "0" and the unset min add nothing to the plan
  // beside the name.
  EXPECT_EQ(named.diff->Attributes->size(), 1u);
  EXPECT_EQ(named.diff->Attributes->at(m1 + ".name")->New, "first");
}

TEST_F(SpaceChartTest, DelayedVisibility) {
  h_.SetDelays(2, 2, 2);
  Harness::Applied created =
      h_.Create(kType, Chart({{"stream", MapList{ValueMap{{"metric", "a"}}}}}));
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  // A stream with another metric is another element: the streams are sent.
  Harness::Applied updated =
      h_.Change(kType, created.state,
                Chart({{"name", "renamed"},
                       {"stream", MapList{ValueMap{{"metric", "b"}, {"color", "red"}}}}}));
  ASSERT_TRUE(updated.error.ok()) << updated.error.message();
  EXPECT_EQ(StateAttr(updated.state, "name"), "renamed");
  const std::string b = std::to_string(Crc32("b---"));
  EXPECT_EQ(StateAttr(updated.state, "stream.#"), "1");
  EXPECT_EQ(StateAttr(updated.state, "stream." + b + ".color"), "red");
  // The two log lines show the update reading the chart repeatedly: an early read still gives the
  // old chart and does not match, a later one does.
  EXPECT_TRUE(h_.Logged("[DEBUG] Updated Ostrelo Space Chart 1 match: false"));
  EXPECT_TRUE(h_.Logged("[DEBUG] Updated Ostrelo Space Chart 1 match: true"));
  Harness::Applied gone = h_.Destroy(kType, updated.state);
  ASSERT_TRUE(gone.error.ok()) << gone.error.message();
  // Asks the service itself, since a null state alone would not prove that the chart is gone.
  EXPECT_EQ(h_.Api("GET", "/v1/spaces/1/charts"), Json::array());
}

// A chart that never shows within the minute is still recorded from the
// create reply, and a delete that never shows still counts as done.
TEST_F(SpaceChartTest, ConfirmationsPastTheDeadlineDoNotFail) {
  // Far more hidden reads than the wait can make, so neither the create nor the delete is ever
  // confirmed.
  h_.SetDelays(100000, 100000, 0);
  Harness::Applied created = h_.Create(kType, Chart({{"label", "x"}}));
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  EXPECT_EQ(created.state->ID, "1");
  EXPECT_EQ(StateAttr(created.state, "label"), "x");
  Harness::Applied gone = h_.Destroy(kType, created.state);
  ASSERT_TRUE(gone.error.ok()) << gone.error.message();
  EXPECT_EQ(gone.state, nullptr);
}

TEST_F(SpaceChartTest, MissingChart) {
  // The state is made by hand for chart 5, which was never created. The space_id is needed because
  // the chart's path contains both numbers.
  Harness::Applied refreshed = h_.Refresh(kType, Harness::StateWithId("5", {{"space_id", "1"}}));
  EXPECT_TRUE(refreshed.error.ok()) << refreshed.error.message();
  EXPECT_EQ(refreshed.state, nullptr);
  Harness::Applied gone = h_.Destroy(kType, Harness::StateWithId("5", {{"space_id", "1"}}));
  // A missing chart is treated differently by the two operations: a refresh drops it from the
  // state without an error, while a delete reports the 404. The message is checked in two pieces
  // because the harness's base URL stands between them.
  EXPECT_THAT(gone.error.message(), HasSubstr("Error deleting Ostrelo space chart 1/5: DELETE "));
  EXPECT_THAT(gone.error.message(), HasSubstr("charts/5: 404 "));
}

}  // namespace
}  // namespace ostrelo
