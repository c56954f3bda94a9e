// Every operation of the four areas against the stand-in service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/client.h"
#include "client/sandbox_testing.h"

namespace client {
namespace {

using test_support::SandboxProcess;
using ::testing::HasSubstr;
using Json = nlohmann::json;

class AreasTest : public ::testing::Test {
 protected:
  // The e-mail address and token here are the ones SetUp hands to NewClient, so a change to one
  // place needs the same change in the other.
  static void SetUpTestSuite() { sandbox_ = new SandboxProcess({"--email", "e", "--token", "t"}); }
  static void TearDownTestSuite() {
    // The process lives as long as the suite, so it is deleted here and not in a per-test
    // TearDown. The pointer is then cleared so that the static does not dangle.
    delete sandbox_;
    sandbox_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test goes on with a null
    // client_.
    ASSERT_TRUE(sandbox_->ok()) << sandbox_->error();
    sandbox_->AdminPost("/_sandbox/reset");
    sandbox_->AdminDelete("/_sandbox/requests");
    // Passing explicit options picks the NewClient overload that does not read the environment, so
    // an OSTRELO_API_URL set on the machine cannot point the tests at another service.
    ClientOptions o;
    o.base_url = sandbox_->BaseUrl();
    base::Result<std::unique_ptr<Client>> c = NewClient("e", "t", o);
    ASSERT_TRUE(c.ok()) << c.status().message();
    client_ = std::move(c).value();
  }
  // The method, path with query, and body of the last request.
  std::string Last() {
    // The three parts are joined by single blanks, so a request without a body ends in one, as in
    // "GET /v1/spaces ". A JSON body ends in the line feed that NewRequest adds. The expected
    // strings throughout rely on both.
    Json e = sandbox_->LastRequest();
    return e["method"].get<std::string>() + " " + e["target"].get<std::string>() + " " +
           e["body"].get<std::string>();
  }

  static SandboxProcess* sandbox_;
  std::unique_ptr<Client> client_;
};

SandboxProcess* AreasTest::sandbox_ = nullptr;

// Unwraps a result, recording a failure without stopping the test. The reference points into `r`,
// usually a temporary that dies at the end of the full expression, so callers must copy what they
// need and not bind the answer to a reference.
template <class T>
const T& Must(const base::Result<T>& r) {
  EXPECT_TRUE(r.ok()) << r.status().message();
  // A static default gives the failure path something that outlives the call to refer to. Its
  // optional fields are unset, which is why tests assert has_value() on an ID before using it.
  static const T kEmpty{};
  return r.ok() ? *r : kEmpty;
}

TEST_F(AreasTest, Spaces) {
  const SpacesService& spaces = client_->spaces_;
  // The unset ID is left out of the JSON, so the body holds the name alone; the ID is then read
  // from the answer.
  Space ops = Must(spaces.Create(Space{std::string("ops"), std::nullopt}));
  EXPECT_EQ(Last(), "POST /v1/spaces {\"name\":\"ops\"}\n");
  ASSERT_TRUE(ops.ID.has_value());
  EXPECT_EQ(ops.Name, "ops");
  Must(spaces.Create(Space{std::string("dev"), std::nullopt}));

  EXPECT_EQ(Must(spaces.Get(*ops.ID)), ops);
  EXPECT_EQ(Last(), "GET /v1/spaces/" + std::to_string(*ops.ID) + " ");

  EXPECT_EQ(Must(spaces.List(nullptr)).size(), 2u);
  EXPECT_EQ(Last(), "GET /v1/spaces ");
  SpaceListOptions filter;
  // The filter matches part of a name: "op" finds "ops" but not "dev".
  filter.Name = "op";
  std::vector<Space> found = Must(spaces.List(&filter));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Name, "ops");
  EXPECT_EQ(Last(), "GET /v1/spaces?name=op ");

  ASSERT_TRUE(spaces.Update(*ops.ID, Space{std::string("ops2"), std::nullopt}).ok());
  EXPECT_EQ(Last(), "PUT /v1/spaces/" + std::to_string(*ops.ID) + " {\"name\":\"ops2\"}\n");
  EXPECT_EQ(Must(spaces.Get(*ops.ID)).Name, "ops2");

  ASSERT_TRUE(spaces.Delete(*ops.ID).ok());
  EXPECT_EQ(Last(), "DELETE /v1/spaces/" + std::to_string(*ops.ID) + " ");
  // Reading a deleted space and deleting it a second time both answer 404, so a repeated delete is
  // an error that callers can recognise with IsNotFound.
  base::Result<Space> gone = spaces.Get(*ops.ID);
  EXPECT_TRUE(IsNotFound(gone.status()));
  EXPECT_FALSE(gone.ok());
  EXPECT_TRUE(IsNotFound(spaces.Delete(*ops.ID)));
}

TEST_F(AreasTest, SpacePagesFollowTheServicesPaging) {
  const SpacesService& spaces = client_->spaces_;
  // Three of the four names contain "web", and they are created out of order, so finding "web-a"
  // first shows that the answer is sorted by name and not by creation.
  for (const char* n : {"web-b", "db", "web-a", "web-c"}) {
    Must(spaces.Create(Space{std::string(n), std::nullopt}));
  }
  SpaceListOptions options;
  options.Name = "web";
  // Offset 0 and the two empty texts are not sent; only length=2 reaches the query.
  options.PaginationMeta = PaginationMeta{0, 2, "", ""};
  SpacesPage first = Must(spaces.ListPage(options));
  EXPECT_EQ(Last(), "GET /v1/spaces?length=2&name=web ");
  ASSERT_EQ(first.Spaces.size(), 2u);
  EXPECT_EQ(first.Spaces[0].Name, "web-a");
  ASSERT_TRUE(first.Pages.ThisPage.has_value());
  // Found counts every match, not the two on this page.
  EXPECT_EQ(first.Pages.ThisPage->Found, 3u);
  ASSERT_TRUE(first.Pages.NextPage.has_value());
  EXPECT_EQ(first.Pages.NextPage->Offset, 2u);

  // NextPage serves directly as the next request's paging, here offset 0 + 2 = 2 with the length
  // kept. The name filter stays in `options`; without it the second page would be cut from a
  // different list.
  options.PaginationMeta = first.Pages.NextPage;
  SpacesPage second = Must(spaces.ListPage(options));
  EXPECT_EQ(Last(), "GET /v1/spaces?length=2&name=web&offset=2 ");
  ASSERT_EQ(second.Spaces.size(), 1u);
  EXPECT_EQ(second.Spaces[0].Name, "web-c");
  // Offset 2 plus one space reaches the 3 found, so there is no further page.
  EXPECT_FALSE(second.Pages.NextPage.has_value());

  // Without a paging request nothing about paging is sent.
  SpacesPage all = Must(spaces.ListPage(SpaceListOptions{}));
  EXPECT_EQ(Last(), "GET /v1/spaces ");
  EXPECT_EQ(all.Spaces.size(), 4u);
  EXPECT_FALSE(all.Pages.NextPage.has_value());
}

TEST_F(AreasTest, Charts) {
  const SpacesService& spaces = client_->spaces_;
  const uint64_t space = *Must(spaces.Create(Space{std::string("s"), std::nullopt})).ID;
  const std::string base = "/v1/spaces/" + std::to_string(space) + "/charts";

  SpaceChart chart;
  chart.Name = "cpu";
  chart.Type = "line";
  chart.Min = 3.5;
  SpaceChartStream stream;
  stream.Metric = "cpu.load";
  stream.Source = "*";
  // A minimum set to zero must travel as "min":0, unlike the chart's unset Max, which is left out
  // and reads back as having no value.
  stream.Min = 0;
  chart.Streams = std::vector<SpaceChartStream>{stream};
  SpaceChart created = Must(spaces.CreateChart(space, chart));
  EXPECT_EQ(Last(), "POST " + base +
                        " {\"name\":\"cpu\",\"type\":\"line\",\"min\":3.5,"
                        "\"streams\":[{\"metric\":\"cpu.load\",\"source\":\"*\",\"min\":0}]}\n");
  ASSERT_TRUE(created.ID.has_value());

  SpaceChart got = Must(spaces.GetChart(space, *created.ID));
  EXPECT_EQ(got.Min, 3.5);
  EXPECT_FALSE(got.Max.has_value());
  ASSERT_TRUE(got.Streams.has_value());
  EXPECT_EQ(got.Streams->at(0), stream);
  EXPECT_EQ(got, created);

  std::vector<SpaceChart> listed = Must(spaces.ListCharts(space));
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0], created);
  EXPECT_EQ(Last(), "GET " + base + " ");

  // An update sends just the fields that are set, so a chart holding only a label produces a
  // one-key body.
  SpaceChart label;
  label.Label = "percent";
  ASSERT_TRUE(spaces.UpdateChart(space, *created.ID, label).ok());
  EXPECT_EQ(Last(),
            "PUT " + base + "/" + std::to_string(*created.ID) + " {\"label\":\"percent\"}\n");
  EXPECT_EQ(Must(spaces.GetChart(space, *created.ID)).Label, "percent");

  ASSERT_TRUE(spaces.DeleteChart(space, *created.ID).ok());
  EXPECT_EQ(Last(), "DELETE " + base + "/" + std::to_string(*created.ID) + " ");
  EXPECT_TRUE(IsNotFound(spaces.GetChart(space, *created.ID).status()));

  // The first chart is already gone, so a second one is made to see what deleting its space does
  // to it.
  const uint64_t again = *Must(spaces.CreateChart(space, chart)).ID;
  ASSERT_TRUE(spaces.Delete(space).ok());
  EXPECT_TRUE(IsNotFound(spaces.GetChart(space, again).status()))
      << "deleting a space deletes its charts";
}

TEST_F(AreasTest, Metrics) {
  const MetricsService& metrics = client_->metrics_;
  Metric m;
  m.Name = "cpu.load";
  m.Type = "gauge";
  // Once attributes are present, their unset display fields are written too, as null, "" or false,
  // where a metric without attributes has no such key at all.
  m.Attributes = MetricAttributes{};
  m.Attributes->Color = "#f00";
  ASSERT_TRUE(metrics.Update(m).ok()) << "a PUT creates the metric";
  EXPECT_EQ(Last(),
            "PUT /v1/metrics/cpu.load {\"name\":\"cpu.load\",\"type\":\"gauge\",\"attributes\":"
            "{\"color\":\"#f00\",\"display_max\":null,\"display_min\":null,"
            "\"display_units_long\":\"\",\"display_units_short\":\"\","
            "\"display_stacked\":false}}\n");

  Metric got = Must(metrics.Get("cpu.load"));
  EXPECT_EQ(got.Type, "gauge");
  ASSERT_TRUE(got.Attributes.has_value());
  EXPECT_EQ(got.Attributes->Color, "#f00");
  // The service reports the User-Agent of the creating request, so this text must change together
  // with kUserAgent.
  EXPECT_EQ(got.Attributes->CreatedByUA, "ostrelokit/0.1");
  EXPECT_TRUE(got.Attributes->DisplayMax.is_absent());

  // An unset type goes out as null instead of being left out, and the service keeps "gauge" all
  // the same, which the read below confirms.
  Metric change;
  change.Name = "cpu.load";
  change.Description = "load";
  ASSERT_TRUE(metrics.Update(change).ok());
  EXPECT_EQ(Last(),
            "PUT /v1/metrics/cpu.load {\"name\":\"cpu.load\",\"description\":\"load\","
            "\"type\":null}\n");
  got = Must(metrics.Get("cpu.load"));
  EXPECT_EQ(got.Description, "load");
  EXPECT_EQ(got.Type, "gauge");

  // With cpu.load this makes three metrics, so pages of two hold a.one and b.two, then cpu.load.
  for (const char* n : {"a.one", "b.two"}) {
    Metric extra;
    extra.Name = n;
    extra.Type = "counter";
    ASSERT_TRUE(metrics.Update(extra).ok());
  }
  PaginationMeta two;
  two.Length = 2;
  ListMetricsOptions options;
  options.PaginationMeta = two;
  MetricsPage first = Must(metrics.List(options));
  EXPECT_EQ(Last(), "GET /v1/metrics?length=2 ");
  ASSERT_EQ(first.Metrics.size(), 2u);
  EXPECT_EQ(first.Metrics[0].Name, "a.one");
  ASSERT_TRUE(first.Pages.NextPage.has_value());
  EXPECT_EQ(first.Pages.NextPage->Offset, 2u);
  // AdvancePage yields the options for the following page, with the length of 2 carried over next
  // to the new offset.
  MetricsPage second = Must(metrics.List(options.AdvancePage(first.Pages.NextPage)));
  EXPECT_EQ(Last(), "GET /v1/metrics?length=2&offset=2 ");
  ASSERT_EQ(second.Metrics.size(), 1u);
  EXPECT_EQ(second.Metrics[0].Name, "cpu.load");
  EXPECT_FALSE(second.Pages.NextPage.has_value());
  ListMetricsOptions named;
  named.Name = "two";
  EXPECT_EQ(Must(metrics.List(named)).Metrics.size(), 1u);

  ASSERT_TRUE(metrics.Delete("cpu.load").ok());
  EXPECT_EQ(Last(), "DELETE /v1/metrics/cpu.load ");
  EXPECT_TRUE(IsNotFound(metrics.Get("cpu.load").status()));
}

TEST_F(AreasTest, MetricNamesCannotLeaveTheirPath) {
  // The slash in the name must be escaped as %2F so that the name stays one path segment. Left
  // bare, "../spaces" below /v1/metrics/ would resolve to /v1/spaces and read another area.
  base::Result<Metric> r = client_->metrics_.Get("../spaces");
  ASSERT_NE(ResponseOf(r.status()), nullptr);
  EXPECT_EQ(ResponseOf(r.status())->request_url, sandbox_->BaseUrl() + "metrics/..%2Fspaces");
  EXPECT_TRUE(IsNotFound(r.status()));
  // An empty name is refused before anything is sent, so the error carries no response.
  base::Status nameless = client_->metrics_.Update(Metric{});
  EXPECT_EQ(nameless.message(), "cannot update a metric without a name");
  EXPECT_EQ(ResponseOf(nameless), nullptr);
}

TEST_F(AreasTest, ServicesAndAlerts) {
  Service svc;
  svc.Type = "mail";
  svc.Title = "ops mail";
  svc.Settings = std::map<std::string, std::string>{{"addresses", "ops@example.com"}};
  Service created = Must(client_->services_.Create(svc));
  EXPECT_EQ(Last(),
            "POST /v1/services {\"type\":\"mail\",\"title\":\"ops mail\","
            "\"settings\":{\"addresses\":\"ops@example.com\"}}\n");
  ASSERT_TRUE(created.ID.has_value());
  // An alert names its services by ID as text, but they come back as objects with a numeric id, so
  // the sent and returned Services cannot be compared directly.
  const std::string sid = std::to_string(*created.ID);
  EXPECT_EQ(Must(client_->services_.Get(*created.ID)), created);

  Service retitle;
  retitle.Title = "pager";
  ASSERT_TRUE(client_->services_.Update(*created.ID, retitle).ok());
  EXPECT_EQ(Last(), "PUT /v1/services/" + sid + " {\"title\":\"pager\"}\n");
  EXPECT_EQ(Must(client_->services_.Get(*created.ID)).Title, "pager");

  Alert alert;
  alert.Name = "hot";
  alert.Services = base::Value(base::ValueList{base::Value(sid)});
  AlertCondition cond;
  cond.Type = "above";
  cond.MetricName = "cpu.load";
  cond.Threshold = 90;
  // DetectReset, and Active below, are set to false and must appear in the body: a set false
  // differs from an unset field.
  cond.DetectReset = false;
  cond.Duration = 60;
  alert.Conditions = std::vector<AlertCondition>{cond};
  alert.Attributes = AlertAttributes{std::string("https://runbooks/hot")};
  alert.Active = false;
  alert.RearmSeconds = 600;
  Alert made = Must(client_->alerts_.Create(alert));
  EXPECT_EQ(Last(),
            "POST /v1/alerts {\"name\":\"hot\",\"conditions\":[{\"type\":\"above\","
            "\"metric_name\":\"cpu.load\",\"detect_reset\":false,\"threshold\":90,"
            "\"duration\":60}],\"services\":[\"" +
                sid +
                "\"],\"attributes\":"
                "{\"runbook_url\":\"https://runbooks/hot\"},\"active\":false,"
                "\"rearm_seconds\":600}\n");
  ASSERT_TRUE(made.ID.has_value());
  ASSERT_TRUE(made.Services.is_list());
  ASSERT_EQ(made.Services.AsList().size(), 1u);
  EXPECT_EQ(made.Services.AsList()[0].AsMap().at("id").AsFloat(), static_cast<double>(*created.ID))
      << "services come back as the services' objects";

  Alert got = Must(client_->alerts_.Get(*made.ID));
  // The read alert is compared field by field with the one sent, since Services changes its form
  // on the way.
  EXPECT_EQ(got.Conditions, alert.Conditions);
  EXPECT_EQ(got.Attributes, alert.Attributes);
  EXPECT_EQ(got.Active, false);
  EXPECT_THAT(got.String(), HasSubstr("ostrelo.Alert{Name:\"hot\", ID:"));

  Alert describe;
  describe.Name = "hot";
  describe.Description = "too hot";
  // An empty list is sent as [] and detaches the services, whereas the unset conditions are left
  // out of the body.
  describe.Services = base::Value(base::ValueList{});
  ASSERT_TRUE(client_->alerts_.Update(*made.ID, describe).ok());
  EXPECT_EQ(Last(), "PUT /v1/alerts/" + std::to_string(*made.ID) +
                        " {\"name\":\"hot\",\"services\":[],\"description\":\"too hot\"}\n");
  got = Must(client_->alerts_.Get(*made.ID));
  EXPECT_EQ(got.Description, "too hot");
  EXPECT_EQ(got.Services, base::Value(base::ValueList{}));

  ASSERT_TRUE(client_->alerts_.Delete(*made.ID).ok());
  EXPECT_TRUE(IsNotFound(client_->alerts_.Get(*made.ID).status()));
  ASSERT_TRUE(client_->services_.Delete(*created.ID).ok());
  EXPECT_EQ(Last(), "DELETE /v1/services/" + sid + " ");
  EXPECT_TRUE(IsNotFound(client_->services_.Get(*created.ID).status()));

  // Service 999 was not created in this test, so the alert is refused. In the message, one blank
  // comes from the "%d %v" format and the next opens the detail, hence two after 400; each message
  // ends in a comma and the group in a period, hence ",.".
  Alert orphan;
  orphan.Name = "x";
  orphan.Services = base::Value(base::ValueList{base::Value("999")});
  EXPECT_THAT(client_->alerts_.Create(orphan).status().message(),
              HasSubstr("400  Parameter errors: services: service 999 does not exist,."));
}

}  // namespace
}  // namespace client
