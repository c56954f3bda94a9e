// ostrelo_space_chart through the built plugin: stream codes as stored in
// state, what the bodies carry and leave out, validation of conflicting
// stream attributes, and delayed visibility.
#include <cstdint>

#include "support/plugin_testing.h"

namespace plugin_testing {
namespace {

using base::MapList;
using base::ValueMap;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr char kChart[] = "ostrelo_space_chart";

// CRC-32 (IEEE 802.3), bit by bit, independent of the plugin's.
std::string Code(const std::string& text) {
  // The register starts with all bits set and is inverted at the end, so an empty text gives 0.
  uint32_t crc = 0xFFFFFFFFu;
  // Reading bytes as unsigned char keeps a value above 0x7F from being sign-extended into the
  // upper bits of the register.
  for (unsigned char c : text) {
    crc ^= c;
    // The subtraction makes a mask: all ones when the low bit is set, otherwise zero. The
    // polynomial is thus mixed in only for a set bit, without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return std::to_string(crc ^ 0xFFFFFFFFu);
}

// Supplies a minimal line chart in space 1. Entries in extra are added or replace the defaults, so
// passing {"name", "renamed"} gives a chart with that name and the same space and type.
ValueMap Chart(ValueMap extra) {
  ValueMap m{{"space_id", 1}, {"name", "load"}, {"type", "line"}};
  for (auto& [k, v] : extra) m[k] = v;
  return m;
}

TEST(SpaceChartE2eTest, ConflictingStreamIsRefused) {
  PluginHarness h;
  auto errors = h.ValidateResource(
      kChart, Chart({{"stream", MapList{ValueMap{{"metric", "m"}, {"composite", "c"}}}}}));
  // Stops the test before errors[0] is read from an empty list.
  ASSERT_FALSE(errors.empty());
  EXPECT_THAT(errors[0], HasSubstr("conflicts with"));
  EXPECT_THAT(h.ValidateResource(kChart, Chart({{"stream", MapList{ValueMap{{"metric", "m"}}}}})),
              IsEmpty());
}

TEST(SpaceChartE2eTest, Lifecycle) {
  PluginHarness h;
  h.Api("POST", "/v1/spaces", {{"name", "home"}});
  // Drops the space's POST from the record, so that the chart's create is the single change and
  // sits at index 0.
  h.ClearRequests();
  // The first stream sets "name" and "period", which the bodies must not carry but the state must
  // keep, or the refresh below would find changes.
  const MapList streams{
      ValueMap{{"metric", "cpu"},
               {"source", "web*"},
               {"color", "red"},
               {"min", 0.0},
               {"max", 0.0},
               {"name", "kept in state"},
               {"period", 60}},
      ValueMap{{"composite", "s(\"cpu\", \"*\")"}, {"min", 0.0}, {"max", 100.0}},
  };
  const ValueMap config = Chart({{"min", 0.0}, {"stream", streams}});
  PluginHarness::Applied created = h.Create(kChart, config);
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  EXPECT_EQ(created.state->ID, "1");
  ASSERT_THAT(h.Changes(), SizeIs(1));
  const Json body = h.Changes()[0].body;
  EXPECT_EQ(h.Changes()[0].path, "/v1/spaces/1/charts");
  EXPECT_FALSE(body.contains("min")) << body;  // zero is not set on create
  ASSERT_EQ(body["streams"].size(), 2u) << body;
  for (const Json& s : body["streams"]) {
    EXPECT_FALSE(s.contains("name")) << s;
    EXPECT_FALSE(s.contains("period")) << s;
    EXPECT_EQ(s["min"], 0) << s;  // stream bounds are only tested for NaN
  }
  // The hashed text is metric, source and composite, each followed by a dash: "cpu-", "web*-" and
  // "-" for the empty composite. Colour, bounds, name and period are set on this stream but take
  // no part in its key.
  const std::string cpu = Code("cpu-web*--");
  const std::string composite = Code("--s(\"cpu\", \"*\")-");
  EXPECT_EQ(StateAttr(created.state, "stream.#"), "2");
  EXPECT_EQ(StateAttr(created.state, "stream." + cpu + ".source"), "web*");
  EXPECT_EQ(StateAttr(created.state, "stream." + composite + ".composite"), "s(\"cpu\", \"*\")");
  auto refreshed = h.RefreshExpectingNoChanges(kChart, created.state, config);

  // Only the label: a body with only "label".
  h.ClearRequests();
  ValueMap labelled = config;
  labelled["label"] = "percent";
  PluginHarness::Applied updated = h.Change(kChart, refreshed.state, labelled);
  ASSERT_TRUE(updated.error.ok()) << updated.error.message();
  ASSERT_THAT(h.Changes(), SizeIs(1));
  EXPECT_EQ(h.Changes()[0].body, Json::parse(R"({"label":"percent"})"));
  // Without delays the confirming read already shows the new label, hence "true"; the delayed test
  // below expects "false".
  EXPECT_TRUE(h.Logged("[DEBUG] Updated Ostrelo Space Chart 1 match: true"));

  // An update of min to 0 sends 0.
  h.ClearRequests();
  ValueMap bounded = labelled;
  // Two values differ from the state: min goes from 0 to 5 and max from unset to 0. The zero max
  // must be sent here, although a zero min was left out on create, and the unchanged label must
  // not be repeated.
  bounded["min"] = 5.0;
  bounded["max"] = 0.0;
  updated = h.Change(kChart, updated.state, bounded);
  ASSERT_TRUE(updated.error.ok()) << updated.error.message();
  ASSERT_THAT(h.Changes(), SizeIs(1));
  EXPECT_EQ(h.Changes()[0].body, Json::parse(R"({"min":5,"max":0})"));
  refreshed = h.RefreshExpectingNoChanges(kChart, updated.state, bounded);

  // refreshed.state is used again after this delete as a stale state that still names chart 1.
  PluginHarness::Applied gone = h.Destroy(kChart, refreshed.state);
  ASSERT_TRUE(gone.error.ok()) << gone.error.message();
  EXPECT_EQ(gone.state, nullptr);
  EXPECT_TRUE(h.Logged("[INFO] Deleting Chart: 1/1"));
  EXPECT_EQ(h.Api("GET", "/v1/spaces/1/charts"), Json::array());

  // A chart that is gone: the read drops it, the delete fails.
  PluginHarness::Applied missing = h.Refresh(kChart, refreshed.state);
  EXPECT_TRUE(missing.error.ok()) << missing.error.message();
  EXPECT_EQ(missing.state, nullptr);
  EXPECT_THAT(h.Destroy(kChart, refreshed.state).error.message(),
              HasSubstr("Error deleting Ostrelo space chart 1/1: DELETE "));
}

TEST(SpaceChartE2eTest, DelayedVisibility) {
  PluginHarness h;
  h.Api("POST", "/v1/spaces", {{"name", "home"}});
  h.SetDelays(2, 2, 2);
  PluginHarness::Applied created =
      h.Create(kChart, Chart({{"stream", MapList{ValueMap{{"metric", "a"}}}}}));
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  // The new metric changes the stream's key from the code of "a---" to that of "b---". The count
  // of 1 below shows that the old entry is gone and was not kept beside the new one.
  PluginHarness::Applied updated =
      h.Change(kChart, created.state,
               Chart({{"name", "renamed"},
                      {"stream", MapList{ValueMap{{"metric", "b"}, {"color", "red"}}}}}));
  ASSERT_TRUE(updated.error.ok()) << updated.error.message();
  EXPECT_EQ(StateAttr(updated.state, "name"), "renamed");
  EXPECT_EQ(StateAttr(updated.state, "stream.#"), "1");
  EXPECT_EQ(StateAttr(updated.state, "stream." + Code("b---") + ".color"), "red");
  EXPECT_TRUE(h.Logged("[DEBUG] Updated Ostrelo Space Chart 1 match: false"));
  PluginHarness::Applied gone = h.Destroy(kChart, updated.state);
  ASSERT_TRUE(gone.error.ok()) << gone.error.message();
  EXPECT_EQ(h.Api("GET", "/v1/spaces/1/charts"), Json::array());
}

}  // namespace
}  // namespace plugin_testing
