// ostrelo_space and ostrelo_service through the built plugin, and the
// provider-wide behaviours: credentials, malformed instance IDs, vanished
// objects and the plugin's log.
#include "support/plugin_testing.h"

namespace plugin_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using ::testing::StartsWith;

constexpr char kSpace[] = "ostrelo_space";
constexpr char kService[] = "ostrelo_service";

// settings is JSON text as a user would write it, not a parsed object, so callers can vary spacing
// and key order.
base::ValueMap Service(const std::string& title, const std::string& settings,
                       const std::string& type = "mail") {
  return {{"type", type}, {"title", title}, {"settings", settings}};
}

TEST(SpaceE2eTest, Lifecycle) {
  PluginHarness h;
  PluginHarness::Applied created = h.Create(kSpace, {{"name", "ops"}});
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  EXPECT_EQ(created.state->ID, "1");
  EXPECT_EQ(StateAttr(created.state, "id"), "1");
  EXPECT_EQ(StateAttr(created.state, "name"), "ops");
  ASSERT_THAT(h.Changes(), SizeIs(1));
  EXPECT_EQ(h.Changes()[0].body, Json::parse(R"({"name":"ops"})"));
  // The later steps start from the refreshed state, so the update is planned from what the service
  // returned and not just from what create stored.
  auto refreshed = h.RefreshExpectingNoChanges(kSpace, created.state, {{"name", "ops"}});

  // Clears the create from the record, so that index 0 below is the update.
  h.ClearRequests();
  PluginHarness::Applied renamed = h.Change(kSpace, refreshed.state, {{"name", "ops2"}});
  ASSERT_TRUE(renamed.error.ok()) << renamed.error.message();
  ASSERT_THAT(h.Changes(), SizeIs(1));
  EXPECT_EQ(h.Changes()[0].method, "PUT");
  EXPECT_EQ(h.Changes()[0].body, Json::parse(R"({"name":"ops2"})"));
  EXPECT_TRUE(h.Logged(R"([INFO] Modifying name space attribute for 1: "ops2")"));
  refreshed = h.RefreshExpectingNoChanges(kSpace, renamed.state, {{"name", "ops2"}});

  PluginHarness::Applied gone = h.Destroy(kSpace, refreshed.state);
  ASSERT_TRUE(gone.error.ok()) << gone.error.message();
  EXPECT_EQ(gone.state, nullptr);
  EXPECT_EQ(h.Api("GET", "/v1/spaces")["spaces"], Json::array());
}

TEST(ServiceE2eTest, Lifecycle) {
  PluginHarness h;
  // The spaces and the order b before a are deliberate input: the state must hold the compact text
  // with sorted keys. The two values are distinctive so that the log check at the end can search
  // for them.
  const std::string settings = R"({ "b": "hook-SECRET-1", "a": "key-SECRET-2" })";
  PluginHarness::Applied created = h.Create(kService, Service("ops", settings));
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  EXPECT_EQ(StateAttr(created.state, "settings"), R"({"a":"key-SECRET-2","b":"hook-SECRET-1"})");
  ASSERT_THAT(h.Changes(), SizeIs(1));
  // The settings travel as a nested JSON object, although configuration and state hold them as
  // text.
  EXPECT_EQ(h.Changes()[0].body, Json::parse(R"({"type":"mail","title":"ops",
                            "settings":{"a":"key-SECRET-2","b":"hook-SECRET-1"}})"));
  // The configuration still has the original spelling while the state has the sorted one, so an
  // empty plan here shows that the two count as equal.
  auto refreshed = h.RefreshExpectingNoChanges(kService, created.state, Service("ops", settings));

  // The title alone: a body with only "title".
  h.ClearRequests();
  PluginHarness::Applied retitled = h.Change(kService, refreshed.state, Service("ops2", settings));
  ASSERT_TRUE(retitled.error.ok()) << retitled.error.message();
  ASSERT_THAT(h.Changes(), SizeIs(1));
  EXPECT_EQ(h.Changes()[0].body, Json::parse(R"({"title":"ops2"})"));
  refreshed = h.RefreshExpectingNoChanges(kService, retitled.state, Service("ops2", settings));

  // A new type is a replacement: delete, then create.
  PluginHarness::Planned p = h.Plan(kService, refreshed.state, Service("ops2", settings, "slack"));
  // A plan that fails or is empty stops the test here, because the diff is dereferenced and
  // applied below.
  ASSERT_TRUE(p.error.ok());
  ASSERT_NE(p.diff, nullptr);
  EXPECT_TRUE(p.diff->RequiresNew());
  h.ClearRequests();
  // One Apply carries out both halves of the replacement. The new object gets the next number, so
  // the ID moves from 1 to 2, and the recorded changes must show the DELETE before the POST.
  PluginHarness::Applied replaced = h.Apply(kService, refreshed.state, p.diff);
  ASSERT_TRUE(replaced.error.ok()) << replaced.error.message();
  EXPECT_EQ(replaced.state->ID, "2");
  ASSERT_THAT(h.Changes(), SizeIs(2));
  EXPECT_EQ(h.Changes()[0].method, "DELETE");
  EXPECT_EQ(h.Changes()[1].method, "POST");

  PluginHarness::Applied gone = h.Destroy(kService, replaced.state);
  ASSERT_TRUE(gone.error.ok()) << gone.error.message();
  EXPECT_EQ(gone.state, nullptr);
  // Placed after the destroy so that the logs of create, update, replacement and delete are
  // covered together.
  h.ExpectLogsHide({"hook-SECRET-1", "key-SECRET-2"});
  // Shows that the settings really were logged, with their keys visible and their values masked.
  // Without this, the check above would also pass if nothing about them had been logged.
  EXPECT_THAT(h.Logs(), HasSubstr("Settings:map[a:<sensitive> b:<sensitive>]"));
}

TEST(ServiceE2eTest, SettingsThatAreNotJsonSendNothing) {
  // The reported offset counts from 0: in "not json" the "n" could still begin null, so the first
  // character that cannot fit is "o" at offset 1.
  PluginHarness h;
  // Validation refuses them with the parser's message on the text itself.
  EXPECT_THAT(h.ValidateResource(kService, Service("t", "not json")),
              ElementsAre("settings: is not valid JSON: invalid character 'o' at offset 1 of "
                          "JSON input"));
  // An apply without validation fails the same way before sending anything.
  PluginHarness::Applied failed = h.Create(kService, Service("t", "not json"));
  EXPECT_EQ(failed.state, nullptr);
  EXPECT_EQ(failed.error.message(),
            "Error expanding Ostrelo service settings: Error parsing JSON: invalid character 'o' "
            "at offset 1 of JSON input");
  // Covers both the validation and the failed create, since the record is not cleared between
  // them.
  EXPECT_THAT(h.Requests(), IsEmpty());
}

// The service shows every change only after two reads.
TEST(SpaceServiceE2eTest, DelayedVisibility) {
  PluginHarness h;
  h.SetDelays(2, 2, 2);
  PluginHarness::Applied space = h.Create(kSpace, {{"name", "a"}});
  ASSERT_TRUE(space.error.ok()) << space.error.message();
  PluginHarness::Applied service = h.Create(kService, Service("t", R"({"k":"v"})"));
  ASSERT_TRUE(service.error.ok()) << service.error.message();
  // Two reads do not show the new service yet and the third does. That third read also has to
  // serve for the state, as a further one would make the count 4.
  EXPECT_EQ(h.CountGets("/v1/services/1"), 3);

  // A space update is not confirmed: its read may still show the old name,
  // which the next refresh after the service caught up corrects.
  space = h.Change(kSpace, space.state, {{"name", "b"}});
  ASSERT_TRUE(space.error.ok()) << space.error.message();
  // The service itself already holds the new name, so an old name in the state comes from the
  // delayed read and not from a lost update.
  EXPECT_EQ(h.Api("GET", "/v1/spaces")["spaces"][0]["name"], "b");
  // Two refreshes are enough because the delay is two reads. The loop ends early once the name is
  // right, and the check after it fails if the state never caught up.
  for (int i = 0; i < 2 && StateAttr(space.state, "name") != "b"; ++i) {
    space = h.Refresh(kSpace, space.state);
    ASSERT_TRUE(space.error.ok()) << space.error.message();
  }
  EXPECT_EQ(StateAttr(space.state, "name"), "b");
  service = h.Change(kService, service.state, Service("u", R"({"k":"w"})"));
  ASSERT_TRUE(service.error.ok()) << service.error.message();
  EXPECT_EQ(StateAttr(service.state, "title"), "u");
  EXPECT_EQ(StateAttr(service.state, "settings"), R"({"k":"w"})");
  // The confirming read first sees the old title and settings, so a mismatch is logged before the
  // update succeeds.
  EXPECT_TRUE(h.Logged("[DEBUG] Updated Ostrelo Service 1 match: false"));

  EXPECT_TRUE(h.Destroy(kSpace, space.state).error.ok());
  EXPECT_TRUE(h.Destroy(kService, service.state).error.ok());
  EXPECT_EQ(h.Api("GET", "/v1/spaces")["spaces"], Json::array());
  EXPECT_EQ(h.Api("GET", "/v1/services")["services"], Json::array());
}

TEST(SpaceServiceE2eTest, VanishedObjects) {
  PluginHarness h;
  PluginHarness::Applied space = h.Create(kSpace, {{"name", "a"}});
  ASSERT_TRUE(space.error.ok());
  // Deletes the space directly in the service, so that space.state goes on describing an object
  // that no longer exists.
  h.Api("DELETE", "/v1/spaces/1");
  // The result goes into a separate variable because the stale space.state is needed again for the
  // delete below.
  PluginHarness::Applied refreshed = h.Refresh(kSpace, space.state);
  EXPECT_TRUE(refreshed.error.ok()) << refreshed.error.message();
  EXPECT_EQ(refreshed.state, nullptr);

  // A space delete answered 404 succeeds and says so.
  PluginHarness::Applied gone = h.Destroy(kSpace, space.state);
  EXPECT_TRUE(gone.error.ok()) << gone.error.message();
  EXPECT_EQ(gone.state, nullptr);
  EXPECT_TRUE(h.Logged("Space 1 not found"));

  // A service delete answered 404 fails and keeps the instance.
  gone = h.Destroy(kService, PluginHarness::StateWithId("4", {{"title", "t"}}));
  // No service was created in this test, so the state with ID 4 is built by hand and the DELETE
  // must get a 404.
  EXPECT_THAT(gone.error.message(),
              StartsWith("Error deleting Service: DELETE " + h.BaseUrl() + "services/4: 404 "));
  // Guards the dereference that follows; a null state would mean that the failed delete had
  // dropped the instance.
  ASSERT_NE(gone.state, nullptr);
  EXPECT_EQ(gone.state->ID, "4");
}

TEST(ProviderE2eTest, MalformedIdsSendNothing) {
  PluginHarness h;
  // config holds new values and attributes old ones, so that each type gets a plan with a change
  // and Apply reaches its update. Were they equal, there would be no diff to apply.
  struct Type {
    std::string name;
    base::ValueMap config;
    base::StringMap attributes;
  };
  // ostrelo_metric is absent because its ID is the metric's name, so there is no number to parse.
  const Type types[] = {
      {kSpace, {{"name", "new"}}, {{"name", "old"}}},
      {kService,
       {{"type", "mail"}, {"title", "new"}, {"settings", "{}"}},
       {{"type", "mail"}, {"title", "old"}, {"settings", "{}"}}},
      {"ostrelo_space_chart",
       {{"space_id", 1}, {"name", "new"}, {"type", "line"}},
       {{"space_id", "1"}, {"name", "old"}, {"type", "line"}}},
      {"ostrelo_alert", {{"name", "new"}}, {{"name", "old"}}},
  };
  // The three IDs fail in different ways: a trailing letter, a sign, and a number one above the
  // largest 64-bit unsigned value, 18446744073709551615. The last one must be reported as out of
  // range and not wrap to 0.
  const std::pair<const char*, const char*> ids[] = {
      {"12x", R"(strconv.ParseUint: parsing "12x": invalid syntax)"},
      {"-1", R"(strconv.ParseUint: parsing "-1": invalid syntax)"},
      {"18446744073709551616",
       R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)"},
  };
  // Each pairing goes through read, update and delete, and the three must report the same message,
  // which is the parser's text with nothing put in front.
  for (const Type& t : types) {
    for (const auto& [id, message] : ids) {
      auto state = PluginHarness::StateWithId(id, t.attributes);
      EXPECT_EQ(h.Refresh(t.name, state).error.message(), message) << t.name << " read " << id;
      PluginHarness::Planned p = h.Plan(t.name, state, t.config);
      ASSERT_NE(p.diff, nullptr) << t.name;
      EXPECT_EQ(h.Apply(t.name, state, p.diff).error.message(), message)
          << t.name << " update " << id;
      EXPECT_EQ(h.Destroy(t.name, state).error.message(), message) << t.name << " delete " << id;
    }
  }
  // The plans are covered too: neither planning nor the refused operations may contact the
  // service.
  EXPECT_THAT(h.Requests(), IsEmpty());
}

TEST(ProviderE2eTest, WrongCredentialsFailTheFirstOperation) {
  PluginHarness::Options o;
  o.service.email = kEmail;
  o.service.token = "the-right-token";
  // Keeps the harness from configuring the provider itself, so that the test can do it with a
  // token that differs from the service's.
  o.configure = false;
  PluginHarness h(o);
  // Configure succeeds even with a wrong token because it sends nothing, as the empty request list
  // shows. The mismatch comes to light with the first create, as a 401.
  base::Status err = h.Configure(kEmail, "a-wrong-token");
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_THAT(h.Requests(), IsEmpty());
  PluginHarness::Applied failed = h.Create(kSpace, {{"name", "x"}});
  EXPECT_EQ(failed.error.message(), "Error creating Ostrelo space x: POST " + h.BaseUrl() +
                                        "spaces: 401  Request errors: Authorization Required,.");
  EXPECT_EQ(failed.state, nullptr);
  // Neither token may appear in the logs, the rejected one included.
  h.ExpectLogsHide({"a-wrong-token", "the-right-token"});
}

TEST(ProviderE2eTest, MissingCredentialsAreValidationErrors) {
  PluginHarness::Options o;
  o.configure = false;
  PluginHarness h(o);
  const records::ResourceConfig none = PluginHarness::Config({});
  auto reply = h.provider().Validate(&none);
  // Validation problems are carried in the reply's Errors, so the call itself still has to
  // succeed.
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  // Both problems must be reported together, not just the first one found.
  EXPECT_EQ(reply->Errors.size(), 2u);
}

}  // namespace
}  // namespace plugin_testing
