// The RPC server and client in process, over a socket pair: concurrency,
// every error path of the framing, and how each side ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "records/records.h"
#include "rpc/client.h"
#include "rpc/server.h"

namespace rpc {
namespace {

// A one-shot gate; waits are bounded so that a fault fails a test instead
// of hanging it.
class Gate {
 public:
  void Open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool Wait() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

struct Pair {
  std::unique_ptr<base::Conn> client_end;
  std::unique_ptr<base::Conn> server_end;
};

Pair MakePair() {
  auto p = base::ConnPair();
  EXPECT_TRUE(p.ok());
  return Pair{std::move(p->first), std::move(p->second)};
}

// A server with a "Test" service, serving one stream on its own thread.
class Served {
 public:
  explicit Served(GobOptions options = {})
      : server(options, &log_), log_([this](std::string_view line) {
          std::lock_guard<std::mutex> l(log_mu_);
          std::string text(line.substr(20));  // "YYYY/MM/DD HH:MM:SS "
          if (!text.empty() && text.back() == '\n') text.pop_back();
          log_lines_.push_back(std::move(text));
        }) {
    Service svc("Test");
    svc.Method<std::string, std::string>("Echo", [](std::string& in, std::string* out) {
      *out = "echo:" + in;
      return base::Status::OK();
    });
    svc.Method<std::string, std::string>("Wait", [this](std::string& in, std::string* out) {
      started.Open();
      if (!gate.Wait()) return base::Status::Error("gate never opened");
      *out = "waited:" + in;
      return base::Status::OK();
    });
    svc.Method<std::string, std::string>("Open", [this](std::string& in, std::string* out) {
      if (!started.Wait()) return base::Status::Error("Wait never started");
      gate.Open();
      *out = "opened:" + in;
      return base::Status::OK();
    });
    // Returns once `gather_target` calls are inside it at the same time.
    svc.Method<std::string, std::string>("Gather", [this](std::string& in, std::string* out) {
      std::unique_lock<std::mutex> l(gather_mu_);
      if (++gathered_ % gather_target == 0) gather_cv_.notify_all();
      int round = (gathered_ - 1) / gather_target;
      if (!gather_cv_.wait_for(l, std::chrono::seconds(30),
                               [&] { return gathered_ >= (round + 1) * gather_target; })) {
        return base::Status::Error("only " + std::to_string(gathered_) + " calls gathered");
      }
      *out = "gathered:" + in;
      return base::Status::OK();
    });
    svc.Method<std::string, std::string>("Fail", [](std::string& in, std::string* out) {
      *out = "ignored";
      return base::Status::Error(in);
    });
    svc.Method<records::InstanceInfo, std::vector<std::shared_ptr<records::InstanceState>>>(
        "Broken",
        [](records::InstanceInfo&, std::vector<std::shared_ptr<records::InstanceState>>* out) {
          out->push_back(nullptr);  // cannot be encoded
          return base::Status::OK();
        });
    EXPECT_TRUE(server.Register(std::move(svc)).ok());
  }
  ~Served() {
    if (thread.joinable()) thread.join();
  }
  void Serve(std::unique_ptr<base::Conn> conn) {
    conn_ = std::move(conn);
    thread = std::thread([this] {
      result = server.ServeConn(*conn_);
      ended.Open();
    });
  }

  // The lines the server logged.
  std::vector<std::string> LogLines() {
    std::lock_guard<std::mutex> l(log_mu_);
    return log_lines_;
  }

  Server server;
  Gate started;  // Test.Wait has begun
  Gate gate;     // Test.Wait may finish
  Gate ended;    // ServeConn has returned
  int gather_target = 1;  // set before the calls of Test.Gather
  std::thread thread;
  base::Status result;

 private:
  base::Logger log_;  // where `server` logs; the serving thread ends before it goes
  std::mutex log_mu_;
  std::vector<std::string> log_lines_;  // guarded by log_mu_
  std::unique_ptr<base::Conn> conn_;
  std::mutex gather_mu_;
  std::condition_variable gather_cv_;
  int gathered_ = 0;  // guarded by gather_mu_
};

TEST(Rpc, CallsInFlightAnswerInTheOrderTheyFinish) {
  Pair p = MakePair();
  Served served;
  served.Serve(std::move(p.server_end));
  Client client(std::move(p.client_end));
  std::string waited, opened;
  base::Status waited_status;
  std::thread first([&] { waited_status = client.Call("Test.Wait", std::string("1"), &waited); });
  // Open waits for Wait to begin and Wait for Open to run: both finish only
  // because the server runs them side by side, and Wait finishes last.
  ASSERT_TRUE(client.Call("Test.Open", std::string("2"), &opened).ok());
  first.join();
  ASSERT_TRUE(waited_status.ok()) << waited_status.message();
  EXPECT_EQ(waited, "waited:1");
  EXPECT_EQ(opened, "opened:2");
}

TEST(Rpc, EveryCallInFlightRunsAtOnceAndThreadsAreReused) {
  Pair p = MakePair();
  Served served;
  served.gather_target = 24;  // more calls than the server keeps idle threads for
  served.Serve(std::move(p.server_end));
  Client client(std::move(p.client_end));
  // The second round runs on threads kept from the first and on new ones
  // started after the surplus of the first has ended.
  for (int round = 0; round < 2; ++round) {
    std::vector<std::thread> threads;
    std::vector<std::string> got(served.gather_target);
    for (size_t i = 0; i < got.size(); ++i) {
      threads.emplace_back([&, i] {
        std::string reply;
        base::Status st = client.Call("Test.Gather", std::to_string(i), &reply);
        got[i] = st.ok() ? reply : st.message();
      });
    }
    for (std::thread& t : threads) t.join();
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], "gathered:" + std::to_string(i)) << "round " << round;
    }
  }
  std::string reply;
  ASSERT_TRUE(client.Call("Test.Echo", std::string("after"), &reply).ok());
  EXPECT_EQ(reply, "echo:after");
}

TEST(Rpc, ErrorsReachTheCallerAndTheStreamGoesOn) {
  Pair p = MakePair();
  Served served;
  served.Serve(std::move(p.server_end));
  Client client(std::move(p.client_end));
  std::string reply = "untouched";
  struct Case {
    const char* method;
    std::string arg;
    std::string error;
    bool server_error;
  } cases[] = {
      {"Test.Fail", "it broke", "it broke", true},
      {"Test.Nope", "x", "rpc: can't find method Test.Nope", true},
      {"Nope.Echo", "x", "rpc: can't find service Nope.Echo", true},
      {"TestEcho", "x", "rpc: service/method request ill-formed: TestEcho", true},
      // A failure with an empty text is a success for the host's library.
      {"Test.Fail", "", "", false},
  };
  for (const Case& c : cases) {
    base::Status st = client.Call(c.method, c.arg, &reply);
    EXPECT_EQ(st.message(), c.error) << c.method;
    EXPECT_EQ(!st.ok() && IsServerError(st), c.server_error) << c.method;
  }
  EXPECT_EQ(reply, "ignored");  // from the empty-text failure
  // An argument of the wrong type is answered with the decoder's text.
  records::InstanceInfo info;
  info.Id = "x";
  EXPECT_EQ(client.Call("Test.Echo", info, &reply).message(),
            "gob: decoding into local type *string, received remote type InstanceInfo");
  // A reply that cannot be encoded still answers the call.
  std::vector<std::shared_ptr<records::InstanceState>> states;
  EXPECT_EQ(client.Call("Test.Broken", info, &states).message(), "gob: encodeArray: nil element");
  ASSERT_TRUE(client.Call("Test.Echo", std::string("still here"), &reply).ok());
  EXPECT_EQ(reply, "echo:still here");
}

TEST(Rpc, AReplyOfTheWrongTypeEndsTheClient) {
  Pair p = MakePair();
  Served served;
  served.Serve(std::move(p.server_end));
  Client client(std::move(p.client_end));
  records::InstanceState wrong;
  base::Status st = client.Call("Test.Echo", std::string("x"), &wrong);
  EXPECT_EQ(st.message(),
            "reading body gob: type mismatch in decoder: want struct type "
            "records.InstanceState; got non-struct");
  std::string reply;
  EXPECT_EQ(client.Call("Test.Echo", std::string("x"), &reply).message(), kErrShutdown);
  // The client no longer reads, and says so: the server's stream ends.
  EXPECT_TRUE(served.ended.Wait());
}

TEST(Rpc, ServerEndsWithTheStreamAfterAnsweringCallsInFlight) {
  Pair p = MakePair();
  Served served;
  base::FdConn* raw = static_cast<base::FdConn*>(p.client_end.get());
  served.Serve(std::move(p.server_end));
  Encoder enc;
  std::string out;
  ASSERT_TRUE(enc.EncodeAll(&out, Request{"Test.Wait", 7}, std::string("late")).ok());
  ASSERT_TRUE(raw->Write(out.data(), out.size()).ok());
  ::shutdown(raw->fd(), SHUT_WR);  // the server sees the end of the stream
  served.gate.Open();
  Decoder dec(raw);
  Response resp;
  ASSERT_TRUE(dec.Decode(&resp).ok());
  EXPECT_EQ(resp.Seq, 7u);
  EXPECT_EQ(resp.Error, "");
  std::string body;
  ASSERT_TRUE(dec.Decode(&body).ok());
  EXPECT_EQ(body, "waited:late");
  EXPECT_TRUE(IsEndOfStream(dec.Decode(&resp)));  // then the server closed it
  served.thread.join();
  EXPECT_TRUE(served.result.ok()) << served.result.message();
}

TEST(Rpc, ServerStopsAtAHeaderThatDoesNotDecode) {
  Pair p = MakePair();
  Served served;
  base::Conn* raw = p.client_end.get();
  served.Serve(std::move(p.server_end));
  Encoder enc;
  std::string out;
  ASSERT_TRUE(enc.Encode(std::string("not a header"), &out).ok());
  ASSERT_TRUE(raw->Write(out.data(), out.size()).ok());
  served.thread.join();
  EXPECT_EQ(served.result.message(),
            "rpc: server cannot decode request: gob: type mismatch in decoder: want struct "
            "type records.Request; got non-struct");
}

// Whether the peer ends the stream within `limit`, without this side
// closing anything.
bool PeerEndsWithin(base::FdConn& conn, std::chrono::milliseconds limit) {
  pollfd pfd{conn.fd(), POLLIN, 0};
  if (::poll(&pfd, 1, static_cast<int>(limit.count())) != 1) return false;
  char c;
  base::Result<size_t> n = conn.Read(&c, 1);
  return n.ok() && *n == 0;
}

// A request the server cannot read ends the stream at once, while the peer
// is still in the middle of sending it, with one log line; a body cut by the
// peer's own end is answered instead, as nobody writes any more.
TEST(Rpc, ARequestThatCannotBeReadEndsTheStreamAtOnce) {
  GobOptions small;
  small.max_message_size = 1000;
  const std::string header_too_large = [] {
    std::string out;
    EXPECT_TRUE(Encoder().Encode(Request{std::string(2000, 'x'), 1}, &out).ok());
    return out.substr(0, 100);
  }();
  struct Case {
    const char* what;
    std::string method;       // a header with this method, then the body below
    std::string body;         // raw bytes sent as they are
    std::string log;          // the one log line; empty: none, and the call answered
  } cases[] = {
      {"an argument over the limit", "Test.Echo", "\xfe\x07\xd1" + std::string(10, 'a'),
       "[ERR] plugin: rpc: request Test.Echo (seq 3) refused: a message of 2001 bytes is over "
       "the limit of 1000 bytes; stream reset"},
      {"the body of an unknown method over the limit", "Test.Nope", std::string("\xfc\x01\x00\x00\x00", 5),
       "[ERR] plugin: rpc: request Test.Nope (seq 3) refused: a message of 16777216 bytes is "
       "over the limit of 1000 bytes; stream reset"},
      {"a header over the limit", "", header_too_large,
       "[ERR] plugin: rpc: a request refused: a message of 2009 bytes is over the limit of 1000 "
       "bytes; stream reset"},
      {"a length of a bad width", "Test.Echo", "\xf0",
       "[ERR] plugin: rpc: request Test.Echo (seq 3) refused: gob: invalid message length; "
       "stream reset"},
      {"an argument cut by the peer's end", "Test.Echo", "\x20\x0c", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Pair p = MakePair();
    Served served(small);
    base::FdConn* raw = static_cast<base::FdConn*>(p.client_end.get());
    served.Serve(std::move(p.server_end));
    std::string out;
    if (!c.method.empty()) {
      ASSERT_TRUE(Encoder().Encode(Request{c.method, 3}, &out).ok());
    }
    out += c.body;
    ASSERT_TRUE(raw->Write(out.data(), out.size()).ok());
    if (c.log.empty()) {
      ::shutdown(raw->fd(), SHUT_WR);
      Decoder dec(raw);
      Response resp;
      ASSERT_TRUE(dec.Decode(&resp).ok());
      EXPECT_EQ(resp.Error, "unexpected EOF");
      served.thread.join();
      EXPECT_TRUE(served.result.ok()) << served.result.message();
      EXPECT_TRUE(served.LogLines().empty());
      continue;
    }
    const bool ended = PeerEndsWithin(*raw, std::chrono::seconds(10));
    EXPECT_TRUE(ended);
    if (!ended) ::shutdown(raw->fd(), SHUT_RDWR);  // so that the server ends all the same
    served.thread.join();
    EXPECT_EQ(served.LogLines(), std::vector<std::string>{c.log});
    EXPECT_EQ(served.result.message().rfind("rpc: server cannot decode request: gob: ", 0), 0u)
        << served.result.message();
  }
}

TEST(Rpc, ClientCallsEndWhenTheStreamEndsOrIsClosed) {
  // The peer reads requests but never answers; then it goes away.
  {
    Pair p = MakePair();
    Client client(std::move(p.client_end));
    std::string reply;
    base::Status st;
    std::thread caller([&] { st = client.Call("Test.Echo", std::string("x"), &reply); });
    Decoder dec(p.server_end.get());
    Request req;
    ASSERT_TRUE(dec.Decode(&req).ok());  // the call is in flight now
    EXPECT_EQ(req.ServiceMethod, "Test.Echo");
    p.server_end.reset();
    caller.join();
    EXPECT_EQ(st.message(), "unexpected EOF");
    EXPECT_EQ(client.Call("Test.Echo", std::string("y"), &reply).message(), kErrShutdown);
  }
  {
    Pair p = MakePair();
    Client client(std::move(p.client_end));
    std::string reply;
    base::Status st;
    std::thread caller([&] { st = client.Call("Test.Echo", std::string("x"), &reply); });
    Decoder dec(p.server_end.get());
    Request req;
    ASSERT_TRUE(dec.Decode(&req).ok());
    EXPECT_TRUE(client.Close().ok());
    caller.join();
    EXPECT_EQ(st.message(), kErrShutdown);
    EXPECT_EQ(client.Close().message(), kErrShutdown);
    EXPECT_EQ(client.Call("Test.Echo", std::string("y"), &reply).message(), kErrShutdown);
  }
}

// A stream that takes no writes; reads wait for Close.
class UnwritableConn : public base::Conn {
 public:
  base::Result<size_t> Read(char*, size_t) override {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [this] { return closed_; });
    return size_t{0};
  }
  base::Status Write(const char*, size_t) override {
    return base::Status::Error("write: Broken pipe");
  }
  base::Status Close() override {
    std::lock_guard<std::mutex> l(mu_);
    closed_ = true;
    cv_.notify_all();
    return base::Status::OK();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;  // guarded by mu_
};

TEST(Rpc, ARequestThatCannotBeWrittenFailsItsCallOnly) {
  Client client(std::make_shared<UnwritableConn>());
  // Requests written together in one write fail together, each its own call.
  std::vector<std::thread> threads;
  std::vector<std::string> got(8);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      std::string reply;
      got[i] = client.Call("Test.Echo", std::string("x"), &reply).message();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, "write: Broken pipe");
  std::string reply;
  EXPECT_EQ(client.Call("Test.Echo", std::string("y"), &reply).message(), "write: Broken pipe");
}

TEST(Rpc, ManyThreadsShareOneClient) {
  Pair p = MakePair();
  Served served;
  served.Serve(std::move(p.server_end));
  Client client(std::move(p.client_end));
  std::vector<std::thread> threads;
  std::vector<std::string> got(64);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      std::string reply;
      for (int k = 0; k < 20; ++k) {
        base::Status st =
            client.Call("Test.Echo", std::to_string(i) + "/" + std::to_string(k), &reply);
        if (!st.ok() || reply != "echo:" + std::to_string(i) + "/" + std::to_string(k)) {
          got[i] = "wrong: " + st.message() + " " + reply;
          return;
        }
      }
      got[i] = "ok";
    });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& g : got) EXPECT_EQ(g, "ok");
}

TEST(Rpc, ServiceNamesAreUnique) {
  Server server;
  EXPECT_TRUE(server.Register(Service("A")).ok());
  EXPECT_EQ(server.Register(Service("A")).message(), "rpc: service already defined: A");
  EXPECT_EQ(server.Register(Service("")).message(), "rpc.Register: no service name");
}

}  // namespace
}  // namespace rpc
