#include "client/transport.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/sandbox_testing.h"

namespace client {
namespace {

using test_support::SandboxProcess;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Test threads wait for a state of the world (a connection accepted, a
// connect under way) by looking again after this pause, for at most
// kPatience; the pause is not what the tests check.
constexpr auto kPause = std::chrono::milliseconds(5);
constexpr auto kPatience = std::chrono::seconds(30);

template <class F>
bool Eventually(F ready) {
  const auto end = std::chrono::steady_clock::now() + kPatience;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(kPause);
  }
  return true;
}

Request Make(const std::string& method, const std::string& url) {
  Request r;
  r.method = method;
  base::Result<Url> u = ParseUrl(url);
  EXPECT_TRUE(u.ok()) << url;
  if (u.ok()) r.url = *u;
  if (method == "POST" || method == "PUT") r.body = "{}\n";
  return r;
}
Request Get(const std::string& url) { return Make("GET", url); }

// A loopback HTTP server with a script: it reads each request whole, then
// writes `pieces` one after the other, pausing `pause` before each. With no
// pieces it never answers; it then waits for the client to close.
class ScriptedServer {
 public:
  ScriptedServer(std::vector<std::string> pieces, std::chrono::milliseconds pause)
      : pieces_(std::move(pieces)), pause_(pause) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ok_ = pipe(wake_) == 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(fd_, 16) == 0 && getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
    if (ok_) thread_ = std::thread([this] { Serve(); });
  }
  ~ScriptedServer() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      ended_ = true;
    }
    cv_.notify_all();
    if (wake_[1] >= 0) (void)!write(wake_[1], "x", 1);
    if (thread_.joinable()) thread_.join();
    close(fd_);
    close(wake_[0]);
    close(wake_[1]);
  }
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  bool ok() const { return ok_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/x"; }
  // Waits until `n` requests have been read whole.
  bool WaitRequests(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kPatience, [&] { return requests_ >= n; });
  }

 private:
  // Waits for `fd` to be readable; false when the server ends first.
  bool Readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    return poll(p, 2, -1) > 0 && p[1].revents == 0;
  }
  // Reads more of the request into `in`; false at its end or the server's.
  bool ReadMore(int client, std::string& in) {
    char buf[4096];
    if (!Readable(client)) return false;
    const ssize_t n = read(client, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }
  void Serve() {
    while (Readable(fd_)) {
      const int client = accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      Talk(client);
      close(client);
    }
  }
  void Talk(int client) {
    std::string in;
    for (;;) {
      // One request: the head, then as many body bytes as it announces.
      size_t head_end;
      while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
        if (!ReadMore(client, in)) return;
      }
      size_t body = 0;
      if (const size_t at = in.find("Content-Length: "); at < head_end) {
        body = std::stoul(in.substr(at + 16));
      }
      while (in.size() < head_end + 4 + body) {
        if (!ReadMore(client, in)) return;
      }
      in.erase(0, head_end + 4 + body);
      {
        std::lock_guard<std::mutex> lock(mu_);
        ++requests_;
      }
      cv_.notify_all();
      if (pieces_.empty()) {
        // Never answers: holds the connection until the client gives up.
        while (ReadMore(client, in)) {
        }
        return;
      }
      for (const std::string& piece : pieces_) {
        std::unique_lock<std::mutex> lock(mu_);
        if (cv_.wait_for(lock, pause_, [&] { return ended_; })) return;
        lock.unlock();
        if (send(client, piece.data(), piece.size(), MSG_NOSIGNAL) < 0) return;
      }
    }
  }

  const std::vector<std::string> pieces_;
  const std::chrono::milliseconds pause_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};  // readable once the server ends
  int port_ = 0;
  bool ok_ = false;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int requests_ = 0;    // guarded by mu_
  bool ended_ = false;  // guarded by mu_
};

// A whole reply of status 200 with `body`.
std::string Reply200(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string Stalled(const std::string& method, const std::string& url, const std::string& limit) {
  return MethodOp(method) + " \"" + url + "\": no data from the service for " + limit +
         " (the stall limit; OSTRELO_STALL_TIMEOUT sets it)";
}

// A loopback listener that never accepts.
class Listener {
 public:
  explicit Listener(int backlog) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          listen(fd_, backlog) == 0 &&
          getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() {
    for (int fd : clients_) close(fd);
    close(fd_);
  }
  bool ok() const { return ok_; }
  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/x"; }
  // True when a connection waits to be accepted.
  bool HasPending() const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
  }
  // Connects a plain socket, which takes the backlog's only place: every
  // later connect stays unanswered (its SYN is dropped) until it gives up.
  bool FillBacklog() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    clients_.push_back(fd);
    return connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  // True while some socket of this machine has sent a SYN to the listener
  // and waits for the answer.
  bool ConnectUnderWay() const {
    std::ifstream tcp("/proc/net/tcp");
    std::string line;
    char want[16];
    std::snprintf(want, sizeof want, ":%04X", port_);
    while (std::getline(tcp, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      if (remote.ends_with(want) && state == "02") return true;  // SYN_SENT
    }
    return false;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  bool ok_ = false;
  std::vector<int> clients_;
};

TEST(CurlApiTest, LoadsOnceAndNamesWhatIsMissing) {
  base::Result<const CurlApi*> first = LoadCurlApi();
  ASSERT_TRUE(first.ok()) << first.status().message();
  base::Result<const CurlApi*> again = LoadCurlApi(kCurlLibrary);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*first, *again) << "one table per library";
  EXPECT_STREQ((*first)->easy_strerror(CURLE_OK), "No error");

  struct Case {
    const char* file;
    const char* want;  // a part of the error after "cannot load libcurl: "
  };
  const Case cases[] = {
      {"libvd-no-such-curl.so.4", "libvd-no-such-curl.so.4: cannot open shared object file"},
      // A library that loads but is not libcurl.
      {"libz.so.1", "undefined symbol: curl_global_init"},
  };
  for (const Case& c : cases) {
    for (int attempt = 0; attempt < 2; ++attempt) {
      base::Result<const CurlApi*> api = LoadCurlApi(c.file);
      ASSERT_FALSE(api.ok()) << c.file;
      EXPECT_THAT(api.status().message(), StartsWith("cannot load libcurl: ")) << c.file;
      EXPECT_THAT(api.status().message(), HasSubstr(c.want)) << c.file;
    }
  }
}

TEST(TransportTest, AMissingLibcurlFailsEachRequestWithTheReason) {
  Listener target(16);
  ASSERT_TRUE(target.ok());
  TransportOptions o;
  o.curl_library = "libvd-no-such-curl.so.4";
  Transport t(o);
  for (int i = 0; i < 2; ++i) {
    base::Result<std::shared_ptr<const Response>> r = t.RoundTrip(Get(target.Url()));
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.status().message(),
                StartsWith("Get \"" + target.Url() +
                           "\": cannot load libcurl: libvd-no-such-curl.so.4: cannot open"));
  }
  EXPECT_FALSE(target.HasPending()) << "nothing was sent";
}

class StopTest : public ::testing::Test {
 protected:
  StopTest() : signal_(std::make_shared<base::StopSignal>()) {}

  std::unique_ptr<Transport> MakeTransport() {
    TransportOptions o;
    o.stop = [this] {
      std::lock_guard<std::mutex> lock(mu_);
      return signal_;
    };
    return std::make_unique<Transport>(std::move(o));
  }
  std::shared_ptr<base::StopSignal> signal() {
    std::lock_guard<std::mutex> lock(mu_);
    return signal_;
  }
  // A fresh signal, as a provider makes after a test reset.
  void ReplaceSignal() {
    std::lock_guard<std::mutex> lock(mu_);
    signal_ = std::make_shared<base::StopSignal>();
  }
  static std::string Interrupted(const std::string& url) {
    return "Get \"" + url + "\": request interrupted: the provider was asked to stop";
  }

  std::mutex mu_;
  std::shared_ptr<base::StopSignal> signal_;  // guarded by mu_
};

TEST_F(StopTest, AStalledReplyEndsWhenTheSignalFires) {
  auto sandbox = std::make_unique<SandboxProcess>();
  ASSERT_TRUE(sandbox->ok()) << sandbox->error();
  ASSERT_EQ(sandbox->AdminPost("/_sandbox/config", R"({"latency_ms":3600000})"), 204);
  ASSERT_EQ(sandbox->AdminPost("/_sandbox/stats/reset"), 204);
  std::unique_ptr<Transport> transport = MakeTransport();
  const std::string url = sandbox->BaseUrl() + "spaces/1";

  // Several requests at once, each waiting for an hour-long reply.
  constexpr int kRequests = 4;
  std::vector<std::future<base::Result<std::shared_ptr<const Response>>>> calls;
  for (int i = 0; i < kRequests; ++i) {
    calls.push_back(std::async(std::launch::async, [&] { return transport->RoundTrip(Get(url)); }));
  }
  // Every admin call is a connection of its own, so the requests are all
  // connected once the count reaches the admin calls made so far plus
  // kRequests.
  int admin_calls = 0;
  const bool connected = Eventually([&] {
    ++admin_calls;
    return sandbox->AdminGet("/_sandbox/stats")["accepted_connections"].get<int>() >=
           admin_calls + kRequests;
  });
  signal()->Fire();  // even when the wait failed, so that the calls end
  EXPECT_TRUE(connected);
  for (auto& call : calls) {
    if (call.wait_for(kPatience) != std::future_status::ready) {
      sandbox.reset();  // closes the connections, so the call ends and the test fails below
    }
    base::Result<std::shared_ptr<const Response>> r = call.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), Interrupted(url));
  }
}

TEST_F(StopTest, ABlockedConnectEndsWhenTheSignalFires) {
  // A write that has not reached the service yet changed nothing: it ends
  // like a read.
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    ReplaceSignal();
    Listener silent(0);
    ASSERT_TRUE(silent.ok());
    ASSERT_TRUE(silent.FillBacklog());
    std::unique_ptr<Transport> transport = MakeTransport();
    auto call = std::async(std::launch::async,
                           [&] { return transport->RoundTrip(Make(method, silent.Url())); });
    const bool under_way = Eventually([&] { return silent.ConnectUnderWay(); });
    signal()->Fire();  // even when the wait failed, so that the call ends
    EXPECT_TRUE(under_way);
    // Without the signal the connect would give up only after its 30 s
    // limit, with another message.
    base::Result<std::shared_ptr<const Response>> r = call.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), MethodOp(method) + " \"" + silent.Url() +
                                        "\": request interrupted: the provider was asked to stop");
  }
}

// A request that may have changed the service is let finish: its answer is
// what tells the provider what the service made. A read is not.
TEST_F(StopTest, AWriteOnTheWireFinishesAndAReadEnds) {
  struct Case {
    const char* method;
    bool finishes;
  };
  for (const Case c :
       {Case{"POST", true}, Case{"PUT", true}, Case{"DELETE", true}, Case{"GET", false}}) {
    SCOPED_TRACE(c.method);
    ReplaceSignal();
    ScriptedServer server({Reply200("made 7")}, std::chrono::milliseconds(300));
    ASSERT_TRUE(server.ok());
    std::unique_ptr<Transport> transport = MakeTransport();
    auto call = std::async(std::launch::async,
                           [&] { return transport->RoundTrip(Make(c.method, server.Url())); });
    const bool arrived = server.WaitRequests(1);
    signal()->Fire();
    ASSERT_TRUE(arrived);
    base::Result<std::shared_ptr<const Response>> r = call.get();
    if (!c.finishes) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.status().message(), Interrupted(server.Url()));
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ((*r)->status_code, 200);
    EXPECT_EQ((*r)->body, "made 7");
    // The next request was not under way: it fails at once.
    base::Result<std::shared_ptr<const Response>> next =
        transport->RoundTrip(Make(c.method, server.Url()));
    ASSERT_FALSE(next.ok());
    EXPECT_THAT(next.status().message(), HasSubstr(std::string(kInterruptedText)));
  }
}

TEST(TransportLimitTest, AConnectedRequestThatHearsNothingFailsAtTheStallLimit) {
  ScriptedServer silent({}, std::chrono::milliseconds(0));
  ASSERT_TRUE(silent.ok());
  TransportOptions o;
  o.stall_timeout_ms = 200;
  Transport transport(o);
  for (const char* method : {"GET", "POST", "PUT", "DELETE"}) {
    SCOPED_TRACE(method);
    const auto start = std::chrono::steady_clock::now();
    base::Result<std::shared_ptr<const Response>> r =
        transport.RoundTrip(Make(method, silent.Url()));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), Stalled(method, silent.Url(), "200ms"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200))
        << "ended before the limit";
  }
}

TEST(TransportLimitTest, AReplyThatKeepsComingIsNotAStall) {
  // Eight pieces 100 ms apart: the reply takes longer than the limit, but
  // no pause reaches it.
  const std::string body = "0123456789abcdef";
  const std::string reply = Reply200(body);
  std::vector<std::string> pieces;
  for (size_t i = 0; i < 8; ++i) {
    const size_t from = i * reply.size() / 8;
    pieces.push_back(reply.substr(from, (i + 1) * reply.size() / 8 - from));
  }
  ScriptedServer slow(pieces, std::chrono::milliseconds(100));
  ASSERT_TRUE(slow.ok());
  TransportOptions o;
  o.stall_timeout_ms = 400;
  Transport transport(o);
  base::Result<std::shared_ptr<const Response>> r = transport.RoundTrip(Make("POST", slow.Url()));
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ((*r)->body, body);
}

// A wait that has its answer fires its refresh cancel: the refresh's request
// ends whatever its method, since the wait drops its result anyway.
TEST(TransportLimitTest, TheRefreshCancelEndsEveryRequestOfItsThread) {
  ScriptedServer silent({}, std::chrono::milliseconds(0));
  ASSERT_TRUE(silent.ok());
  Transport transport{TransportOptions()};
  int requests = 0;
  for (const char* method : {"GET", "POST"}) {
    SCOPED_TRACE(method);
    base::StopSignal cancel;
    auto call = std::async(std::launch::async, [&] {
      base::RefreshCancelScope scope(&cancel);
      return transport.RoundTrip(Make(method, silent.Url()));
    });
    const bool arrived = silent.WaitRequests(++requests);
    cancel.Fire();
    ASSERT_TRUE(arrived);
    base::Result<std::shared_ptr<const Response>> r = call.get();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), MethodOp(method) + " \"" + silent.Url() +
                                        "\": request abandoned: the wait that made it has ended");
    // Later requests under that cancel fail at once; without it they go.
    {
      base::RefreshCancelScope scope(&cancel);
      EXPECT_THAT(transport.RoundTrip(Make(method, silent.Url())).status().message(),
                  HasSubstr("request abandoned"));
    }
    EXPECT_EQ(base::CurrentRefreshCancel(), nullptr);
  }
}

TEST_F(StopTest, RequestsAfterTheSignalFailAtOnceUntilItIsReplaced) {
  SandboxProcess sandbox;
  ASSERT_TRUE(sandbox.ok()) << sandbox.error();
  std::unique_ptr<Transport> transport = MakeTransport();
  const std::string url = sandbox.BaseUrl() + "spaces/1";
  base::Result<std::shared_ptr<const Response>> before = transport->RoundTrip(Get(url));
  ASSERT_TRUE(before.ok()) << before.status().message();
  EXPECT_EQ((*before)->status_code, 401) << "a response, refused for lack of credentials";

  Listener target(16);
  ASSERT_TRUE(target.ok());
  signal()->Fire();
  for (const std::string& u : {url, target.Url()}) {
    base::Result<std::shared_ptr<const Response>> r = transport->RoundTrip(Get(u));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), Interrupted(u));
  }
  EXPECT_FALSE(target.HasPending()) << "no connection was made";

  ReplaceSignal();
  base::Result<std::shared_ptr<const Response>> after = transport->RoundTrip(Get(url));
  ASSERT_TRUE(after.ok()) << after.status().message();
  EXPECT_EQ((*after)->status_code, 401);
}

}  // namespace
}  // namespace client
