/*
 * Runs the space resource through its create, refresh, rename and delete steps against the
 * Harness's service, and checks state, requests and log lines after them. Each test has its own
 * Harness, so its first space gets ID 1, and the state returned by one step is the input of the
 * next. Beyond the plain lifecycle, the tests delay when changes become visible, remove a space
 * behind the resource's back, and inject faulty replies. They settle which failures keep the
 * state, which drop it and which count as success.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ostrelo/resource_testing.h"

namespace ostrelo {
namespace {

using ::testing::Contains;
using ::testing::SizeIs;
using testsupport::Harness;
using testsupport::Json;
using testsupport::StateAttr;

constexpr char kType[] = "ostrelo_space";

TEST(SpaceTest, Lifecycle) {
  Harness h;
  Harness::Applied created = h.Create(kType, {{"name", "ops"}});
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  ASSERT_NE(created.state, nullptr);
  EXPECT_EQ(created.state->ID, "1");
  EXPECT_EQ(StateAttr(created.state, "name"), "ops");
  EXPECT_EQ(StateAttr(created.state, "id"), "1");
  auto changes = h.Changes();
  ASSERT_THAT(changes, SizeIs(1));
  EXPECT_EQ(changes[0].path, "/v1/spaces");
  EXPECT_EQ(changes[0].body, Json::parse(R"({"name":"ops"})"));

  Harness::Applied refreshed = h.Refresh(kType, created.state);
  ASSERT_TRUE(refreshed.error.ok()) << refreshed.error.message();
  EXPECT_TRUE(refreshed.state->Attributes == created.state->Attributes);
  Harness::Planned same = h.Plan(kType, refreshed.state, {{"name", "ops"}});
  ASSERT_TRUE(same.error.ok());
  EXPECT_EQ(same.diff, nullptr);

  h.ClearRequests();
  // The quotes in the name test two encodings at once: the JSON body must carry them intact, and
  // the log line below shows the value quoted, with the inner quotes escaped.
  Harness::Applied renamed = h.Change(kType, refreshed.state, {{"name", "ops \"two\""}});
  ASSERT_TRUE(renamed.error.ok()) << renamed.error.message();
  EXPECT_EQ(StateAttr(renamed.state, "name"), "ops \"two\"");
  changes = h.Changes();
  ASSERT_THAT(changes, SizeIs(1));
  EXPECT_EQ(changes[0].method, "PUT");
  EXPECT_EQ(changes[0].path, "/v1/spaces/1");
  EXPECT_EQ(changes[0].body, Json::parse(R"({"name":"ops \"two\""})"));
  EXPECT_TRUE(h.Logged(R"([INFO] Modifying name space attribute for 1: "ops \"two\"")"));

  h.ClearRequests();
  Harness::Applied gone = h.Destroy(kType, renamed.state);
  ASSERT_TRUE(gone.error.ok()) << gone.error.message();
  EXPECT_EQ(gone.state, nullptr);
  EXPECT_TRUE(h.Logged("[INFO] Deleting Space: 1"));
  // Reads the service's own list, as the null state shows only what the engine recorded.
  EXPECT_EQ(h.Api("GET", "/v1/spaces")["spaces"], Json::array());
}

// The service shows each change only after two reads; every step still ends
// with the right object and state.
TEST(SpaceTest, DelayedVisibility) {
  Harness h;
  h.SetDelays(2, 2, 2);
  Harness::Applied created = h.Create(kType, {{"name", "a"}});
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  EXPECT_EQ(created.state->ID, "1");
  EXPECT_EQ(h.CountGets("/v1/spaces/1"), 3);  // two hidden reads, then found

  Harness::Applied renamed = h.Change(kType, created.state, {{"name", "b"}});
  ASSERT_TRUE(renamed.error.ok()) << renamed.error.message();
  EXPECT_EQ(h.Api("GET", "/v1/spaces?name=b")["spaces"][0]["name"], "b");

  // CountGets works on the recorded requests, so without this the reads that confirmed the create
  // would be counted along with those of the delete.
  h.ClearRequests();
  Harness::Applied gone = h.Destroy(kType, renamed.state);
  ASSERT_TRUE(gone.error.ok()) << gone.error.message();
  EXPECT_EQ(gone.state, nullptr);
  EXPECT_EQ(h.CountGets("/v1/spaces/1"), 3);  // found twice more, then 404
}

// A space that never shows within the minute is still recorded from the
// create reply; a delete that never shows still counts as done.
TEST(SpaceTest, ConfirmationsPastTheDeadlineDoNotFail) {
  Harness h;
  h.SetDelays(1000, 1000, 0);
  Harness::Applied created = h.Create(kType, {{"name", "slow"}});
  ASSERT_TRUE(created.error.ok()) << created.error.message();
  EXPECT_EQ(created.state->ID, "1");
  EXPECT_EQ(StateAttr(created.state, "name"), "slow");
  // The harness's clock has moved by a minute or more, which shows that the create kept looking
  // until its deadline before it settled for the reply.
  EXPECT_GE(h.clock()->Now(), std::chrono::minutes(1));

  Harness::Applied gone = h.Destroy(kType, created.state);
  ASSERT_TRUE(gone.error.ok()) << gone.error.message();
  EXPECT_EQ(gone.state, nullptr);
}

TEST(SpaceTest, VanishedSpaceLeavesStateAndMissingDeleteSucceeds) {
  Harness h;
  Harness::Applied created = h.Create(kType, {{"name", "x"}});
  ASSERT_TRUE(created.error.ok());
  // Deletes the space without the resource knowing, so created.state now describes something that
  // no longer exists.
  h.Api("DELETE", "/v1/spaces/1");

  Harness::Applied refreshed = h.Refresh(kType, created.state);
  EXPECT_TRUE(refreshed.error.ok()) << refreshed.error.message();
  EXPECT_EQ(refreshed.state, nullptr);

  // Uses the state from the create, because the refresh has just returned null. The missing space
  // counts as deleted and is only logged.
  Harness::Applied gone = h.Destroy(kType, created.state);
  EXPECT_TRUE(gone.error.ok()) << gone.error.message();
  EXPECT_EQ(gone.state, nullptr);
  EXPECT_TRUE(h.Logged("Space 1 not found"));
}

TEST(SpaceTest, ServiceErrorsCarryTheirMessages) {
  Harness h;
  // A fault serves one request: the same create succeeds when it is repeated below.
  h.AddFault({{"method", "POST"},
              {"path", "/v1/spaces"},
              {"status", 503},
              {"body", R"({"errors":{"system":["maintenance"]}})"}});
  Harness::Applied failed = h.Create(kType, {{"name", "x"}});
  EXPECT_EQ(failed.state, nullptr);
  // The text is put together from the operation and the name, the method and URL, the status, and
  // the errors from the body. The key "system" with the list ["maintenance"] becomes "System
  // errors: maintenance,.", with a comma after each message.
  EXPECT_EQ(failed.error.message(), "Error creating Ostrelo space x: POST " + h.BaseUrl() +
                                        "spaces: 503  System errors: maintenance,.");

  Harness::Applied created = h.Create(kType, {{"name", "x"}});
  ASSERT_TRUE(created.error.ok());
  h.AddFault({{"method", "GET"}, {"path", "/v1/spaces/1"}, {"status", 500}});
  Harness::Applied refreshed = h.Refresh(kType, created.state);
  // This fault has no body, so the message ends with the space that follows the status.
  EXPECT_EQ(refreshed.error.message(),
            "Error reading Ostrelo Space 1: GET " + h.BaseUrl() + "spaces/1: 500 ");
  // A refused rename answers the prior name: the change is still to be made.
  h.AddFault({{"method", "PUT"}, {"path", "/v1/spaces/1"}, {"status", 500}});
  Harness::Applied unchanged = h.Change(kType, created.state, {{"name", "y"}});
  EXPECT_EQ(unchanged.error.message(), "PUT " + h.BaseUrl() + "spaces/1: 500 ");
  ASSERT_NE(unchanged.state, nullptr);
  // The state keeps "x", the name the service still has, so a later plan for "y" finds a
  // difference and tries again.
  EXPECT_EQ(StateAttr(unchanged.state, "name"), "x");
  h.AddFault({{"method", "DELETE"}, {"status", 500}});
  Harness::Applied kept = h.Destroy(kType, created.state);
  EXPECT_EQ(kept.error.message(), "Error deleting space: DELETE " + h.BaseUrl() + "spaces/1: 500 ");
  // A refused delete must leave the state in place, or the space would live on at the service with
  // nothing tracking it.
  ASSERT_NE(kept.state, nullptr);
  EXPECT_EQ(kept.state->ID, "1");
}

// A reply without the space's name keeps the name the state holds.
TEST(SpaceTest, ReplyWithoutNameKeepsTheState) {
  Harness h;
  Harness::Applied created = h.Create(kType, {{"name", "kept"}});
  ASSERT_TRUE(created.error.ok());
  // The fault can also stand in for a successful reply: status 200 with an ID but no name. The
  // refresh must not read the missing name as an empty one.
  h.AddFault(
      {{"method", "GET"}, {"path", "/v1/spaces/1"}, {"status", 200}, {"body", R"({"id":1})"}});
  Harness::Applied refreshed = h.Refresh(kType, created.state);
  ASSERT_TRUE(refreshed.error.ok()) << refreshed.error.message();
  EXPECT_EQ(StateAttr(refreshed.state, "name"), "kept");
  EXPECT_THAT(h.Logs(),
              Contains("[WARN] The reply for Ostrelo Space 1 has no \"name\"; keeping the value "
                       "in state"));
}

}  // namespace
}  // namespace ostrelo
