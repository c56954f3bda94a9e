// ostrelo_alert through the built plugin: condition codes, the bodies of
// create and update, services read back as their numbers, the attribute
// block errors, and delayed visibility.
#include <cstdint>

#include "support/plugin_testing.h"

namespace plugin_testing {
namespace {

using base::MapList;
using base::ValueList;
using base::ValueMap;
using ::testing::IsEmpty;
using ::testing::SizeIs;

constexpr char kAlert[] = "ostrelo_alert";

// Works out a set element's key in the state independently of the plugin: a bitwise CRC-32 of the
// text, written in decimal. The empty text gives "0", as the initial value and the final XOR
// cancel out.
std::string Code(const std::string& text) {
  uint32_t crc = 0xFFFFFFFFu;
  // Bytes are taken as unsigned: a negative char would sign-extend in the XOR and flip the upper
  // 24 bits too.
  for (unsigned char c : text) {
    crc ^= c;
    // 0u - (crc & 1u) is all ones when the low bit is set and zero otherwise, so the polynomial is
    // applied without a branch.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return std::to_string(crc ^ 0xFFFFFFFFu);
}

// Each test gets a fresh fixture, hence its own harness and service, so numbering starts again and
// the first alert created has the ID "1".
class AlertE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // One service and eleven more make twelve, so the numbers "1" and "12" that Lifecycle
    // configures both exist.
    h_.Api("POST", "/v1/services", {{"type", "mail"}, {"title", "a"}, {"settings", {{"k", "v"}}}});
    for (int i = 0; i < 11; ++i) {
      h_.Api("POST", "/v1/services",
             {{"type", "mail"}, {"title", "b"}, {"settings", {{"k", "v"}}}});
    }
    // Requests made through Api are recorded as well; without this, the twelve POSTs would be
    // counted among the plugin's own changes.
    h_.ClearRequests();
  }
  PluginHarness h_;
};

TEST_F(AlertE2eTest, Lifecycle) {
  // Every condition attribute set, so that the code read back is the
  // configured one.
  const ValueMap condition{{"type", "above"},          {"metric_name", "cpu"}, {"source", "web*"},
                           {"detect_reset", true},     {"duration", 300},      {"threshold", 90.5},
                           {"summary_function", "max"}};
  const ValueMap config{{"name", "hot"},
                        {"active", false},
                        {"services", ValueList{"12", "1"}},
                        {"condition", MapList{condition}},
                        {"attributes", MapList{ValueMap{{"runbook_url", "https://runbook/hot"}}}}};
  PluginHarness::Applied created = h_.Create(kAlert, config);
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  EXPECT_EQ(created.state->ID, "1");
  ASSERT_THAT(h_.Changes(), SizeIs(1));
  const Json body = h_.Changes()[0].body;
  EXPECT_EQ(body["active"], false);
  // The configuration does not set rearm_seconds, so 600 is a default that has to reach the create
  // body.
  EXPECT_EQ(body["rearm_seconds"], 600);
  EXPECT_EQ(body["services"].size(), 2u);
  // The block is a list of one map in the configuration but a plain object in the body.
  EXPECT_EQ(body["attributes"], Json::parse(R"({"runbook_url":"https://runbook/hot"})"));
  // The hashed text is the seven condition values in a fixed order, each followed by a hyphen, the
  // last one included. The threshold has six decimals here, 90.500000, while the attribute itself
  // reads "90.5". A difference in one character gives another key.
  const std::string code = Code("above-cpu-web*-true-300-90.500000-max-");
  EXPECT_EQ(StateAttr(created.state, "condition." + code + ".threshold"), "90.5");
  // The service answers with the services' objects: read back as numbers.
  EXPECT_EQ(StateAttr(created.state, "services." + Code("12")), "12");
  EXPECT_EQ(StateAttr(created.state, "services." + Code("1")), "1");
  auto refreshed = h_.RefreshExpectingNoChanges(kAlert, created.state, config);

  // A new description: "active" is not sent, the conditions are, and the
  // emptied services set is an empty array.
  h_.ClearRequests();
  ValueMap changed = config;
  changed["description"] = "cpu above 90";
  changed["services"] = ValueList{};
  PluginHarness::Applied updated = h_.Change(kAlert, refreshed.state, changed);
  ASSERT_TRUE(updated.error.ok()) << updated.error.message();
  ASSERT_THAT(h_.Changes(), SizeIs(1));
  const Json update = h_.Changes()[0].body;
  // The configuration still says active = false, so the field is left out because it did not
  // change, not because it is unset. The unchanged attributes block is left out likewise.
  EXPECT_FALSE(update.contains("active")) << update;
  EXPECT_FALSE(update.contains("attributes")) << update;
  EXPECT_EQ(update["services"], Json::array());
  EXPECT_EQ(update["conditions"].size(), 1u);
  EXPECT_EQ(StateAttr(updated.state, "services.#"), "0");
  refreshed = h_.RefreshExpectingNoChanges(kAlert, updated.state, changed);

  // No conditions left and the attribute block removed: both are sent
  // empty, which clears them at the service, and the plan is settled.
  h_.ClearRequests();
  // Copied from the previous step, so the description and the empty services set stay and only the
  // two removed blocks differ.
  ValueMap bare = changed;
  bare.erase("condition");
  bare.erase("attributes");
  updated = h_.Change(kAlert, refreshed.state, bare);
  ASSERT_TRUE(updated.error.ok()) << updated.error.message();
  ASSERT_THAT(h_.Changes(), SizeIs(1));
  EXPECT_EQ(h_.Changes()[0].body["conditions"], Json::array()) << h_.Changes()[0].body;
  EXPECT_EQ(h_.Changes()[0].body["attributes"], Json::object()) << h_.Changes()[0].body;
  EXPECT_EQ(StateAttr(updated.state, "condition.#"), "0");
  EXPECT_EQ(StateAttr(updated.state, "attributes.#"), "0");
  h_.RefreshExpectingNoChanges(kAlert, updated.state, bare);

  PluginHarness::Applied gone = h_.Destroy(kAlert, updated.state);
  ASSERT_TRUE(gone.error.ok()) << gone.error.message();
  EXPECT_EQ(gone.state, nullptr);

  // A read of the deleted alert drops it; a delete of it fails.
  PluginHarness::Applied missing = h_.Refresh(kAlert, updated.state);
  EXPECT_TRUE(missing.error.ok()) << missing.error.message();
  EXPECT_EQ(missing.state, nullptr);
  // updated.state still carries the deleted alert's ID. Only the start of the message is compared,
  // as the request's address follows it.
  EXPECT_NE(h_.Destroy(kAlert, updated.state).error.message().find("Error deleting Alert: DELETE "),
            std::string::npos);
  h_.ExpectLogsHide({});
}

// Both mistakes pass the plan, which yields a diff, and are reported only by the apply. The null
// state makes each apply a create.
TEST_F(AlertE2eTest, AttributeBlockErrorsBeforeAnyRequest) {
  PluginHarness::Planned two = h_.Plan(
      kAlert, nullptr,
      {{"name", "a"},
       {"attributes", MapList{ValueMap{{"runbook_url", "x"}}, ValueMap{{"runbook_url", "y"}}}}});
  ASSERT_NE(two.diff, nullptr);
  EXPECT_EQ(h_.Apply(kAlert, nullptr, two.diff).error.message(),
            "Only one set of attributes per alert is supported");
  PluginHarness::Planned empty =
      h_.Plan(kAlert, nullptr, {{"name", "a"}, {"attributes", MapList{ValueMap{}}}});
  ASSERT_NE(empty.diff, nullptr);
  EXPECT_EQ(h_.Apply(kAlert, nullptr, empty.diff).error.message(),
            "No attributes found in attributes block");
  // Checks all requests and not just changes, so a mere read by either apply would fail the test.
  EXPECT_THAT(h_.Requests(), IsEmpty());
}

TEST_F(AlertE2eTest, DelayedVisibility) {
  // Set before the first step, so that create, update and delete all run against the delayed
  // service.
  h_.SetDelays(2, 2, 2);
  PluginHarness::Applied created = h_.Create(kAlert, {{"name", "a"}, {"services", ValueList{"1"}}});
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  // The new rearm_seconds is the only difference from the created alert; Change needs one, since
  // it fails the test when nothing is planned.
  PluginHarness::Applied updated = h_.Change(
      kAlert, created.state, {{"name", "a"}, {"rearm_seconds", 60}, {"services", ValueList{"1"}}});
  ASSERT_TRUE(updated.error.ok()) << updated.error.message();
  PluginHarness::Applied gone = h_.Destroy(kAlert, updated.state);
  ASSERT_TRUE(gone.error.ok()) << gone.error.message();
  // Read directly from the service with no wait after Destroy, so the deletion must already be
  // visible when Destroy returns.
  EXPECT_EQ(h_.Api("GET", "/v1/alerts")["alerts"], Json::array());
}

}  // namespace
}  // namespace plugin_testing
