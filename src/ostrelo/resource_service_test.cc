#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrelo/resource_testing.h"

namespace ostrelo {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::SizeIs;
using ::testing::StartsWith;
using testsupport::Harness;
using testsupport::Json;
using testsupport::StateAttr;

constexpr char kType[] = "ostrelo_service";

base::ValueMap Service(const std::string& title, const std::string& settings,
                       const std::string& type = "mail") {
  return {{"type", type}, {"title", title}, {"settings", settings}};
}

TEST(ServiceTest, LifecycleWithNormalisedSettings) {
  Harness h;
  const std::string settings = R"({ "b": "hook-secret",  "a": "x@example.com" })";
  Harness::Applied created = h.Create(kType, Service("ops", settings));
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  EXPECT_EQ(created.state->ID, "1");
  EXPECT_EQ(StateAttr(created.state, "settings"), R"({"a":"x@example.com","b":"hook-secret"})");
  EXPECT_EQ(StateAttr(created.state, "type"), "mail");
  EXPECT_EQ(StateAttr(created.state, "title"), "ops");
  auto changes = h.Changes();
  ASSERT_THAT(changes, SizeIs(1));
  EXPECT_EQ(changes[0].body, Json::parse(R"({"type":"mail","title":"ops",
                            "settings":{"a":"x@example.com","b":"hook-secret"}})"));

  Harness::Applied refreshed = h.Refresh(kType, created.state);
  ASSERT_TRUE(refreshed.error.ok());
  // Another key order and other blanks are the same settings.
  Harness::Planned same = h.Plan(
      kType, refreshed.state, Service("ops", "{\"a\":\"x@example.com\",\n\"b\":\"hook-secret\"}"));
  ASSERT_TRUE(same.error.ok());
  EXPECT_EQ(same.diff, nullptr);

  // A change of the title alone sends only the title.
  h.ClearRequests();
  Harness::Applied retitled = h.Change(kType, refreshed.state, Service("ops2", settings));
  ASSERT_TRUE(retitled.error.ok()) << retitled.error.message();
  EXPECT_EQ(StateAttr(retitled.state, "title"), "ops2");
  changes = h.Changes();
  ASSERT_THAT(changes, SizeIs(1));
  EXPECT_EQ(changes[0].method, "PUT");
  EXPECT_EQ(changes[0].path, "/v1/services/1");
  EXPECT_EQ(changes[0].body, Json::parse(R"({"title":"ops2"})"));
  EXPECT_TRUE(h.Logged("[DEBUG] Updated Ostrelo Service 1 match: true"));

  // New settings are sent as a map of texts.
  h.ClearRequests();
  Harness::Applied resettled = h.Change(kType, retitled.state, Service("ops2", R"({"c":"3"})"));
  ASSERT_TRUE(resettled.error.ok()) << resettled.error.message();
  EXPECT_EQ(StateAttr(resettled.state, "settings"), R"({"c":"3"})");
  EXPECT_EQ(h.Changes()[0].body, Json::parse(R"({"settings":{"c":"3"}})"));

  Harness::Applied gone = h.Destroy(kType, resettled.state);
  ASSERT_TRUE(gone.error.ok()) << gone.error.message();
  EXPECT_EQ(gone.state, nullptr);
  EXPECT_TRUE(h.Logged("[INFO] Deleting Service: 1"));
}

TEST(ServiceTest, TypeChangeIsPlannedAsReplacement) {
  Harness h;
  Harness::Applied created = h.Create(kType, Service("ops", "{}"));
  ASSERT_TRUE(created.error.ok());
  Harness::Planned p = h.Plan(kType, created.state, Service("ops", "{}", "slack"));
  ASSERT_TRUE(p.error.ok());
  ASSERT_NE(p.diff, nullptr);
  EXPECT_TRUE(p.diff->RequiresNew());
  Harness::Applied replaced = h.Apply(kType, created.state, p.diff);
  ASSERT_TRUE(replaced.error.ok()) << replaced.error.message();
  EXPECT_EQ(replaced.state->ID, "2");
  EXPECT_EQ(StateAttr(replaced.state, "type"), "slack");
}

// Settings that are not an object of texts fail create and update, and
// nothing reaches the service.
TEST(ServiceTest, BadSettingsAreRefusedBeforeAnyRequest) {
  Harness h;
  struct Case {
    std::string settings;
    std::string inner;  // start of the expansion's error
  };
  // Text that is not JSON is told by the parser's message about the text
  // itself: the offending character and its offset.
  const Case cases[] = {
      {"not json", "Error parsing JSON: invalid character 'o' at offset 1 of JSON input"},
      {"xyz", "Error parsing JSON: invalid character 'x' at offset 0 of JSON input"},
      {"{bad", "Error parsing JSON: invalid character 'b' at offset 1 of JSON input"},
      {R"({"a":"1"} trailing)",
       "Error parsing JSON: invalid character 't' at offset 10 of JSON input"},
      {R"({"a": 1})", "Error decoding JSON: "},
      {R"(["a"])", "Error decoding JSON: "},
  };
  for (const Case& c : cases) {
    h.ClearRequests();
    Harness::Applied failed = h.Create(kType, Service("t", c.settings));
    EXPECT_EQ(failed.state, nullptr);
    EXPECT_THAT(failed.error.message(),
                StartsWith("Error expanding Ostrelo service settings: " + c.inner))
        << c.settings;
    EXPECT_THAT(h.Requests(), IsEmpty()) << c.settings;
  }
  // Text that is not JSON at all is planned as the parser's message, which
  // the apply then reports as it is.
  Harness::Planned p = h.Plan(kType, nullptr, Service("t", "not json"));
  ASSERT_TRUE(p.error.ok());
  auto [attr, found] = p.diff->GetAttribute("settings");
  ASSERT_TRUE(found);
  EXPECT_EQ(attr->New, "Error parsing JSON: invalid character 'o' at offset 1 of JSON input");
  Harness::Applied failed = h.Apply(kType, nullptr, p.diff);
  EXPECT_EQ(failed.error.message(),
            "Error expanding Ostrelo service settings: Error parsing JSON: invalid character 'o' "
            "at offset 1 of JSON input");

  Harness::Applied created = h.Create(kType, Service("t", R"({"a":"1"})"));
  ASSERT_TRUE(created.error.ok());
  h.ClearRequests();
  Harness::Applied update = h.Change(kType, created.state, Service("t", R"({"a":{"b":"c"}})"));
  EXPECT_THAT(update.error.message(),
              StartsWith("Error expanding Ostrelo service settings: Error decoding JSON: "));
  for (const auto& r : h.Requests()) EXPECT_EQ(r.method, "GET") << r.path;
}

// Settings the service could not hold are refused at validation, each with
// what is wrong in words that follow the attribute's name.
TEST(ServiceTest, SettingsAreValidated) {
  Harness h;
  struct Case {
    std::string settings;
    std::string error;  // "" for none
  };
  const Case cases[] = {
      {"{}", ""},
      {R"({ "b": "2", "a": "1" })", ""},
      {"", R"(settings: is empty: write a JSON object of texts, such as {"to": )"
           R"("ops@example.com"}, or {} for none)"},
      {"xyz", "settings: is not valid JSON: invalid character 'x' at offset 0 of JSON input"},
      {"{bad", "settings: is not valid JSON: invalid character 'b' at offset 1 of JSON input"},
      {R"({"a":"1"} trailing)",
       "settings: is not valid JSON: invalid character 't' at offset 10 of JSON input"},
      {"{", "settings: is not valid JSON: unexpected end of JSON input"},
      {"null", "settings: must be a JSON object of texts, not null"},
      {R"(["a"])", "settings: must be a JSON object of texts, not an array"},
      {R"("a")", "settings: must be a JSON object of texts, not a text"},
      {R"({"a":"1","port":25})", R"(settings: the value of "port" must be a text, not a number)"},
      {R"({"a":{"b":"c"}})", R"(settings: the value of "a" must be a text, not an object)"},
  };
  for (const Case& c : cases) {
    plugin::ValidateResult r = h.Validate(kType, Service("t", c.settings));
    std::vector<std::string> errors;
    for (const base::Status& e : r.errors) errors.push_back(e.message());
    if (c.error.empty()) {
      EXPECT_THAT(errors, IsEmpty()) << c.settings;
    } else {
      EXPECT_THAT(errors, ElementsAre(c.error)) << c.settings;
    }
  }
}

// The service keeps no empty object: "{}" is sent as an empty map, and
// settings read back absent are "{}" again, for the plan and for the
// update's confirmation alike.
TEST(ServiceTest, EmptySettingsConverge) {
  Harness h;
  Harness::Applied created = h.Create(kType, Service("ops", R"({"a":"1"})"));
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  h.ClearRequests();
  Harness::Applied emptied = h.Change(kType, created.state, Service("ops", "{}"));
  ASSERT_TRUE(emptied.error.ok()) << emptied.error.message();
  ASSERT_THAT(h.Changes(), SizeIs(1));
  EXPECT_EQ(h.Changes()[0].body, Json::parse(R"({"settings":{}})"));
  EXPECT_EQ(h.Api("GET", "/v1/services/1")["settings"], Json::object());
  EXPECT_EQ(StateAttr(emptied.state, "settings"), "{}");
  Harness::Applied refreshed = h.Refresh(kType, emptied.state);
  ASSERT_TRUE(refreshed.error.ok()) << refreshed.error.message();
  Harness::Planned unchanged = h.Plan(kType, refreshed.state, Service("ops", "{}"));
  ASSERT_TRUE(unchanged.error.ok());
  EXPECT_EQ(unchanged.diff, nullptr) << unchanged.diff->GoString();

  // A service that answers without settings.
  h.Api("POST", "/v1/services", {{"type", "mail"}, {"title", "bare"}});
  Harness::Applied bare = h.Refresh(kType, Harness::StateWithId("2"));
  ASSERT_TRUE(bare.error.ok()) << bare.error.message();
  EXPECT_EQ(StateAttr(bare.state, "settings"), "{}");
  Harness::Planned same = h.Plan(kType, bare.state, Service("bare", "{}"));
  ASSERT_TRUE(same.error.ok());
  EXPECT_EQ(same.diff, nullptr) << same.diff->GoString();
  // Emptied settings that read back absent match the expected empty map.
  Harness::Applied filled = h.Change(kType, emptied.state, Service("ops", R"({"x":"1"})"));
  ASSERT_TRUE(filled.error.ok()) << filled.error.message();
  h.AddFault({{"method", "GET"},
              {"path", "/v1/services/1"},
              {"status", 200},
              {"body", R"({"id":1,"type":"mail","title":"ops"})"},
              {"count", 100}});
  Harness::Applied shown = h.Change(kType, filled.state, Service("ops", "{}"));
  EXPECT_TRUE(shown.error.ok()) << shown.error.message();
  EXPECT_EQ(StateAttr(shown.state, "settings"), "{}");
}

TEST(ServiceTest, DeleteOfAMissingServiceFails) {
  Harness h;
  Harness::Applied gone = h.Destroy(kType, Harness::StateWithId("9"));
  EXPECT_EQ(gone.error.message(), "Error deleting Service: DELETE " + h.BaseUrl() +
                                      "services/9: 404  Request errors: Not Found,.")
      << gone.error.message();
  ASSERT_NE(gone.state, nullptr);
  EXPECT_EQ(gone.state->ID, "9");

  // A read of it drops the instance without error.
  Harness::Applied refreshed = h.Refresh(kType, Harness::StateWithId("9"));
  EXPECT_TRUE(refreshed.error.ok()) << refreshed.error.message();
  EXPECT_EQ(refreshed.state, nullptr);
}

// The update waits until reads show the expected record; with the service
// slow to show the change, that takes a few more reads.
TEST(ServiceTest, UpdateWaitsForTheChange) {
  Harness h;
  Harness::Applied created = h.Create(kType, Service("a", R"({"k":"v"})"));
  ASSERT_TRUE(created.error.ok());
  h.SetDelays(0, 0, 2);
  h.ClearLogs();
  Harness::Applied updated = h.Change(kType, created.state, Service("b", R"({"k":"w"})"));
  ASSERT_TRUE(updated.error.ok()) << updated.error.message();
  EXPECT_EQ(StateAttr(updated.state, "title"), "b");
  EXPECT_EQ(StateAttr(updated.state, "settings"), R"({"k":"w"})");
  int misses = 0, hits = 0;
  for (const std::string& l : h.Logs()) {
    misses += l == "[DEBUG] Updated Ostrelo Service 1 match: false";
    hits += l == "[DEBUG] Updated Ostrelo Service 1 match: true";
  }
  EXPECT_EQ(misses, 2);
  EXPECT_EQ(hits, 5);
}

// A service that never shows the change fails the update after five minutes
// (virtual time), although the change was sent. The state keeps the prior
// attributes, so the next plan still shows the change.
TEST(ServiceTest, UpdateNeverShownFails) {
  Harness h;
  Harness::Applied created = h.Create(kType, Service("a", "{}"));
  ASSERT_TRUE(created.error.ok());
  h.SetDelays(0, 0, 100000);
  Harness::Applied updated = h.Change(kType, created.state, Service("b", "{}"));
  EXPECT_THAT(updated.error.message(),
              StartsWith("Failed updating Ostrelo Service 1: timeout while waiting for state to "
                         "become 'true' (last state: 'false', timeout: 5m0s)"));
  ASSERT_NE(updated.state, nullptr);
  EXPECT_EQ(updated.state->ID, "1");
  EXPECT_TRUE(updated.state->Attributes == created.state->Attributes);
  Harness::Planned again = h.Plan(kType, updated.state, Service("b", "{}"));
  ASSERT_TRUE(again.error.ok());
  EXPECT_NE(again.diff, nullptr);
}

// A service that never shows within the minute is still recorded from the
// create reply, and a delete that never shows still counts as done.
TEST(ServiceTest, ConfirmationsPastTheDeadlineDoNotFail) {
  Harness h;
  h.SetDelays(100000, 100000, 0);
  Harness::Applied created = h.Create(kType, Service("slow", R"({"a":"1"})"));
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  EXPECT_EQ(created.state->ID, "1");
  EXPECT_EQ(StateAttr(created.state, "title"), "slow");
  Harness::Applied gone = h.Destroy(kType, created.state);
  ASSERT_TRUE(gone.error.ok()) << gone.error.message();
  EXPECT_EQ(gone.state, nullptr);
}

// Settings values never reach a log line; their keys do.
TEST(ServiceTest, LogsHideSettings) {
  Harness h;
  Harness::Applied created =
      h.Create(kType, Service("ops", R"({"webhook":"https://hooks/xyz-SECRET"})"));
  ASSERT_TRUE(created.error.ok());
  Harness::Applied updated = h.Change(kType, h.Refresh(kType, created.state).state,
                                      Service("ops", R"({"webhook":"https://hooks/abc-SECRET"})"));
  ASSERT_TRUE(updated.error.ok()) << updated.error.message();
  const auto logs = h.Logs();
  EXPECT_THAT(logs, Contains(HasSubstr("Settings:map[webhook:<sensitive>]")));
  EXPECT_THAT(logs,
              Contains(R"([INFO] Received Ostrelo Service: ostrelo.Service{ID:1, Type:"mail", )"
                       R"(Title:"ops", Settings:map[webhook:<sensitive>]})"));
  for (const std::string& l : logs) {
    EXPECT_THAT(l, Not(HasSubstr("SECRET")));
    EXPECT_THAT(l, Not(HasSubstr(testsupport::kToken)));
  }
}

}  // namespace
}  // namespace ostrelo
