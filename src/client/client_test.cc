#include "client/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "client/sandbox_testing.h"

namespace client {
namespace {

using test_support::SandboxProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;

constexpr char kEmail[] = "me@example.com";
constexpr char kToken[] = "s3cret";

std::unique_ptr<Client> MakeClient(const std::string& base_url, const std::string& token = kToken,
                                   TransportOptions transport = {}) {
  ClientOptions o;
  o.base_url = base_url;
  o.base_url_source = "OSTRELO_API_URL";
  o.transport = std::move(transport);
  base::Result<std::unique_ptr<Client>> c = NewClient(kEmail, token, o);
  EXPECT_TRUE(c.ok()) << c.status().message();
  return c.ok() ? std::move(c).value() : nullptr;
}

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    sandbox_ = new SandboxProcess({"--email", kEmail, "--token", kToken});
  }
  static void TearDownTestSuite() {
    delete sandbox_;
    sandbox_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(sandbox_->ok()) << sandbox_->error();
    sandbox_->AdminPost("/_sandbox/reset");
    sandbox_->AdminDelete("/_sandbox/faults");
    sandbox_->AdminDelete("/_sandbox/requests");
    client_ = MakeClient(sandbox_->BaseUrl());
    ASSERT_NE(client_, nullptr);
  }
  std::string At(const std::string& rest) { return sandbox_->BaseUrl() + rest; }
  void Fault(int status, const std::string& body, const std::string& path = ".*",
             const std::string& type = "application/json") {
    ASSERT_EQ(sandbox_->AddFault(
                  {{"status", status}, {"body", body}, {"path", path}, {"content_type", type}}),
              204);
  }

  static SandboxProcess* sandbox_;
  std::unique_ptr<Client> client_;
};

SandboxProcess* ClientTest::sandbox_ = nullptr;

TEST_F(ClientTest, NewRequestResolvesPathsAndSetsAuthAndHeaders) {
  base::Result<Request> r = client_->NewRequest("GET", "alerts/12");
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->url.String(), At("alerts/12"));
  EXPECT_FALSE(r->body.has_value()) << "a body-less request has no body at all";
  EXPECT_EQ(r->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(r->header.Get("Accept"), "application/json");
  EXPECT_EQ(r->header.Get("User-Agent"), "ostrelokit/0.1");
  EXPECT_EQ(r->header.Get("Authorization"), "Basic bWVAZXhhbXBsZS5jb206czNjcmV0");

  base::Result<Request> abs = client_->NewRequest("GET", "/metrics");
  ASSERT_TRUE(abs.ok());
  EXPECT_EQ(abs->url.String(), "http://127.0.0.1:" + std::to_string(sandbox_->port()) + "/metrics");

  Space s;
  s.Name = "a<b";
  base::Result<Request> post = client_->NewRequest("POST", "spaces", s);
  ASSERT_TRUE(post.ok());
  EXPECT_EQ(*post->body, "{\"name\":\"a\\u003cb\"}\n") << "the JSON text and one line feed";

  EXPECT_EQ(client_->NewRequest("GET", "metrics/%zz").status().message(),
            R"(parse "metrics/%zz": invalid URL escape "%zz")");
  EXPECT_EQ(client_->NewRequest("GET\r\nX: y", "spaces").status().message(),
            R"(net/http: invalid method "GET\r\nX: y")");
  SpaceChart bad;
  bad.Min = std::nan("");
  EXPECT_EQ(client_->NewRequest("POST", "spaces/1/charts", bad).status().message(),
            "json: unsupported value: NaN");
}

TEST_F(ClientTest, EveryRequestCarriesTheHeadersOnTheWire) {
  ASSERT_TRUE(client_->spaces_.Create(Space{std::string("x"), std::nullopt}).ok());
  (void)client_->spaces_.Get(1);
  (void)client_->spaces_.Delete(1);
  Json log = sandbox_->Requests();
  ASSERT_EQ(log.size(), 3u);
  for (const Json& e : log) {
    EXPECT_EQ(e["headers"]["content-type"], "application/json") << e;
    EXPECT_EQ(e["headers"]["accept"], "application/json") << e;
    EXPECT_EQ(e["headers"]["user-agent"], "ostrelokit/0.1") << e;
    EXPECT_EQ(e["auth_user"], kEmail) << e;
    EXPECT_EQ(e["auth_ok"], true) << e;
  }
  EXPECT_EQ(log[0]["body"], "{\"name\":\"x\"}\n");
  EXPECT_EQ(log[1]["method"], "GET");
  EXPECT_EQ(log[1]["body"], "");
  EXPECT_FALSE(log[1]["headers"].contains("content-length"));
  EXPECT_EQ(log[2]["method"], "DELETE");
  EXPECT_EQ(log[2]["body"], "");
}

TEST_F(ClientTest, StatusesFrom200To299AreSuccess) {
  auto response = [](int code) {
    auto r = std::make_shared<Response>();
    r->status_code = code;
    r->request_method = "GET";
    r->request_url = "https://h/v1/x";
    return std::shared_ptr<const Response>(r);
  };
  for (int code : {200, 201, 204, 299}) EXPECT_TRUE(CheckResponse(response(code)).ok()) << code;
  for (int code : {199, 300, 404, 500}) {
    base::Status s = CheckResponse(response(code));
    EXPECT_FALSE(s.ok()) << code;
    ASSERT_NE(AsErrorResponse(s), nullptr);
    EXPECT_EQ(s.message(), "GET https://h/v1/x: " + std::to_string(code) + " ");
  }

  Fault(299, R"({"id":5,"name":"odd"})", "/v1/spaces/5");
  base::Result<Space> ok = client_->spaces_.Get(5);
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(ok->Name, "odd");
  Fault(299, R"({"id":5,"name":"odd"})", "/v1/spaces/5");
  base::Result<Request> get5 = client_->NewRequest("GET", "spaces/5");
  ASSERT_TRUE(get5.ok());
  base::Result<std::shared_ptr<const Response>> sent = client_->Do(*get5, Target::None());
  ASSERT_TRUE(sent.ok()) << sent.status().message();
  EXPECT_EQ((*sent)->status_code, 299);

  Fault(300, R"({"id":5})", "/v1/spaces/5");
  base::Result<Space> redirect = client_->spaces_.Get(5);
  EXPECT_FALSE(redirect.ok());
  ASSERT_NE(ResponseOf(redirect.status()), nullptr);
  EXPECT_EQ(ResponseOf(redirect.status())->status_code, 300);
}

TEST_F(ClientTest, ANonJsonNotFoundHasNoMessagesButShowsItsBody) {
  Fault(404, "<html>no such page</html>", "/v1/spaces/1", "text/html");
  base::Result<Space> r = client_->spaces_.Get(1);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(IsNotFound(r.status()));
  const ErrorResponse* e = AsErrorResponse(r.status());
  ASSERT_NE(e, nullptr);
  EXPECT_FALSE(e->Errors.Request.has_value());
  EXPECT_FALSE(e->Errors.Params.has_value());
  EXPECT_EQ(r.status().message(), "GET " + At("spaces/1") + ": 404 <html>no such page</html>");
  EXPECT_EQ(e->Response->body, "<html>no such page</html>");

  // Without a body the detail stays empty: one trailing blank.
  Fault(503, "", "/v1/spaces/1");
  EXPECT_EQ(client_->spaces_.Get(1).status().message(), "GET " + At("spaces/1") + ": 503 ");
  Fault(503, "busy\r\n", "/v1/spaces", "text/plain");
  EXPECT_EQ(client_->spaces_.List(nullptr).status().message(),
            "GET " + At("spaces") + ": 503 busy");

  // The service's own 404 carries a message.
  base::Result<Space> missing = client_->spaces_.Get(99);
  EXPECT_TRUE(IsNotFound(missing.status()));
  EXPECT_EQ(missing.status().message(),
            "GET " + At("spaces/99") + ": 404  Request errors: Not Found,.");
}

TEST(BodyTextTest, OneBoundedLineWithoutControlCharacters) {
  const std::string long_ascii(kMaxErrorBodyText + 50, 'x');
  // "é" is two bytes; placed so that the limit falls inside it.
  const std::string split = std::string(kMaxErrorBodyText - 1, 'y') + "\xC3\xA9z";
  const struct {
    std::string body;
    std::string want;
  } cases[] = {
      {"busy", "busy"},
      {"  line one\nline\ttwo\r\n", "line one line two"},
      {std::string("a\0b\x1b[31mc\x7f", 9), "a b [31mc"},
      {"\n\t ", ""},
      {"caf\xC3\xA9\xC2\x9B""2J\xC2\xA0!", "caf\xC3\xA9 2J\xC2\xA0!"},
      {long_ascii, std::string(kMaxErrorBodyText, 'x') + "..."},
      {split, std::string(kMaxErrorBodyText - 1, 'y') + "..."},
      {std::string(kMaxErrorBodyText, 'z'), std::string(kMaxErrorBodyText, 'z')},
  };
  for (const auto& c : cases) EXPECT_EQ(BodyText(c.body), c.want) << c.body;
}

TEST_F(ClientTest, ErrorMessagesListParametersThenRequestThenSystem) {
  Fault(500, R"({"errors":{"system":["c"],"request":["a","b"]}})");
  EXPECT_EQ(client_->spaces_.Get(1).status().message(),
            "GET " + At("spaces/1") + ": 500  Request errors: a, b,. System errors: c,.");

  Fault(422,
        R"({"errors":{"request":["r"],"params":{"type":["bad"],"name":["is required","short"]}}})");
  EXPECT_EQ(
      client_->spaces_.Get(1).status().message(),
      "GET " + At("spaces/1") +
          ": 422  Parameter errors: name: is required, short, type: bad,. Request errors: r,.");

  Fault(500, R"({"errors":{"request":["kept"],"system":5}})");
  EXPECT_EQ(client_->spaces_.Get(1).status().message(),
            "GET " + At("spaces/1") + ": 500  Request errors: kept,.")
      << "a partly decodable body keeps what it could decode";

  base::Result<Space> blank = client_->spaces_.Create(Space{});
  EXPECT_EQ(blank.status().message(),
            "POST " + At("spaces") + ": 400  Parameter errors: name: can't be blank,.");

  std::unique_ptr<Client> wrong = MakeClient(sandbox_->BaseUrl(), "wrong");
  base::Result<Space> denied = wrong->spaces_.Get(1);
  ASSERT_NE(ResponseOf(denied.status()), nullptr);
  EXPECT_EQ(ResponseOf(denied.status())->status_code, 401);
  EXPECT_THAT(denied.status().message(),
              HasSubstr(": 401  Request errors: Authorization Required,."));
}

TEST_F(ClientTest, DoFeedsRecordsByteSinksOrNothing) {
  Fault(200, "not json at all", "/v1/spaces/1", "text/plain");
  Fault(200, "not json at all", "/v1/spaces/1", "text/plain");
  Fault(200, "not json at all", "/v1/spaces/1", "text/plain");
  base::Result<Request> req = client_->NewRequest("GET", "spaces/1");
  ASSERT_TRUE(req.ok());

  base::Result<std::shared_ptr<const Response>> none = client_->Do(*req, Target::None());
  EXPECT_TRUE(none.ok()) << "without a target the body is not decoded";
  std::string bytes = "prefix:";
  base::Result<std::shared_ptr<const Response>> raw = client_->Do(*req, Target::Bytes(&bytes));
  EXPECT_TRUE(raw.ok());
  EXPECT_EQ(bytes, "prefix:not json at all");
  Space s;
  base::Result<std::shared_ptr<const Response>> decoded = client_->Do(*req, Target::Into(&s));
  EXPECT_EQ(decoded.status().message(), "invalid character 'o' at offset 1 of JSON input");
  ASSERT_NE(ResponseOf(decoded.status()), nullptr);
  EXPECT_EQ(ResponseOf(decoded.status())->status_code, 200);
  EXPECT_EQ(AsErrorResponse(decoded.status()), nullptr) << "a decoding error is no error status";

  Fault(201, "", "/v1/spaces");
  base::Result<Space> empty = client_->spaces_.Create(Space{std::string("x"), std::nullopt});
  EXPECT_EQ(empty.status().message(), "unexpected end of JSON input");
  ASSERT_NE(ResponseOf(empty.status()), nullptr)
      << "the response comes back with the decoding error";
  EXPECT_EQ(ResponseOf(empty.status())->status_code, 201);
  EXPECT_FALSE(empty.ok());

  // An error status leaves the target untouched.
  Space untouched{std::string("keep"), std::nullopt};
  base::Result<Request> missing = client_->NewRequest("GET", "spaces/77");
  base::Result<std::shared_ptr<const Response>> failed =
      client_->Do(*missing, Target::Into(&untouched));
  EXPECT_TRUE(IsNotFound(failed.status()));
  EXPECT_EQ(untouched.Name, "keep");
}

TEST_F(ClientTest, TransportFailuresHaveNoResponse) {
  ASSERT_EQ(sandbox_->AddFault({{"drop", true}, {"path", "/v1/spaces/1"}}), 204);
  base::Result<Space> dropped = client_->spaces_.Get(1);
  EXPECT_FALSE(dropped.ok());
  EXPECT_EQ(ResponseOf(dropped.status()), nullptr);
  EXPECT_THAT(dropped.status().message(), StartsWith("Get \"" + At("spaces/1") + "\": "));
  EXPECT_FALSE(IsNotFound(dropped.status()));
  EXPECT_TRUE(client_->spaces_.Create(Space{std::string("x"), std::nullopt}).ok())
      << "the client recovers from a broken connection";

  // A port with nothing listening: bind one, note it, close it.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  const std::string dead = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/v1/";
  base::Result<Space> refused = MakeClient(dead)->spaces_.Get(1);
  EXPECT_EQ(ResponseOf(refused.status()), nullptr);
  EXPECT_THAT(refused.status().message(), StartsWith("Get \"" + dead + "spaces/1\": "));
  EXPECT_THAT(refused.status().message(), HasSubstr("onnect"));
}

TEST_F(ClientTest, PlainHttpToAnotherHostIsRefusedBeforeSending) {
  // Were the request sent, it would go to the sandbox acting as the proxy.
  TransportOptions via_sandbox;
  via_sandbox.proxy.http_proxy = "http://127.0.0.1:" + std::to_string(sandbox_->port());
  std::unique_ptr<Client> c = MakeClient(sandbox_->BaseUrl(), kToken, via_sandbox);
  base::Result<Request> req = c->NewRequest("GET", "http://203.0.113.7/v1/spaces");
  ASSERT_TRUE(req.ok());
  sandbox_->AdminPost("/_sandbox/stats/reset");
  base::Result<std::shared_ptr<const Response>> o = c->Do(*req, Target::None());
  EXPECT_EQ(o.status().message(),
            "Get \"http://203.0.113.7/v1/spaces\": refusing to send credentials over plain http "
            "to \"203.0.113.7\", which is not a loopback host; use https");
  EXPECT_EQ(ResponseOf(o.status()), nullptr);
  EXPECT_EQ(sandbox_->AdminGet("/_sandbox/stats")["accepted_connections"], 1)
      << "only the admin call itself reached the sandbox";

  for (const char* url : {"file:///etc/passwd", "ftp://127.0.0.1/x"}) {
    base::Result<Request> other = c->NewRequest("GET", url);
    ASSERT_TRUE(other.ok());
    EXPECT_THAT(c->Do(*other, Target::None()).status().message(),
                HasSubstr("unsupported protocol scheme"));
  }
}

TEST_F(ClientTest, BaseUrlsAreCheckedAndCompleted) {
  struct Case {
    const char* in;
    const char* want;  // the completed URL, or the reason after the prefix
    bool ok;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080/v1/", true},
      {"http://localhost/v1/", "http://localhost/v1/", true},
      {"http://[::1]:9/v1/", "http://[::1]:9/v1/", true},
      {"https://api.example.com/ostrelo/v1", "https://api.example.com/ostrelo/v1/", true},
      // Without the API's version every read would answer 404.
      {"https://api.example.com", "the path must end in \"/v1/\"", false},
      {"http://127.0.0.1:8080/", "the path must end in \"/v1/\", where the service's API is",
       false},
      {"http://127.0.0.1:8080/v2/", "the path must end in \"/v1/\"", false},
      {"http://127.0.0.1:8080/v1/spaces", "the path must end in \"/v1/\"", false},
      {"http://127.0.0.1:8080/xv1/", "the path must end in \"/v1/\"", false},
      {"http://api.example.com/v1/",
       "plain http is allowed only for a loopback host (127.0.0.1, ::1, localhost), since the "
       "credentials travel with every request; use https",
       false},
      {"http://10.0.0.1/v1/", "plain http is allowed only", false},
      {"ftp://127.0.0.1/", "the scheme must be https (or http for a loopback host)", false},
      {"api.example.com/v1", "the scheme must be https (or http for a loopback host)", false},
      {"https:///v1/", "no host", false},
      {"https://me:pw@api.example.com/", "credentials do not belong in the URL", false},
      {"https://api.example.com/v1/?x=1", "a base URL has no query or fragment", false},
      {"https://api.example.com:https/", "parse \"https://api.example.com:https/\": invalid port",
       false},
  };
  for (const Case& c : cases) {
    base::Result<Url> u = ParseBaseUrl(c.in, "OSTRELO_API_URL");
    if (c.ok) {
      ASSERT_TRUE(u.ok()) << c.in << ": " << u.status().message();
      EXPECT_EQ(u->String(), c.want);
    } else {
      ASSERT_FALSE(u.ok()) << c.in;
      EXPECT_THAT(u.status().message(),
                  StartsWith("invalid OSTRELO_API_URL " + base::Quote(c.in) + ": " + c.want));
    }
  }

  std::map<std::string, std::string> env = {{"OSTRELO_API_URL", "http://example.com/v1"},
                                            {"SSL_CERT_FILE", "/ca.pem"},
                                            {"SSL_CERT_DIR", ""},
                                            {"HTTPS_PROXY", "http://p:1"}};
  auto lookup = [&](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  ClientOptions o = ClientOptions::FromEnvironment(lookup);
  EXPECT_EQ(o.base_url, "http://example.com/v1");
  EXPECT_EQ(o.transport.ca_file, "/ca.pem");
  EXPECT_EQ(o.transport.ca_dir, "");
  EXPECT_EQ(o.transport.proxy.https_proxy, "http://p:1");
  EXPECT_THAT(NewClient("e", "t", o).status().message(),
              StartsWith("invalid OSTRELO_API_URL \"http://example.com/v1\": plain http"));
  env["OSTRELO_API_URL"] = "http://127.0.0.1:9/";
  EXPECT_EQ(NewClient("e", "t", ClientOptions::FromEnvironment(lookup)).status().message(),
            "invalid OSTRELO_API_URL \"http://127.0.0.1:9/\": the path must end in \"/v1/\", "
            "where the service's API is");

  env.erase("OSTRELO_API_URL");
  base::Result<std::unique_ptr<Client>> def =
      NewClient("e", "t", ClientOptions::FromEnvironment(lookup));
  ASSERT_TRUE(def.ok());
  EXPECT_EQ((*def)->base_url_.String(), "https://api.ostrelo.com/v1/");
  EXPECT_EQ((*def)->user_agent_, "ostrelokit/0.1");

  // A base URL without the trailing slash still puts requests under it.
  std::string no_slash = sandbox_->BaseUrl();
  no_slash.pop_back();
  EXPECT_TRUE(MakeClient(no_slash)->spaces_.Create(Space{std::string("s"), std::nullopt}).ok());
}

TEST_F(ClientTest, LimitsComeFromTheEnvironmentAndAreChecked) {
  struct Case {
    const char* variable;
    const char* text;
    long stall_ms;  // the transport's limits when the text is good
    long connect_ms;
    const char* error;  // the reason after `invalid VARIABLE "TEXT": `, or ""
  };
  const Case cases[] = {
      {"OSTRELO_STALL_TIMEOUT", "", 60000, 30000, ""},
      {"OSTRELO_STALL_TIMEOUT", "2m", 120000, 30000, ""},
      {"OSTRELO_STALL_TIMEOUT", "1.5s", 1500, 30000, ""},
      {"OSTRELO_CONNECT_TIMEOUT", "250ms", 60000, 250, ""},
      // Rounded up: a tiny limit is not zero, which libcurl reads as none.
      {"OSTRELO_CONNECT_TIMEOUT", "1us", 60000, 1, ""},
      {"OSTRELO_STALL_TIMEOUT", "60", 0, 0, "time: missing unit in duration \"60\""},
      {"OSTRELO_STALL_TIMEOUT", "0s", 0, 0, "the limit must be above zero"},
      {"OSTRELO_CONNECT_TIMEOUT", "-1s", 0, 0, "the limit must be above zero"},
      {"OSTRELO_CONNECT_TIMEOUT", "1000h", 0, 0, "the limit is too large"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.variable) + "=" + c.text);
    std::map<std::string, std::string> env = {{c.variable, c.text}};
    ClientOptions o = ClientOptions::FromEnvironment([&](const char* n) -> const char* {
      auto it = env.find(n);
      return it == env.end() ? nullptr : it->second.c_str();
    });
    base::Result<std::unique_ptr<Client>> made = NewClient("e", "t", o);
    if (*c.error != '\0') {
      ASSERT_FALSE(made.ok());
      EXPECT_EQ(made.status().message(),
                std::string("invalid ") + c.variable + " " + base::Quote(c.text) + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(made.ok()) << made.status().message();
    EXPECT_EQ((*made)->transport().stall_timeout_ms, c.stall_ms);
    EXPECT_EQ((*made)->transport().connect_timeout_ms, c.connect_ms);
  }
}

TEST_F(ClientTest, OptionsBecomeQueryStrings) {
  auto with = [](std::optional<PaginationMeta> p, std::string name) {
    ListMetricsOptions o;
    o.PaginationMeta = std::move(p);
    o.Name = std::move(name);
    return o;
  };
  PaginationMeta sorted;
  sorted.Length = 100;
  sorted.Sort = "desc";
  PaginationMeta full;
  full.Offset = 200;
  full.Length = 50;
  full.OrderBy = "name";
  full.Sort = "asc";
  struct Case {
    ListMetricsOptions options;
    const char* want;
  };
  const Case cases[] = {
      {with(sorted, ""), "metrics?length=100&sort=desc"},
      {with(std::nullopt, "cpu load"), "metrics?name=cpu+load"},
      {with(std::nullopt, ""), "metrics"},
      {with(PaginationMeta{}, ""), "metrics"},
      {with(full, "a&b"), "metrics?length=50&name=a%26b&offset=200&orderby=name&sort=asc"},
  };
  for (const Case& c : cases) {
    base::Result<std::string> got = UrlWithOptions("metrics", &c.options);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, c.want);
  }
  const SpaceListOptions* none = nullptr;
  EXPECT_EQ(*UrlWithOptions("spaces?old=1", none), "spaces?old=1");
  SpaceListOptions named;
  named.Name = "ops";
  EXPECT_EQ(*UrlWithOptions("spaces?old=1", &named), "spaces?name=ops");
  EXPECT_EQ(*UrlWithOptions("spaces/12"), "spaces/12");
  EXPECT_FALSE(UrlWithOptions("spaces/%zz", &named).ok());

  QueryValues v;
  v.Set("offset", "9");
  ASSERT_TRUE(sorted.EncodeValues("ignored", &v).ok());
  EXPECT_EQ(v.Encode(), "length=100&offset=9&sort=desc");
}

TEST_F(ClientTest, NextPageComputation) {
  struct Case {
    uint64_t offset, length, found;
    std::optional<uint64_t> next;
  };
  const Case cases[] = {
      {0, 100, 250, 100},
      {200, 100, 250, std::nullopt},
      {100, 100, 200, std::nullopt},
      {0, 0, 250, std::nullopt},
      {UINT64_MAX - 1, 10, UINT64_MAX, std::nullopt},
  };
  PaginationMeta asked;
  asked.OrderBy = "name";
  asked.Sort = "desc";
  ListMetricsOptions options;
  options.PaginationMeta = asked;
  options.Name = "cpu";
  for (const Case& c : cases) {
    PaginationResponseMeta q{c.offset, c.length, 0, c.found};
    ListMetricsResponse r = NextPageOf(q, options);
    EXPECT_EQ(r.ThisPage, q);
    ASSERT_EQ(r.NextPage.has_value(), c.next.has_value()) << c.offset;
    if (!c.next) continue;
    EXPECT_EQ(r.NextPage->Offset, *c.next);
    EXPECT_EQ(r.NextPage->Length, c.length);
    EXPECT_EQ(r.NextPage->OrderBy, "name");
    EXPECT_EQ(r.NextPage->Sort, "desc");
    ListMetricsOptions advanced = options.AdvancePage(r.NextPage);
    EXPECT_EQ(advanced.Name, "cpu");
    EXPECT_EQ(advanced.PaginationMeta, r.NextPage);
    EXPECT_EQ(options.PaginationMeta, asked) << "the options advanced from are unchanged";
  }
  EXPECT_EQ(
      NextPageOf(PaginationResponseMeta{0, 10, 0, 30}, ListMetricsOptions{}).NextPage->OrderBy, "");
}

TEST_F(ClientTest, SequentialRequestsShareOneConnection) {
  sandbox_->AdminPost("/_sandbox/stats/reset");
  for (int i = 0; i < 100; ++i) {
    base::Result<Space> r = client_->spaces_.Get(1);
    ASSERT_TRUE(IsNotFound(r.status())) << r.status().message();
  }
  Json stats = sandbox_->AdminGet("/_sandbox/stats");
  EXPECT_EQ(stats["requests"], 100);
  EXPECT_EQ(stats["api_connections"], 1);
}

TEST_F(ClientTest, SixteenThreadsShareOneClient) {
  sandbox_->AdminPost("/_sandbox/stats/reset");
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        Space s;
        s.Name = "t" + std::to_string(t) + "-" + std::to_string(i);
        base::Result<Space> created = client_->spaces_.Create(s);
        if (!created.ok() || created->Name != s.Name) {
          ++failures;
          continue;
        }
        base::Result<Space> got = client_->spaces_.Get(*created->ID);
        if (!got.ok() || got->Name != s.Name) ++failures;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failures, 0);
  Json stats = sandbox_->AdminGet("/_sandbox/stats");
  EXPECT_EQ(stats["requests"], 640);
  EXPECT_LE(stats["api_connections"].get<int>(), 16);
  base::Result<std::vector<Space>> all = client_->spaces_.List(nullptr);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 100u) << "the service pages at 100";
}

// A throw-away CA and a certificate for localhost and 127.0.0.1, made with
// the openssl command.
class Certificates {
 public:
  Certificates() {
    char tmpl[] = "/tmp/client-tls-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string cmd =
        "cd " + dir_ +
        " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout ca.key -out ca.pem -days 2 -subj /CN=throwaway-ca"
        " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign"
        " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes"
        " -keyout server.key -out server.csr -subj /CN=localhost"
        " && printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial"
        " -out server.pem -days 2 -extfile ext.cnf";
    ok_ = std::system(("(" + cmd + ") >/dev/null 2>&1").c_str()) == 0;
  }
  ~Certificates() { std::system(("rm -rf " + dir_).c_str()); }
  bool ok() const { return ok_; }
  std::string Path(const char* name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
  bool ok_ = false;
};

TEST(ClientTlsTest, VerifiesTheServerAgainstTheConfiguredAuthorities) {
  Certificates certs;
  ASSERT_TRUE(certs.ok()) << "openssl could not make the test certificates";
  SandboxProcess https({"--cert", certs.Path("server.pem"), "--key", certs.Path("server.key")},
                       /*https=*/true);
  ASSERT_TRUE(https.ok()) << https.error();

  std::map<std::string, std::string> env = {{"OSTRELO_API_URL", https.BaseUrl()},
                                            {"SSL_CERT_FILE", certs.Path("ca.pem")}};
  auto lookup = [&](const char* n) -> const char* {
    auto it = env.find(n);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  base::Result<std::unique_ptr<Client>> trusting =
      NewClient(kEmail, kToken, ClientOptions::FromEnvironment(lookup));
  ASSERT_TRUE(trusting.ok()) << trusting.status().message();
  base::Result<Space> created =
      (*trusting)->spaces_.Create(Space{std::string("tls"), std::nullopt});
  ASSERT_TRUE(created.ok()) << created.status().message();
  EXPECT_EQ((*trusting)->spaces_.Get(*created->ID)->Name, "tls");

  env.erase("SSL_CERT_FILE");
  base::Result<std::unique_ptr<Client>> default_trust =
      NewClient(kEmail, kToken, ClientOptions::FromEnvironment(lookup));
  ASSERT_TRUE(default_trust.ok());
  base::Result<Space> refused = (*default_trust)->spaces_.Get(*created->ID);
  EXPECT_EQ(ResponseOf(refused.status()), nullptr);
  EXPECT_THAT(refused.status().message(), HasSubstr("certificate"));
  EXPECT_THAT(refused.status().message(), StartsWith("Get \"" + https.BaseUrl() + "spaces/"));
}

}  // namespace
}  // namespace client
