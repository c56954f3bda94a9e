/*
 * Tests the alert resource on two levels. The hash and gather functions are called directly, with
 * expected codes computed by a separate checksum in this file, so that a changed text layout is
 * noticed. The other tests run whole create, refresh, plan, change and destroy steps through the
 * harness and look at three things: the requests sent, the resulting state and the log lines. Each
 * applied state is handed to the next step, so the order of steps within a test matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "ostrelo/resource_alert.h"
#include "ostrelo/resource_testing.h"

namespace ostrelo {
namespace {

using base::MapList;
using base::ValueList;
using base::ValueMap;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testsupport::Harness;
using testsupport::Json;
using testsupport::StateAttr;

constexpr char kType[] = "ostrelo_alert";

// Bitwise CRC-32 with the reflected polynomial, starting from all ones and inverted at the end. It
// works apart from the hash under test, so the two can only agree if the text is the same. The
// result goes through uint32_t, so it is between 0 and 4294967295 and never negative, which
// matters where it is printed as a state key.
int64_t Crc32(const std::string& s) {
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : s) {
    crc ^= c;
    // The subtraction gives a mask: all ones if the lowest bit is set, otherwise zero. The
    // polynomial is thus mixed in exactly when a one is shifted out.
    for (int i = 0; i < 8; ++i) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return static_cast<int64_t>(crc ^ 0xFFFFFFFFu);
}

TEST(AlertConditionHashTest, KeysPresentContribute) {
  struct Case {
    ValueMap condition;
    std::string text;
  };
  // The dashes are the point. In the first text the two after cpu are the end of the metric name
  // and the empty source; the two at the end close the threshold and the empty summary. In the
  // last text the first two stand for the missing type and metric name, and the third is the minus
  // sign of -1.5.
  const Case cases[] = {
      // All seven keys, as the configuration reader gives them.
      {{{"type", "above"},
        {"metric_name", "cpu"},
        {"source", ""},
        {"detect_reset", false},
        {"duration", 0},
        {"threshold", 90.0},
        {"summary_function", ""}},
       "above-cpu--false-0-90.000000--"},
      // Read back without a source: no part for it.
      {{{"type", "above"},
        {"metric_name", "cpu"},
        {"detect_reset", true},
        {"duration", base::Value::Unsigned(300)},
        {"threshold", 0.125}},
       "above-cpu-true-300-0.125000-"},
      {{{"type", "absent"}, {"metric_name", "m"}, {"source", "web*"}, {"summary_function", "max"}},
       "absent-m-web*-max-"},
      // Without type and metric name they hash as the empty text.
      {{{"threshold", -1.5}}, "---1.500000-"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResourceOstreloAlertConditionsHash(base::Value(c.condition)), Crc32(c.text))
        << c.text;
  }
}

// The list of warnings is shared by all calls in the test, so the expected sizes add up from step
// to step.
TEST(AlertGatherTest, ServicesAndConditions) {
  std::vector<std::string> warnings;
  auto warn = [&](std::string_view w) { warnings.emplace_back(w); };
  // The ids are floating point, as a JSON reply gives them. The third entry has a title but no id,
  // so it is left out and causes the one warning.
  const base::Value services(ValueList{ValueMap{{"id", 12.0}, {"title", "ops"}},
                                       ValueMap{{"id", 7.0}}, ValueMap{{"title", "no id"}}});
  EXPECT_EQ(ResourceOstreloAlertServicesGather(services, warn),
            (std::vector<std::string>{"12", "7"}));
  EXPECT_THAT(warnings, SizeIs(1));
  // A null value stands for a reply without the list: no services, and a second warning.
  EXPECT_TRUE(ResourceOstreloAlertServicesGather(base::Value(), warn).empty());
  EXPECT_THAT(warnings, SizeIs(2));
  EXPECT_THAT(warnings[1], HasSubstr("\"services\""));

  // Three fields are set and four left unset, so the comparison below covers both the values taken
  // over and the ones filled in.
  client::AlertCondition c;
  c.Type = "above";
  c.MetricName = "cpu";
  c.Threshold = 90;
  const base::ValueList got =
      ResourceOstreloAlertConditionsGather(std::vector<client::AlertCondition>{c}, warn);
  ASSERT_EQ(got.size(), 1u);
  // The seven keys of the configuration, unset ones as zero values.
  EXPECT_TRUE(got[0] == base::Value(ValueMap{{"type", "above"},
                                             {"metric_name", "cpu"},
                                             {"source", ""},
                                             {"detect_reset", false},
                                             {"duration", base::Value::Unsigned(0)},
                                             {"threshold", 90.0},
                                             {"summary_function", ""}}))
      << got[0].GoString();
  // No conditions at all is a valid reply and gives no blocks.
  EXPECT_TRUE(ResourceOstreloAlertConditionsGather(std::nullopt, warn).empty());
}

// A condition read back hashes as configured whatever optional fields the
// reply leaves out or sends as null; one with every field keeps its code.
TEST(AlertGatherTest, ConditionsReadBackHashAsConfigured) {
  // Builds a block as the configuration gives it, with all seven keys. The duration is a signed
  // number here and an unsigned one in the gathered block, which is why the test compares codes
  // and not the values themselves.
  auto config = [](std::string source, bool reset, int duration, double threshold,
                   std::string summary) {
    return base::Value(ValueMap{{"type", "above"},
                                {"metric_name", "cpu"},
                                {"source", std::move(source)},
                                {"detect_reset", reset},
                                {"duration", duration},
                                {"threshold", threshold},
                                {"summary_function", std::move(summary)}});
  };
  struct Case {
    const char* reply;
    base::Value configured;
  };
  // The replies in turn leave the optional fields out, send them as null, send explicit zeros, and
  // give every field. The first and the third must both end as "above-cpu--false-0-0.000000--".
  const Case cases[] = {
      {R"({"type":"above","metric_name":"cpu"})", config("", false, 0, 0, "")},
      {R"({"type":"above","metric_name":"cpu","threshold":90,"source":null,"detect_reset":null,
           "duration":null,"summary_function":null})",
       config("", false, 0, 90, "")},
      {R"({"type":"above","metric_name":"cpu","detect_reset":false,"duration":0,"threshold":0})",
       config("", false, 0, 0, "")},
      {R"({"type":"above","metric_name":"cpu","source":"web*","detect_reset":true,
           "duration":300,"threshold":90.5,"summary_function":"max"})",
       config("web*", true, 300, 90.5, "max")},
  };
  auto warn = [](std::string_view) {};
  for (const Case& c : cases) {
    client::AlertCondition read;
    // Starting from the reply text brings the client's own parsing into the test, including how it
    // treats null.
    ASSERT_TRUE(client::Unmarshal(c.reply, &read).ok()) << c.reply;
    const base::ValueList got =
        ResourceOstreloAlertConditionsGather(std::vector<client::AlertCondition>{read}, warn);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(ResourceOstreloAlertConditionsHash(got[0]),
              ResourceOstreloAlertConditionsHash(c.configured))
        << c.reply;
  }
  // The code of a fully given condition is the one states already hold.
  EXPECT_EQ(ResourceOstreloAlertConditionsHash(config("web*", true, 300, 90.5, "max")),
            Crc32("above-cpu-web*-true-300-90.500000-max-"));
}

// Gives each test a service that already holds two notification services, which the tests refer to
// by the numbers 1 and 2. The test framework makes a new fixture object for each test, so alerts
// are numbered from 1 again and no state carries over.
class AlertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.Api("POST", "/v1/services",
           {{"type", "mail"}, {"title", "ops"}, {"settings", {{"to", "a"}}}});
    h_.Api("POST", "/v1/services",
           {{"type", "mail"}, {"title", "dev"}, {"settings", {{"to", "b"}}}});
    // Drops the two setup requests from the record, so that a test counts just its own.
    h_.ClearRequests();
  }
  // A condition with every field set, so that its code is the same read
  // back as configured.
  static ValueMap Condition(const std::string& metric) {
    return {{"type", "above"},
            {"metric_name", metric},
            {"source", "web*"},
            {"detect_reset", false},
            {"duration", 60},
            {"threshold", 90.0},
            {"summary_function", "average"}};
  }
  Harness h_;
};

// Takes one alert through its whole life: create, refresh, an empty plan, three different changes
// and destroy. Each change starts from the state the step before left, and the requests are
// cleared before it so that exactly one write is expected.
TEST_F(AlertTest, Lifecycle) {
  const ValueMap config{{"name", "hot"},
                        {"active", false},
                        {"services", ValueList{"1", "2"}},
                        {"condition", MapList{Condition("cpu")}},
                        {"attributes", MapList{ValueMap{{"runbook_url", "https://run/book"}}}}};
  Harness::Applied created = h_.Create(kType, config);
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  EXPECT_EQ(created.state->ID, "1");
  // The create also looks the alert up, but lookups are not counted as changes, so one entry
  // remains.
  auto changes = h_.Changes();
  ASSERT_THAT(changes, SizeIs(1));
  const Json body = changes[0].body;
  // A false must be in the request; if it were taken for unset, the service would not learn that
  // the alert is to be inactive.
  EXPECT_EQ(body["active"], false);
  EXPECT_EQ(body["rearm_seconds"], 600);  // the default
  EXPECT_EQ(body["services"], Json::parse(R"(["1","2"])"));
  EXPECT_EQ(body["attributes"], Json::parse(R"({"runbook_url":"https://run/book"})"));
  EXPECT_EQ(body["conditions"], Json::parse(R"([{"type":"above","metric_name":"cpu","source":"web*",
                             "detect_reset":false,"threshold":90,"summary_function":"average",
                             "duration":60}])"));
  // Set elements stand in the state under their code, list elements under their index, as in
  // "attributes.0". The code is computed from the configured fields, so finding the key also shows
  // that the condition read back hashes the same.
  const std::string code = std::to_string(Crc32("above-cpu-web*-false-60-90.000000-average-"));
  EXPECT_EQ(StateAttr(created.state, "condition." + code + ".metric_name"), "cpu");
  EXPECT_EQ(StateAttr(created.state, "services.#"), "2");
  EXPECT_EQ(StateAttr(created.state, "services." + std::to_string(Crc32("1"))), "1");
  EXPECT_EQ(StateAttr(created.state, "attributes.0.runbook_url"), "https://run/book");
  EXPECT_EQ(StateAttr(created.state, "active"), "false");

  Harness::Applied refreshed = h_.Refresh(kType, created.state);
  ASSERT_TRUE(refreshed.error.ok()) << refreshed.error.message();
  // Planning the same configuration against the refreshed state must give no diff. This is where a
  // read that forms a value or a code differently from the configuration would show.
  Harness::Planned same = h_.Plan(kType, refreshed.state, config);
  ASSERT_TRUE(same.error.ok());
  EXPECT_EQ(same.diff, nullptr) << same.diff->GoString();

  // A description change: "active" and the attributes are unchanged and not
  // sent; conditions are always sent; an emptied services set is sent as [].
  h_.ClearRequests();
  // Starts from a copy of the first configuration, so just the description and the services
  // differ.
  ValueMap changed = config;
  changed["description"] = "too hot";
  changed["services"] = ValueList{};
  Harness::Applied updated = h_.Change(kType, refreshed.state, changed);
  ASSERT_TRUE(updated.error.ok()) << updated.error.message();
  changes = h_.Changes();
  ASSERT_THAT(changes, SizeIs(1));
  EXPECT_EQ(changes[0].method, "PUT");
  EXPECT_EQ(changes[0].path, "/v1/alerts/1");
  // The value is still false in the configuration; the field is missing because it did not change.
  EXPECT_FALSE(changes[0].body.contains("active")) << changes[0].body;
  EXPECT_FALSE(changes[0].body.contains("attributes")) << changes[0].body;
  EXPECT_EQ(changes[0].body["services"], Json::array());
  EXPECT_EQ(changes[0].body["description"], "too hot");
  EXPECT_EQ(changes[0].body["conditions"].size(), 1u);
  EXPECT_EQ(StateAttr(updated.state, "services.#"), "0");
  EXPECT_EQ(StateAttr(updated.state, "description"), "too hot");
  EXPECT_TRUE(h_.Logged("[INFO] Updated Ostrelo alert 1"));

  // Removing the last condition and the attribute block sends what clears
  // them, [] and {}; the service holds neither and the next plan is empty.
  h_.ClearRequests();
  // Built from the changed configuration, so the description and the empty services set are the
  // same as before and must not be in the next request.
  ValueMap bare = changed;
  bare.erase("condition");
  bare.erase("attributes");
  Harness::Applied stripped = h_.Change(kType, updated.state, bare);
  ASSERT_TRUE(stripped.error.ok()) << stripped.error.message();
  ASSERT_THAT(h_.Changes(), SizeIs(1));
  // The whole body is compared, so an extra field would fail too. The name is there because each
  // update sends it; the empty list and the empty object come from the two removed blocks.
  EXPECT_EQ(h_.Changes()[0].body, Json::parse(R"({"name":"hot","conditions":[],"attributes":{}})"));
  // Asks the service directly, past the resource code, to see that [] and {} really cleared what
  // it held.
  const Json held = h_.Api("GET", "/v1/alerts/1");
  EXPECT_EQ(held["conditions"], Json::array()) << held;
  EXPECT_FALSE(held["attributes"].contains("runbook_url")) << held;
  EXPECT_EQ(StateAttr(stripped.state, "condition.#"), "0");
  EXPECT_EQ(StateAttr(stripped.state, "attributes.#"), "0");
  Harness::Applied reread = h_.Refresh(kType, stripped.state);
  ASSERT_TRUE(reread.error.ok()) << reread.error.message();
  // The service now holds an attributes object without a runbook. If the read made a block of it,
  // this plan would want to remove that block again each time.
  Harness::Planned settled = h_.Plan(kType, reread.state, bare);
  ASSERT_TRUE(settled.error.ok());
  EXPECT_EQ(settled.diff, nullptr) << settled.diff->GoString();

  // An update that leaves an alert without conditions sends no "conditions".
  h_.ClearRequests();
  // Neither the old nor the new configuration has a condition, so there is no change and nothing
  // to send for it, in contrast to the step before.
  ValueMap renamed = bare;
  renamed["name"] = "hotter";
  stripped = h_.Change(kType, reread.state, renamed);
  ASSERT_TRUE(stripped.error.ok()) << stripped.error.message();
  ASSERT_THAT(h_.Changes(), SizeIs(1));
  EXPECT_EQ(h_.Changes()[0].body, Json::parse(R"({"name":"hotter"})"));

  Harness::Applied gone = h_.Destroy(kType, stripped.state);
  ASSERT_TRUE(gone.error.ok()) << gone.error.message();
  // After a successful destroy there is no state left, not one with an empty ID.
  EXPECT_EQ(gone.state, nullptr);
  EXPECT_TRUE(h_.Logged("[INFO] Deleting Alert: 1"));
}

// The alert is made directly at the service and read into a state that holds nothing but the ID,
// so each value checked comes from the reply. The ids must come back as texts: the key is the
// checksum of "2", the same one a configured "2" gets.
TEST_F(AlertTest, ServicesReadBackAsTheirNumbers) {
  h_.Api("POST", "/v1/alerts", {{"name", "x"}, {"services", {1, 2}}});
  Harness::Applied refreshed = h_.Refresh(kType, Harness::StateWithId("1"));
  ASSERT_TRUE(refreshed.error.ok()) << refreshed.error.message();
  EXPECT_EQ(StateAttr(refreshed.state, "services.#"), "2");
  EXPECT_EQ(StateAttr(refreshed.state, "services." + std::to_string(Crc32("2"))), "2");
  EXPECT_EQ(StateAttr(refreshed.state, "name"), "x");
}

// Both errors come from BuildAttributes while the create is still putting its request together.
TEST_F(AlertTest, AttributeBlockErrorsBeforeAnyRequest) {
  // The plan goes through even with two blocks, so the refusal is seen on apply.
  Harness::Planned two = h_.Plan(
      kType, nullptr,
      {{"name", "a"},
       {"attributes", MapList{ValueMap{{"runbook_url", "x"}}, ValueMap{{"runbook_url", "y"}}}}});
  ASSERT_TRUE(two.error.ok()) << two.error.message();
  Harness::Applied failed = h_.Apply(kType, nullptr, two.diff);
  EXPECT_EQ(failed.error.message(), "Only one set of attributes per alert is supported");
  // No ID was set before the error, so no instance is recorded.
  EXPECT_EQ(failed.state, nullptr);

  // The block is there but holds nothing, which is a different case from having no block: that one
  // is allowed and sends no attributes.
  Harness::Planned empty =
      h_.Plan(kType, nullptr, {{"name", "a"}, {"attributes", MapList{ValueMap{}}}});
  ASSERT_TRUE(empty.error.ok()) << empty.error.message();
  failed = h_.Apply(kType, nullptr, empty.diff);
  EXPECT_EQ(failed.error.message(), "No attributes found in attributes block");
  // Covers both attempts, lookups included, as nothing was cleared in between.
  EXPECT_THAT(h_.Requests(), IsEmpty());
}

// Create, change and destroy must each succeed although the service shows their effect late. Going
// on without waiting, the create's closing read could meet a 404 and drop the new alert from the
// state.
TEST_F(AlertTest, DelayedVisibility) {
  h_.SetDelays(2, 2, 2);
  Harness::Applied created =
      h_.Create(kType, {{"name", "a"}, {"condition", MapList{Condition("m")}}});
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  EXPECT_EQ(created.state->ID, "1");
  Harness::Applied updated =
      h_.Change(kType, created.state,
                {{"name", "a"}, {"rearm_seconds", 30}, {"condition", MapList{Condition("m")}}});
  ASSERT_TRUE(updated.error.ok()) << updated.error.message();
  // The state is filled by the read after the update, so the old value here would mean that the
  // wait ended too early.
  EXPECT_EQ(StateAttr(updated.state, "rearm_seconds"), "30");
  Harness::Applied gone = h_.Destroy(kType, updated.state);
  ASSERT_TRUE(gone.error.ok()) << gone.error.message();
}

// Past the one-minute deadline (virtual time) a create fails, but the
// instance keeps the ID of the alert the service made, so that the host
// does not lose it; a delete fails keeping the instance.
TEST_F(AlertTest, ConfirmationsPastTheDeadlineFail) {
  // Delays this long outlast the wait, so each confirmation ends in its failure branch.
  h_.SetDelays(100000, 100000, 0);
  Harness::Applied created = h_.Create(kType, {{"name", "a"}});
  // The text after the prefix is that of the last lookup, which shows that the wait passes its
  // status on.
  EXPECT_THAT(created.error.message(),
              StartsWith("Error creating ostrelo alert: GET " + h_.BaseUrl() + "alerts/1: 404 "));
  // The ID is stored before the wait begins, so the failed create still leaves an instance. The
  // name is the configured one, as the closing read was not reached.
  ASSERT_NE(created.state, nullptr);
  EXPECT_EQ(created.state->ID, "1");
  EXPECT_EQ(StateAttr(created.state, "name"), "a");
  Harness::Applied gone = h_.Destroy(kType, Harness::StateWithId("1"));
  EXPECT_EQ(gone.error.message(), "Error deleting ostrelo alert: alert still exists");
  // The service accepted the delete but still shows the alert, so the instance has to stay in the
  // state for another try.
  ASSERT_NE(gone.state, nullptr);

  // A delete answered 404 fails; a read answered 404 drops the alert.
  gone = h_.Destroy(kType, Harness::StateWithId("7"));
  EXPECT_THAT(gone.error.message(), StartsWith("Error deleting Alert: DELETE "));
  Harness::Applied refreshed = h_.Refresh(kType, Harness::StateWithId("7"));
  // No error together with no state is how a vanished alert is reported, so that the next plan can
  // make it again.
  EXPECT_TRUE(refreshed.error.ok());
  EXPECT_EQ(refreshed.state, nullptr);
}

// A reply without a services list reads as no services, with a warning.
TEST_F(AlertTest, ReplyWithoutServices) {
  // The reply is replaced by a fixed one that lacks the services and whose one condition has just
  // a threshold.
  h_.AddFault({{"method", "GET"},
               {"path", "/v1/alerts/3"},
               {"status", 200},
               {"body", R"({"id":3,"name":"x","conditions":[{"threshold":1}]})"}});
  Harness::Applied refreshed = h_.Refresh(kType, Harness::StateWithId("3"));
  ASSERT_TRUE(refreshed.error.ok()) << refreshed.error.message();
  EXPECT_EQ(StateAttr(refreshed.state, "services.#"), "0");
  // The incomplete condition is kept and not dropped. Its text is "---false-0-1.000000--": the
  // first three dashes close the empty type, metric name and source.
  EXPECT_EQ(StateAttr(refreshed.state, "condition.#"), "1");
  const auto logs = h_.Logs();
  EXPECT_THAT(logs,
              Contains(HasSubstr("[WARN] The reply for Ostrelo Alert 3 has no \"services\"")));
  EXPECT_THAT(
      logs,
      Contains(HasSubstr("[WARN] The reply for Ostrelo Alert 3 has a condition without \"type\"")));
}

}  // namespace
}  // namespace ostrelo
