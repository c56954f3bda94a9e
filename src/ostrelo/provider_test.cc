#include "ostrelo/provider.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>

#include "toolkit/waits/errors.h"
#include "ostrelo/resource_testing.h"
#include "ostrelo/texts.h"

namespace ostrelo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testsupport::Harness;
using testsupport::Json;

TEST(ProviderTest, DefinitionIsConsistent) {
  auto p = NewProvider({});
  base::Status err = p->InternalValidate();
  EXPECT_TRUE(err.ok()) << err.message();
  std::vector<std::string> names;
  for (const plugin::ResourceType& t : p->Resources()) {
    names.push_back(t.Name);
    EXPECT_TRUE(t.Importable) << t.Name;
  }
  EXPECT_THAT(names, ElementsAre("ostrelo_alert", "ostrelo_metric", "ostrelo_service",
                                 "ostrelo_space", "ostrelo_space_chart"));
  names.clear();
  for (const plugin::DataSource& d : p->DataSources()) names.push_back(d.Name);
  EXPECT_THAT(names, ElementsAre("ostrelo_metric", "ostrelo_space"));
  // Credentials are hidden by the host.
  EXPECT_TRUE(p->schema_.at("token")->sensitive);
  EXPECT_TRUE(p->resources_map_.at("ostrelo_service")->schema.at("settings")->sensitive);
  // Each call builds a new provider.
  EXPECT_NE(Provider(), Provider());
}

TEST(ProviderTest, CredentialsFromTheEnvironment) {
  auto p = NewProvider({});
  auto none = std::make_shared<records::ResourceConfig>();
  none->Raw = base::ValueMap{};
  none->Config = base::ValueMap{};

  setenv("OSTRELO_EMAIL", "", 1);
  setenv("OSTRELO_TOKEN", "", 1);
  plugin::ValidateResult missing = p->Validate(none);
  EXPECT_EQ(missing.errors.size(), 2u);

  setenv("OSTRELO_EMAIL", "me@example.com", 1);
  setenv("OSTRELO_TOKEN", "t", 1);
  setenv("OSTRELO_API_URL", "http://127.0.0.1:1/v1/", 1);
  EXPECT_TRUE(p->Validate(none).errors.empty());
  base::Status err = p->Configure(none);
  EXPECT_TRUE(err.ok()) << err.message();
  unsetenv("OSTRELO_EMAIL");
  unsetenv("OSTRELO_TOKEN");
}

TEST(ProviderTest, UnusableApiUrlFailsConfigure) {
  struct Row {
    std::string variable;
    std::string value;
    std::string reason;  // after `invalid VARIABLE "VALUE": `
  };
  Harness::Options o;
  o.configure = false;
  Harness h(o);
  std::string root = h.BaseUrl();  // http://127.0.0.1:PORT/v1/
  root.resize(root.size() - 3);
  const Row rows[] = {
      {"OSTRELO_API_URL", "http://example.com/v1/", "plain http is allowed only for a loopback"},
      // The service's root instead of its API: every read would answer 404.
      {"OSTRELO_API_URL", root, "the path must end in \"/v1/\", where the service's API is"},
      {"OSTRELO_STALL_TIMEOUT", "soon", "time: invalid duration \"soon\""},
      {"OSTRELO_CONNECT_TIMEOUT", "0s", "the limit must be above zero"},
  };
  auto state = Harness::StateWithId("1", {{"name", "kept"}});
  for (const Row& row : rows) {
    SCOPED_TRACE(row.variable + "=" + row.value);
    const std::string url = h.BaseUrl();
    setenv(row.variable.c_str(), row.value.c_str(), 1);
    base::Status err = h.Configure("a", "b");
    if (row.variable != "OSTRELO_API_URL") unsetenv(row.variable.c_str());
    setenv("OSTRELO_API_URL", url.c_str(), 1);
    EXPECT_THAT(err.message(), StartsWith("invalid " + row.variable + " " + base::Quote(row.value) +
                                          ": " + row.reason));
    // Nothing reads the service: the state stays as it was.
    Harness::Applied refreshed = h.Refresh("ostrelo_space", state);
    EXPECT_FALSE(refreshed.error.ok());
    ASSERT_NE(refreshed.state, nullptr);
    EXPECT_EQ(refreshed.state->Attributes, state->Attributes);
  }
  EXPECT_THAT(h.Requests(), IsEmpty());
}

TEST(ProviderTest, WrongCredentialsFailTheFirstOperation) {
  Harness::Options o;
  o.service.email = testsupport::kEmail;
  o.service.token = "the-right-one";
  o.configure = false;
  Harness h(o);
  base::Status err = h.Configure(testsupport::kEmail, "wrong");
  ASSERT_TRUE(err.ok()) << err.message();
  EXPECT_THAT(h.Requests(), IsEmpty());  // configuring sends nothing
  Harness::Applied failed = h.Create("ostrelo_space", {{"name", "x"}});
  EXPECT_EQ(failed.error.message(), "Error creating Ostrelo space x: POST " + h.BaseUrl() +
                                        "spaces: 401  Request errors: Authorization Required,.");
}

TEST(ProviderTest, UnconfiguredProviderFailsCleanly) {
  Harness::Options o;
  o.configure = false;
  Harness h(o);
  Harness::Applied failed = h.Create("ostrelo_space", {{"name", "x"}});
  EXPECT_EQ(failed.error.message(), "the Ostrelo provider has not been configured");
}

// An instance ID that is not an unsigned decimal number fails read, update
// and delete with the parser's error, and nothing is sent.
TEST(ProviderTest, MalformedIdsSendNothing) {
  Harness h;
  struct Type {
    std::string name;
    base::ValueMap config;
    base::StringMap attributes;
  };
  const Type types[] = {
      {"ostrelo_space", {{"name", "new"}}, {{"name", "old"}}},
      {"ostrelo_service",
       {{"type", "mail"}, {"title", "new"}, {"settings", "{}"}},
       {{"type", "mail"}, {"title", "old"}, {"settings", "{}"}}},
      {"ostrelo_space_chart",
       {{"space_id", 1}, {"name", "new"}, {"type", "line"}},
       {{"space_id", "1"}, {"name", "old"}, {"type", "line"}}},
      {"ostrelo_alert", {{"name", "new"}}, {{"name", "old"}}},
  };
  const std::pair<const char*, const char*> ids[] = {
      {"12x", "strconv.ParseUint: parsing \"12x\": invalid syntax"},
      {"-1", "strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"18446744073709551616",
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
  };
  for (const Type& t : types) {
    for (const auto& [id, message] : ids) {
      // The state as the host would hold it, but without the "id"
      // attribute, whose own parse error would stand in front.
      auto state = Harness::StateWithId(id, t.attributes);
      state->Attributes->erase("id");
      EXPECT_EQ(h.Refresh(t.name, state).error.message(), message) << t.name << " read " << id;
      Harness::Planned p = h.Plan(t.name, state, t.config);
      ASSERT_TRUE(p.error.ok()) << p.error.message();
      ASSERT_NE(p.diff, nullptr) << t.name;
      EXPECT_EQ(h.Apply(t.name, state, p.diff).error.message(), message)
          << t.name << " update " << id;
      EXPECT_EQ(h.Destroy(t.name, state).error.message(), message) << t.name << " delete " << id;
    }
  }
  // With the "id" attribute holding the bad ID, the stored attribute cannot
  // be read either: still an error, and still nothing sent.
  EXPECT_THAT(h.Refresh("ostrelo_space", Harness::StateWithId("12x")).error.message(),
              HasSubstr("parsing \"12x\": invalid syntax"));
  EXPECT_THAT(h.Requests(), IsEmpty());
}

// The stop signal ends a confirmation wait at once: the create that waits
// for an object the service never shows returns with the interruption, and
// what the provider is asked to do afterwards fails before anything is sent.
TEST(ProviderTest, StopEndsWaitsPromptly) {
  Harness::Options o;
  o.fake_clock = false;
  Harness h(o);
  h.SetDelays(100000, 0, 0);
  auto create = std::async(std::launch::async, [&h] {
    return h.Create("ostrelo_metric", {{"name", "m"}, {"type", "gauge"}});
  });
  // Wait until the confirmation has read at least once.
  for (int i = 0; i < 2000; ++i) {
    bool read = false;
    for (const auto& r : h.Requests()) read |= r.method == "GET";
    if (read) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(h.provider().Stop().ok());
  Harness::Applied failed = create.get();
  EXPECT_THAT(failed.error.message(),
              StartsWith("Error creating Ostrelo metric: operation interrupted"));
  EXPECT_EQ(failed.state, nullptr);
  EXPECT_TRUE(h.provider().Stopped());

  // Later requests of this provider fail at once: nothing more reaches
  // the service.
  h.ClearRequests();
  Harness::Applied space = h.Create("ostrelo_space", {{"name", "after"}});
  EXPECT_EQ(space.error.message(), "Error creating Ostrelo space after: Post \"" + h.BaseUrl() +
                                       "spaces\": request interrupted: the provider was asked to "
                                       "stop");
  EXPECT_EQ(space.state, nullptr);
  EXPECT_THAT(h.Requests(), IsEmpty());
}

// The stop signal ends a read that waits for a reply the service never
// sends at once. A create on the wire is let finish, since its reply would
// carry the new object's number; here the reply never comes, so the stall
// limit ends it.
TEST(ProviderTest, StopEndsAReadInFlightAndLetsACreateFinish) {
  struct Row {
    const char* label;
    bool create;
    std::string error;  // after the URL of the request
  };
  const Row rows[] = {
      {"create", true,
       "spaces\": no data from the service for 300ms (the stall limit; OSTRELO_STALL_TIMEOUT "
       "sets it)"},
      {"read", false, "spaces/1\": request interrupted: the provider was asked to stop"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Harness::Options o;
    o.configure = false;
    Harness h(o);
    // A listener that takes connections into its backlog but never answers.
    int silent = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(silent, 16), 0);
    getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
    const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/";
    setenv("OSTRELO_API_URL", url.c_str(), 1);
    setenv("OSTRELO_STALL_TIMEOUT", "300ms", 1);
    const base::Status configured = h.Configure(testsupport::kEmail, testsupport::kToken);
    unsetenv("OSTRELO_STALL_TIMEOUT");
    ASSERT_TRUE(configured.ok()) << configured.message();

    auto step = std::async(std::launch::async, [&h, &row] {
      return row.create ? h.Create("ostrelo_space", {{"name", "stuck"}})
                        : h.Refresh("ostrelo_space", Harness::StateWithId("1"));
    });
    pollfd connected{silent, POLLIN, 0};
    ASSERT_EQ(poll(&connected, 1, 20000), 1) << "the request never connected";
    // Stopped once the request is on the wire: a create that is still
    // connecting has made nothing and ends like a read.
    const int peer = accept(silent, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    pollfd sent{peer, POLLIN, 0};
    ASSERT_EQ(poll(&sent, 1, 20000), 1) << "the request was never sent";
    ASSERT_TRUE(h.provider().Stop().ok());
    if (step.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      close(silent);  // resets the connection, so the step ends and fails below
      silent = -1;
    }
    Harness::Applied failed = step.get();
    if (row.create) {
      EXPECT_EQ(failed.error.message(),
                "Error creating Ostrelo space stuck: Post \"" + url + row.error);
      EXPECT_EQ(failed.state, nullptr);
    } else {
      EXPECT_EQ(failed.error.message(), "Error reading Ostrelo Space 1: Get \"" + url + row.error);
      ASSERT_NE(failed.state, nullptr);
      EXPECT_EQ(failed.state->ID, "1");
    }
    close(peer);
    if (silent >= 0) close(silent);
  }
}

TEST(StructToStringTest, CompactWithoutLineFeed) {
  client::Metric m;
  m.Name = "a<b";
  m.Period = 0;
  EXPECT_EQ(StructToString(m), R"({"name":"a\u003cb","type":null,"period":0})");
  client::SpaceChart c;
  c.Min = std::nan("");
  EXPECT_EQ(StructToString(c), "");
}

}  // namespace
}  // namespace ostrelo
