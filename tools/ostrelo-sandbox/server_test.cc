/*
 * Runs a Sandbox over real loopback HTTP and checks statuses, bodies and side effects, then tests
 * the fault parser on its own. A fixture test calls Start, which serves on a free port and points
 * a keep-alive client at it; requests then go through that client or the Get helper. GoogleTest
 * builds a new fixture for each test, so object numbers begin at 1 and the first space created is
 * /v1/spaces/1. Requests to the admin paths change faults, delays, page length and counters
 * between the API calls.
 */
#include "server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace sandbox {
namespace {

using ::testing::HasSubstr;

Options Creds(const std::string& email, const std::string& token) {
  Options o;
  o.email = email;
  o.token = token;
  return o;
}

Options WithData(const std::string& file) {
  Options o;
  o.data_file = file;
  return o;
}

class ServerTest : public ::testing::Test {
 protected:
  // May be called twice in one test: the assignment destroys a former Sandbox before the new one
  // loads its data file or binds a port.
  void Start(Options o) {
    server_ = std::make_unique<Sandbox>(std::move(o));
    std::string error;
    port_ = server_->Start(&error);
    ASSERT_GT(port_, 0) << error;
    http_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    http_->set_keep_alive(true);
  }
  httplib::Headers Auth(const std::string& user, const std::string& pass) {
    return {httplib::make_basic_authentication_header(user, pass)};
  }
  // The fixed pair "a"/"b" is enough where no credentials are configured and on the admin paths,
  // which ask for none. No response gives a null Json, and a body that does not parse gives a
  // discarded value instead of an exception.
  Json Get(const std::string& path) {
    auto r = http_->Get(path.c_str(), Auth("a", "b"));
    return r ? Json::parse(r->body, nullptr, false) : Json();
  }

  // Declared before http_ and so destroyed after it: the client closes its connection before the
  // server goes away.
  std::unique_ptr<Sandbox> server_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> http_;
};

TEST_F(ServerTest, CredentialsAreCheckedWhenConfigured) {
  Start(Creds("me@example.com", "t0k"));
  auto ok = http_->Post("/v1/spaces", Auth("me@example.com", "t0k"), R"({"name":"a"})",
                        "application/json");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 201);
  // A wrong token, a wrong user and no header at all must give the same answer, so a reply does
  // not tell which part was wrong.
  for (auto headers : {Auth("me@example.com", "wrong"), Auth("other", "t0k"), httplib::Headers{}}) {
    auto bad = http_->Get("/v1/spaces/1", headers);
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 401);
    EXPECT_EQ(Json::parse(bad->body),
              Json::parse(R"({"errors":{"request":["Authorization Required"]}})"));
  }
}

TEST_F(ServerTest, MalformedAndEmptyBodiesAre400) {
  Start(Options{});
  // A cut-off object, no body at all and a cut-off literal.
  for (const char* body : {"{", "", "nul"}) {
    auto r = http_->Post("/v1/spaces", Auth("a", "b"), body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400) << body;
    EXPECT_TRUE(Json::parse(r->body)["errors"]["request"].is_array()) << r->body;
  }
}

// What the HTTP library refuses by itself is named by its own status.
TEST_F(ServerTest, RefusalsOfTheHttpLibraryNameTheirStatus) {
  Options o;
  // The 64-byte body below is over this limit, while the other request fails because no route
  // matches its path.
  o.max_body_bytes = 16;
  Start(o);
  const struct {
    httplib::Result r;
    int status;
    const char* reason;
  } cases[] = {
      {http_->Get("/nothing/here", Auth("a", "b")), 404, "Not Found"},
      {http_->Post("/v1/spaces", Auth("a", "b"), std::string(64, ' '), "application/json"), 413,
       "Payload Too Large"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.r) << c.reason;
    EXPECT_EQ(c.r->status, c.status);
    EXPECT_EQ(Json::parse(c.r->body, nullptr, false)["errors"]["request"], Json::array({c.reason}))
        << c.r->body;
  }
}

TEST_F(ServerTest, FaultsHitTheNextMatchingRequestsOnly) {
  Start(Options{});
  // Makes space 1 exist, so that a 200 further down shows the faults are used up and not that the
  // path was wrong all along.
  http_->Post("/v1/spaces", Auth("a", "b"), R"({"name":"a"})", "application/json");
  auto add = http_->Post("/_sandbox/faults",
                         R"({"method":"GET","path":"/v1/spaces/1","status":503,
                             "body":"busy","content_type":"text/plain","count":2})",
                         "application/json");
  ASSERT_TRUE(add);
  ASSERT_EQ(add->status, 204);
  // "/v1/spaces/1" is a prefix of this path but not the whole of it, so the fault stays unused:
  // the 404 is the store's own, and both counted failures are left for the loop.
  EXPECT_EQ(http_->Get("/v1/spaces/12", Auth("a", "b"))->status, 404)
      << "the path must match whole";
  for (int i = 0; i < 2; ++i) {
    auto r = http_->Get("/v1/spaces/1", Auth("a", "b"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->body, "busy");
  }
  EXPECT_EQ(http_->Get("/v1/spaces/1", Auth("a", "b"))->status, 200);

  // Everything but `drop` keeps its default: any method, any path, count 1. The next request is
  // therefore cut off and the one after it succeeds.
  http_->Post("/_sandbox/faults", R"({"drop":true})", "application/json");
  auto dropped = http_->Get("/v1/spaces/1", Auth("a", "b"));
  EXPECT_FALSE(dropped) << "a dropped connection gives no response";
  EXPECT_EQ(http_->Get("/v1/spaces/1", Auth("a", "b"))->status, 200);

  // An unclosed group is no valid regular expression, so the fault is refused when it is added and
  // not when a request comes in.
  auto bad = http_->Post("/_sandbox/faults", R"({"path":"("})", "application/json");
  EXPECT_EQ(bad->status, 400);
}

TEST_F(ServerTest, LogKeepsRequestsButNotCredentials) {
  Start(Creds("me", "secret"));
  http_->Get("/v1/spaces", Auth("me", "secret"));
  Json log = Get("/_sandbox/requests");
  // Reading the log is an admin request and is not logged itself, so only the one API call is
  // there.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0]["method"], "GET");
  EXPECT_EQ(log[0]["auth_user"], "me");
  EXPECT_EQ(log[0]["auth_ok"], true);
  EXPECT_EQ(log[0]["has_authorization"], true);
  EXPECT_FALSE(log[0]["headers"].contains("authorization"));
  EXPECT_THAT(log.dump(), ::testing::Not(HasSubstr("secret")));
  // The header carries the pair in base64, where the plain text "secret" would not be found, so
  // the encoded form needs a check of its own.
  EXPECT_THAT(
      log.dump(),
      ::testing::Not(HasSubstr(httplib::make_basic_authentication_header("me", "secret").second)));
}

TEST_F(ServerTest, CountsConnectionsOfApiRequests) {
  Start(Options{});
  http_->Post("/_sandbox/stats/reset", "", "text/plain");
  httplib::Client api("127.0.0.1", port_);
  api.set_keep_alive(true);
  // Ten requests over one kept-alive connection count as one API connection; `other` adds the
  // second connection and the eleventh request.
  for (int i = 0; i < 10; ++i) api.Get("/v1/spaces", Auth("a", "b"));
  httplib::Client other("127.0.0.1", port_);
  other.Get("/v1/spaces", Auth("a", "b"));
  Json stats = Get("/_sandbox/stats");
  EXPECT_EQ(stats["api_connections"], 2);
  EXPECT_EQ(stats["requests"], 11);
  // Only a lower bound, because this counter also takes in connections used for admin requests.
  EXPECT_GE(stats["accepted_connections"].get<int>(), 2);
}

TEST_F(ServerTest, DataFileSurvivesARestart) {
  // An array and not a pointer to the literal, since mkdtemp writes the chosen name over the X's.
  char dir[] = "/tmp/sandbox-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/data.json";
  Start(WithData(file));
  auto r = http_->Post("/v1/spaces", Auth("a", "b"), R"({"name":"kept"})", "application/json");
  ASSERT_EQ(r->status, 201);
  // The client goes first, so its kept-alive connection is already closed when Stop joins the
  // threads.
  http_.reset();
  server_->Stop();

  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_THAT(text.str(), HasSubstr("kept"));
  EXPECT_NE(access((file + ".tmp").c_str(), F_OK), 0) << "no temporary file is left behind";

  Start(WithData(file));
  EXPECT_EQ(Get("/v1/spaces/1")["name"], "kept");

  // The stream is a temporary that closes at the end of this statement, so the broken text is in
  // the file before Start reads it.
  std::ofstream(file) << "{broken";
  Sandbox broken(WithData(file));
  std::string error;
  EXPECT_EQ(broken.Start(&error), -1);
  EXPECT_THAT(error, HasSubstr("data.json"));
  std::remove(file.c_str());
  rmdir(dir);
}

TEST_F(ServerTest, APortInUseIsNotShared) {
  Start(Options{});
  Options same;
  same.port = port_;
  // Has a store of its own, so if the port were shared, some answers could come from an empty
  // store.
  Sandbox second(same);
  std::string error;
  EXPECT_EQ(second.Start(&error), -1);
  EXPECT_EQ(error, "cannot listen on 127.0.0.1:" + std::to_string(port_) + ": address in use");
  // The first one still answers every request from its own store.
  http_->Post("/v1/spaces", Auth("a", "b"), R"({"name":"only"})", "application/json");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Get("/v1/spaces")["spaces"].size(), 1u);
}

TEST_F(ServerTest, AnUnwritableDataFileFailsAtStart) {
  char dir[] = "/tmp/sandbox-test-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const struct {
    std::string file, why;
  } cases[] = {
      {std::string(dir) + "/no/such/dir/data.json", "cannot write"},
      {dir, "is a directory; give a file in it instead"},
  };
  for (const auto& c : cases) {
    Sandbox s(WithData(c.file));
    std::string error;
    EXPECT_EQ(s.Start(&error), -1) << c.file;
    EXPECT_THAT(error, HasSubstr("data file " + c.file + ": " + c.why)) << c.file;
  }
  // A writable one starts and leaves no probe behind.
  const std::string fine = std::string(dir) + "/data.json";
  Start(WithData(fine));
  EXPECT_NE(access((fine + ".tmp").c_str(), F_OK), 0);
  // The check at start must not create the data file; it appears with the first change.
  EXPECT_NE(access(fine.c_str(), F_OK), 0) << "nothing is written before a change";
  rmdir(dir);
}

TEST_F(ServerTest, PageLengthCapsListPages) {
  Options o;
  o.page_length = 2;
  Start(o);
  for (const char* n : {"a", "b", "c"}) {
    http_->Post("/v1/spaces", Auth("a", "b"), Json{{"name", n}}.dump(), "application/json");
  }
  Json first = Get("/v1/spaces?length=50");
  EXPECT_EQ(first["spaces"].size(), 2u);
  // "length" is the number of items on the page, here 2 because page_length caps the 50 asked for;
  // "found" and "total" still count all three.
  EXPECT_EQ(first["query"], Json::parse(R"({"found":3,"length":2,"offset":0,"total":3})"));
  EXPECT_EQ(Get("/v1/spaces?offset=2")["spaces"].size(), 1u);
  ASSERT_EQ(http_->Post("/_sandbox/config", R"({"page_length":1})", "application/json")->status,
            204);
  // No metrics exist, so the page holds 0 items whatever the limit is.
  EXPECT_EQ(Get("/v1/metrics")["query"]["length"], 0);
  EXPECT_EQ(Get("/v1/spaces")["spaces"].size(), 1u);
  EXPECT_EQ(http_->Post("/_sandbox/config", R"({"page_length":0})", "application/json")->status,
            400);
}

TEST_F(ServerTest, ConfigRouteSetsDelays) {
  Start(Options{});
  auto c = http_->Post("/_sandbox/config", R"({"create_delay":1})", "application/json");
  ASSERT_EQ(c->status, 204);
  http_->Post("/v1/spaces", Auth("a", "b"), R"({"name":"a"})", "application/json");
  // With a create delay of 1 the first read misses the new space and uses the delay up, so the
  // same request then succeeds.
  EXPECT_EQ(http_->Get("/v1/spaces/1", Auth("a", "b"))->status, 404);
  EXPECT_EQ(http_->Get("/v1/spaces/1", Auth("a", "b"))->status, 200);
  EXPECT_EQ(http_->Post("/_sandbox/config", R"({"latency_ms":-1})", "application/json")->status,
            400);
}

// A fault's numbers must be whole and in range: a float or a huge number is
// refused, never converted (5.04e83 once reached an int conversion).
TEST(ParseFaultTest, NumbersMustBeWholeAndInRange) {
  struct Case {
    const char* json;
    bool ok;
  };
  // The accepted rows include both edges, status 100 and count 2147483647, the largest 32-bit int.
  // The two rows above 2^32 would turn into 503 and 2 if cut to 32 bits, so the range has to be
  // checked before narrowing.
  const Case cases[] = {
      {R"({"status": 503, "count": 2})", true},
      {R"({"status": 100, "count": 2147483647})", true},
      {R"({"status": 5.04e83})", false},
      {R"({"status": 503.5})", false},
      {R"({"status": 4294967799})", false},  // 503 + 2^32
      {R"({"status": 99})", false},
      {R"({"count": 0})", false},
      {R"({"count": -1})", false},
      {R"({"count": 4294967298})", false},  // 2 + 2^32
      {R"({"count": "2"})", false},
  };
  for (const Case& c : cases) {
    Fault f;
    std::string error;
    EXPECT_EQ(ParseFault(Json::parse(c.json), &f, &error), c.ok) << c.json << ": " << error;
    if (!c.ok) {
      EXPECT_THAT(error, HasSubstr("bad fault")) << c.json;
    }
  }
}

}  // namespace
}  // namespace sandbox
