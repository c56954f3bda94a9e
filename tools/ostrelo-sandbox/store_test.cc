/*
 * Exercises Store directly through its calls, with no server in between, and checks the status and
 * JSON body of the replies. Every test builds its own Store, so numbering starts at 1 and the
 * literal ids in later calls depend on the order of the creates before them. Except in the test
 * that sets Delays, a read sees a change at once. A typical test creates objects, changes them and
 * reads them back, comparing against JSON written as text, where key order does not matter but an
 * extra or absent key in a whole-object comparison does.
 */
#include "store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace sandbox {
namespace {

using ::testing::ElementsAre;

// Malformed text makes the parse throw, so a typo in a literal fails the test outright and never
// reaches the store as a bad request.
Json J(const char* text) { return Json::parse(text); }

// Leaves orderby and sort empty, so the lists built with it come back in their default order.
ListQuery Query(const char* name, uint64_t offset = 0, uint64_t length = 100) {
  ListQuery q;
  q.name = name;
  q.offset = offset;
  q.length = length;
  return q;
}

// A reply without a body turns into JSON null, which lets a comparison fail normally where reading
// an empty optional would not be allowed. The result is a copy, so indexing it cannot alter the
// reply.
Json Body(const Reply& r) { return r.body.value_or(Json()); }

TEST(StoreTest, CreateAssignsNumbersAndAnswersTheStoredObject) {
  Store s;
  Reply a = s.CreateSpace(J(R"({"name":"ops","unknown":1})"));
  Reply b = s.CreateSpace(J(R"({"name":"dev"})"));
  EXPECT_EQ(a.status, 201);
  // The key "unknown" was sent but must not come back: the comparison covers the whole object, so
  // a leaked key fails it.
  EXPECT_EQ(Body(a), J(R"({"id":1,"name":"ops"})"));
  EXPECT_EQ(Body(b)["id"], 2);
  EXPECT_EQ(Body(s.GetSpace(1)), J(R"({"id":1,"name":"ops"})"));
}

TEST(StoreTest, BadBodiesGetTheErrorBodyShape) {
  struct Case {
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      {R"({})", R"({"errors":{"params":{"name":["can't be blank"]}}})"},
      {R"({"name":null})", R"({"errors":{"params":{"name":["can't be blank"]}}})"},
      {R"({"name":5})", R"({"errors":{"params":{"name":["must be a string"]}}})"},
      {R"([1])", R"({"errors":{"request":["request body must be a JSON object"]}})"},
  };
  // A fresh store per case keeps the cases independent. The first two expect the same answer
  // because a null name counts as not given, while 5 is given but has the wrong type and gets a
  // different message.
  for (const Case& c : cases) {
    Store s;
    Reply r = s.CreateSpace(J(c.body));
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(Body(r), J(c.want)) << c.body;
  }
}

TEST(StoreTest, MissingObjectsAre404WithARequestMessage) {
  Store s;
  // The braced list is built in full, left to right, before the first check runs. None of these
  // calls creates anything, so every one meets an empty store.
  for (const Reply& r : {s.GetSpace(9), s.UpdateSpace(9, J(R"({"name":"x"})")), s.DeleteSpace(9),
                         s.GetChart(1, 1), s.GetMetric("m"), s.DeleteMetric("m"), s.GetAlert(1),
                         s.GetService(1), s.DeleteService(1), s.ListCharts(3)}) {
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(Body(r), J(R"({"errors":{"request":["Not Found"]}})"));
  }
}

// Each GetSpace uses up one delayed read, so the number and order of the reads are part of the
// test. With create_reads at 2, reads one and two answer 404 and the third finds the space; an
// added read would shift every expectation after it.
TEST(StoreTest, DelayedVisibilityCountsReads) {
  Delays d;
  d.create_reads = 2;
  d.delete_reads = 1;
  d.update_reads = 2;
  Store s(d);
  ASSERT_EQ(s.CreateSpace(J(R"({"name":"a"})")).status, 201);
  EXPECT_EQ(s.GetSpace(1).status, 404);
  EXPECT_EQ(s.GetSpace(1).status, 404);
  EXPECT_EQ(Body(s.GetSpace(1))["name"], "a");

  // The create delay is used up by now, so the two old answers come from update_reads alone and
  // the third read shows "b".
  ASSERT_EQ(s.UpdateSpace(1, J(R"({"name":"b"})")).status, 204);
  EXPECT_EQ(Body(s.GetSpace(1))["name"], "a");
  EXPECT_EQ(Body(s.GetSpace(1))["name"], "a");
  EXPECT_EQ(Body(s.GetSpace(1))["name"], "b");

  // Deletes go by the true state and reads by the visible one. The refused second delete must not
  // consume the single ghost read, or the GetSpace after it would already answer 404.
  ASSERT_EQ(s.DeleteSpace(1).status, 204);
  EXPECT_EQ(s.DeleteSpace(1).status, 404) << "the true state has no such space";
  EXPECT_EQ(s.GetSpace(1).status, 200) << "a ghost is still visible once";
  EXPECT_EQ(s.GetSpace(1).status, 404);
}

TEST(StoreTest, DeletingASpaceDeletesItsCharts) {
  Store s;
  s.CreateSpace(J(R"({"name":"a"})"));
  s.CreateSpace(J(R"({"name":"b"})"));
  ASSERT_EQ(s.CreateChart(1, J(R"({"name":"c1"})")).status, 201);
  // Chart numbers run across all spaces, so this first chart of space 2 gets number 2 and is read
  // below as (2, 2).
  ASSERT_EQ(s.CreateChart(2, J(R"({"name":"c2"})")).status, 201);
  ASSERT_EQ(s.DeleteSpace(1).status, 204);
  EXPECT_EQ(s.GetChart(1, 1).status, 404);
  EXPECT_EQ(s.GetChart(2, 2).status, 200);
  EXPECT_EQ(s.GetChart(1, 2).status, 404) << "a chart is only found under its own space";
}

TEST(StoreTest, ChartsKeepWhatWasSentAndUpdatePartially) {
  Store s;
  s.CreateSpace(J(R"({"name":"a"})"));
  // Filtering reaches into the list entries: "bogus" is dropped from the stream, while the
  // stream's own "min" of 0 is kept apart from the chart's 3.5.
  Reply r = s.CreateChart(1, J(R"({"name":"cpu","type":"stacked","min":3.5,
      "streams":[{"metric":"m","color":"#fff","bogus":1,"min":0}]})"));
  ASSERT_EQ(r.status, 201);
  EXPECT_EQ(Body(r), J(R"({"id":1,"name":"cpu","type":"stacked","min":3.5,
      "streams":[{"metric":"m","color":"#fff","min":0}]})"));
  ASSERT_EQ(s.UpdateChart(1, 1, J(R"({"label":"pct"})")).status, 204);
  Json got = Body(s.GetChart(1, 1));
  EXPECT_EQ(got["label"], "pct");
  EXPECT_EQ(got["streams"].size(), 1u) << "streams not sent are kept";
  // An unlisted type and a color that is not in the accepted form are both refused, the second
  // although it sits inside a stream. A chart that sends no type is stored as "line".
  EXPECT_EQ(s.CreateChart(1, J(R"({"name":"x","type":"pie"})")).status, 400);
  EXPECT_EQ(s.CreateChart(1, J(R"({"name":"x","streams":[{"color":"red"}]})")).status, 400);
  EXPECT_EQ(Body(s.CreateChart(1, J(R"({"name":"x"})")))["type"], "line");
}

// Null clears a chart's bound and [] every stream; a null anywhere else, or
// a key left out, changes nothing.
TEST(StoreTest, ChartUpdatesClearBoundsWithNullAndStreamsWithAnEmptyList) {
  struct Case {
    const char* update;
    const char* want;
  };
  // A cleared bound disappears as a key and is not kept as null: after {"min":null} the chart has
  // "max":9 and no "min" at all. The {} case shows that an empty update still succeeds.
  const Case cases[] = {
      {R"({"min":null})", R"({"max":9,"label":"l","streams":[{"metric":"m"}]})"},
      {R"({"min":null,"max":null})", R"({"label":"l","streams":[{"metric":"m"}]})"},
      {R"({"streams":[]})", R"({"min":1,"max":9,"label":"l","streams":[]})"},
      {R"({"label":null,"streams":null})",
       R"({"min":1,"max":9,"label":"l","streams":[{"metric":"m"}]})"},
      {R"({})", R"({"min":1,"max":9,"label":"l","streams":[{"metric":"m"}]})"},
  };
  for (const Case& c : cases) {
    Store s;
    s.CreateSpace(J(R"({"name":"a"})"));
    const Json chart = J(R"({"name":"c","min":1,"max":9,"label":"l","streams":[{"metric":"m"}]})");
    ASSERT_EQ(s.CreateChart(1, chart).status, 201);
    ASSERT_EQ(s.UpdateChart(1, 1, J(c.update)).status, 204) << c.update;
    Json want = J(c.want);
    // These three fields are the same in every case, so they are added here and left out of the
    // table. The type was never sent and is the default.
    want["id"] = 1;
    want["name"] = "c";
    want["type"] = "line";
    EXPECT_EQ(Body(s.GetChart(1, 1)), want) << c.update;
  }
}

TEST(StoreTest, PutCreatesAMetricAndThenUpdatesIt) {
  Store s;
  // The null color is dropped, yet the attributes object still counts as sent, so created_by_ua is
  // filled in from the user agent argument.
  Reply created = s.PutMetric(
      "cpu.load", J(R"({"name":"cpu.load","type":"gauge","attributes":{"color":null}})"),
      "ostrelokit/0.1");
  ASSERT_EQ(created.status, 201);
  EXPECT_EQ(
      Body(created),
      J(R"({"name":"cpu.load","type":"gauge","attributes":{"created_by_ua":"ostrelokit/0.1"}})"));
  Reply updated =
      s.PutMetric("cpu.load", J(R"({"name":"cpu.load","type":null,"description":"d"})"), "x");
  ASSERT_EQ(updated.status, 204);
  Json got = Body(s.GetMetric("cpu.load"));
  EXPECT_EQ(got["type"], "gauge") << "a null type leaves the type alone";
  EXPECT_EQ(got["description"], "d");

  // A type may be missing on an update but not when the PUT has to create the metric. The next two
  // bodies carry a type, so what is refused there is the space in the name and the type
  // "composite".
  EXPECT_EQ(s.PutMetric("new", J(R"({"description":"d"})"), "").status, 400);
  EXPECT_EQ(s.PutMetric("bad name", J(R"({"type":"gauge"})"), "").status, 400);
  EXPECT_EQ(s.PutMetric("c", J(R"({"type":"composite"})"), "").status, 400);
}

// A sent object or list replaces the stored one whole, so an empty one
// clears it; a metric keeps who created it.
TEST(StoreTest, SentObjectsAndListsReplaceWhatIsStored) {
  Store s;
  ASSERT_EQ(s.CreateService(J(R"({"type":"mail","title":"t","settings":{"a":"1"}})")).status, 201);
  ASSERT_EQ(s.CreateAlert(J(R"({"name":"a","attributes":{"runbook_url":"r"},
      "conditions":[{"type":"above","metric_name":"m","threshold":1}]})"))
                .status,
            201);
  ASSERT_EQ(s.PutMetric("m", J(R"({"type":"gauge","attributes":{"color":"red"}})"), "ua").status,
            201);
  EXPECT_EQ(s.UpdateService(1, J(R"({"settings":{}})")).status, 204);
  EXPECT_EQ(s.UpdateAlert(1, J(R"({"attributes":{},"conditions":[]})")).status, 204);
  // The stored color "red" goes because the new attributes replace the old ones whole and a null
  // color is not stored. created_by_ua stays "ua" even though this call passes "x".
  EXPECT_EQ(
      s.PutMetric("m", J(R"({"attributes":{"color":null,"display_stacked":false}})"), "x").status,
      204);
  EXPECT_EQ(Body(s.GetService(1))["settings"], Json::object());
  const Json alert = Body(s.GetAlert(1));
  EXPECT_EQ(alert["attributes"], Json::object());
  EXPECT_EQ(alert["conditions"], Json::array());
  EXPECT_EQ(Body(s.GetMetric("m"))["attributes"],
            J(R"({"display_stacked":false,"created_by_ua":"ua"})"));
}

TEST(StoreTest, MetricListPagesByName) {
  Store s;
  for (const char* n : {"b", "a", "c", "ab"}) s.PutMetric(n, J(R"({"type":"gauge"})"), "");
  // The names sort as a, ab, b, c; skipping one and taking two gives ab and b. "found" counts the
  // matches before paging, hence 4 and not 2.
  Json page = Body(s.ListMetrics(Query("", 1, 2)));
  EXPECT_EQ(page["query"], J(R"({"found":4,"length":2,"offset":1,"total":4})"));
  ASSERT_EQ(page["metrics"].size(), 2u);
  EXPECT_EQ(page["metrics"][0]["name"], "ab");
  EXPECT_EQ(page["metrics"][1]["name"], "b");
  Json filtered = Body(s.ListMetrics(Query("a")));
  EXPECT_EQ(filtered["query"]["found"], 2);
}

TEST(StoreTest, AlertServicesAreNumbersReadBackAsObjects) {
  Store s;
  ASSERT_EQ(s.CreateService(J(R"({"type":"mail","title":"ops","settings":{"to":"a@b"}})")).status,
            201);
  // The service has to exist before the alert names it. Its number is accepted as the text "1" and
  // stored as the number 1, which the snapshot check below relies on.
  Reply r = s.CreateAlert(J(R"({"name":"hot","services":["1"],
      "conditions":[{"type":"above","metric_name":"cpu","threshold":90,"detect_reset":false}]})"));
  ASSERT_EQ(r.status, 201);
  Json alert = Body(s.GetAlert(1));
  EXPECT_EQ(alert["services"],
            J(R"([{"id":1,"type":"mail","title":"ops","settings":{"to":"a@b"}}])"));
  EXPECT_EQ(alert["active"], true);
  EXPECT_EQ(alert["rearm_seconds"], 600);
  EXPECT_EQ(alert["conditions"][0]["detect_reset"], false);
  // The snapshot holds the stored form, plain numbers, whereas GetAlert expands them into service
  // objects.
  EXPECT_EQ(s.Snapshot()["alerts"][0]["services"], J("[1]"));

  // "7" is a proper number but no such service exists, "one" is not a number, and the last
  // condition lacks its metric name and threshold.
  EXPECT_EQ(s.CreateAlert(J(R"({"name":"x","services":["7"]})")).status, 400);
  EXPECT_EQ(s.CreateAlert(J(R"({"name":"x","services":["one"]})")).status, 400);
  EXPECT_EQ(s.CreateAlert(J(R"({"name":"x","conditions":[{"type":"above"}]})")).status, 400);
  ASSERT_EQ(s.UpdateAlert(1, J(R"({"services":[]})")).status, 204);
  EXPECT_EQ(Body(s.GetAlert(1))["services"], J("[]"));
}

TEST(StoreTest, ServiceSettingsMustBeTexts) {
  Store s;
  EXPECT_EQ(s.CreateService(J(R"({"type":"mail","title":"t","settings":{"n":1}})")).status, 400);
  EXPECT_EQ(s.CreateService(J(R"({"type":"mail"})")).status, 400);
  ASSERT_EQ(s.CreateService(J(R"({"type":"mail","title":"t"})")).status, 201);
  ASSERT_EQ(s.UpdateService(1, J(R"({"title":"u"})")).status, 204);
  // Settings that were never sent stay absent and do not appear as an empty object.
  EXPECT_EQ(Body(s.GetService(1)), J(R"({"id":1,"type":"mail","title":"u"})"));
}

TEST(StoreTest, SnapshotRestoresEverythingAndRejectsGarbage) {
  Store s;
  s.CreateSpace(J(R"({"name":"a"})"));
  s.CreateChart(1, J(R"({"name":"c"})"));
  s.PutMetric("m", J(R"({"type":"counter"})"), "");
  s.CreateService(J(R"({"type":"mail","title":"t"})"));
  s.CreateAlert(J(R"({"name":"al","services":[1]})"));
  const Json snap = s.Snapshot();

  Store t;
  std::string why;
  ASSERT_TRUE(t.Restore(snap, &why)) << why;
  // Comparing a second snapshot with the first covers all five kinds of object at once. It has to
  // come before the create below, which changes the store.
  EXPECT_EQ(t.Snapshot(), snap);
  EXPECT_EQ(Body(t.CreateSpace(J(R"({"name":"b"})")))["id"], 2) << "numbering goes on";
  EXPECT_EQ(t.GetChart(1, 1).status, 200);

  Json bad = snap;
  bad["spaces"][0]["id"] = 99;  // beyond the next number
  // The store still holds the spaces from the successful restore here, so the 404 that follows
  // shows that a failed restore also drops the earlier contents.
  EXPECT_FALSE(t.Restore(bad, &why));
  EXPECT_EQ(t.GetSpace(1).status, 404) << "a failed restore leaves nothing half loaded";
  EXPECT_FALSE(t.Restore(J(R"({"version":2})"), &why));
}

TEST(StoreTest, SpaceListFiltersByName) {
  Store s;
  for (const char* n : {"prod-web", "dev", "prod-db"}) {
    s.CreateSpace(Json{{"name", n}});
  }
  Json page = Body(s.ListSpaces(Query("prod")));
  std::vector<std::string> names;
  for (const Json& sp : page["spaces"]) names.push_back(sp["name"]);
  // "dev" does not contain "prod" and is filtered out; the other two come back by name, so prod-db
  // precedes prod-web although it was created later.
  EXPECT_THAT(names, ElementsAre("prod-db", "prod-web"));
}

TEST(StoreTest, SpacesOfOneNamePageInNumberOrder) {
  Store s;
  // The spaces get the numbers x=1, a=2, x=3, x=4, so ordering by name and then by number gives 2,
  // 1, 3, 4. Reading one per page shows that equal names keep a fixed order between calls;
  // otherwise a space could turn up on two pages or on none.
  for (const char* n : {"x", "a", "x", "x"}) s.CreateSpace(Json{{"name", n}});
  std::vector<uint64_t> ids;
  for (uint64_t offset = 0; offset < 4; ++offset) {
    const Json page = Body(s.ListSpaces(Query("", offset, 1)));
    for (const Json& sp : page["spaces"]) ids.push_back(sp["id"]);
  }
  EXPECT_THAT(ids, ElementsAre(2, 1, 3, 4));
}

}  // namespace
}  // namespace sandbox
