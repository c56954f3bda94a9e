/*
 * Drives a PluginServer from the host's side in one process. The fixture connects a socket pair,
 * runs ServeConn on a thread, opens the three fixed streams in order and calls the control
 * services through an RPC client, while a second broker dials dispensed instances. Other tests
 * feed the accept loop a scripted listener, or replay recorded request streams and compare the
 * decoded replies. Teardown has a fixed order, because the server's destructor waits for its
 * tasks.
 */
#include "serving/plugin_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "gtest/gtest.h"
#include "rpc/client.h"
#include "rpc/gob.h"
#include "serving/serving_testing.h"

namespace serving {
namespace {

using testing::Eventually;
using testing::LittleEndian;
using testing::ReadN;

// Serves "Plugin.Ping", which answers its argument with the instance's tag.
class PingObject : public ServedObject {
 public:
  explicit PingObject(std::string tag) : tag_(std::move(tag)) {}
  rpc::Service MakeService(std::string name) override {
    rpc::Service s(std::move(name));
    // The handler copies the tag, so it does not depend on the object staying alive.
    s.Method<std::string, std::string>("Ping", [tag = tag_](std::string& arg, std::string* reply) {
      *reply = tag + ":" + arg;
      return base::Status::OK();
    });
    return s;
  }

 private:
  const std::string tag_;
};

// Builds PingObjects tagged "instance-N", or fails when told to.
class PingPlugin : public Plugin {
 public:
  explicit PingPlugin(bool fail = false) : fail_(fail) {}
  base::Result<std::shared_ptr<ServedObject>> Server(std::shared_ptr<MuxBroker>) override {
    if (fail_) return base::Status::Error("cannot build a ping");
    // The counter is raised before use, so the first instance is "instance-1". It is atomic
    // because Server is called on request threads. A failing plugin returns before it and counts
    // nothing.
    return std::shared_ptr<ServedObject>(
        std::make_shared<PingObject>("instance-" + std::to_string(++built_)));
  }

 private:
  const bool fail_;
  std::atomic<int> built_{0};
};

// A PluginServer serving one in-process connection, and the host's end of it
// driven by hand: the multiplexer's client role, the three fixed streams and
// an RPC client on the control stream.
class PluginServerTest : public ::testing::Test {
 protected:
  // Keeps the write ends of the two output pipes and gives the read ends to the server, so a test
  // writes what the plugin process would print. The table holds one plugin that works and one
  // whose adapter fails.
  void StartServer(BrokerOptions broker = {}) {
    auto out = base::ConnPair();
    auto err = base::ConnPair();
    ASSERT_TRUE(out.ok() && err.ok());
    out_writer_ = std::move(out->first);
    err_writer_ = std::move(err->first);
    PluginSet plugins;
    plugins["ping"] = std::make_shared<PingPlugin>();
    plugins["broken"] = std::make_shared<PingPlugin>(/*fail=*/true);
    done_ = std::make_shared<DoneSignal>();
    server_ = std::make_unique<PluginServer>(std::move(plugins), std::move(out->second),
                                             std::move(err->second), done_, &log_.logger(), broker);
  }

  // Connects a host session; with `streams` it opens the three fixed streams.
  void Connect(int streams = 3) {
    auto [plugin_end, host_end] = testing::SocketPair();
    // ServeConn blocks until the streams opened below arrive, so it needs a thread of its own.
    conn_thread_ = std::thread([this, fd = plugin_end] { server_->ServeConn(fd); });
    auto session = mux::Client(host_end);
    ASSERT_TRUE(session.ok());
    host_ = *session;
    // The opening order gives the streams their roles: 0 is control, 1 standard output, 2 standard
    // error.
    for (int i = 0; i < streams; ++i) {
      auto s = host_->OpenStream();
      ASSERT_TRUE(s.ok());
      streams_.push_back(*s);
    }
    // With fewer than three streams there is no client, so Dispense must not be called.
    if (streams == 3) control_ = std::make_unique<rpc::Client>(streams_[0]);
    // Run is not started on this broker, as the tests only dial from the host's end.
    host_broker_ = MuxBroker::New(host_, &host_tasks_, &log_.logger());
  }

  void SetUp() override { StartServer(); }

  // Shuts down from the host inwards: closing the session lets ServeConn return, closing the pipes
  // ends the relays, and only then is the server destroyed. Destroying it with a pipe still open
  // would block in the join. The checks for null and joinable let this run twice or before
  // Connect.
  void TearDown() override {
    if (host_ != nullptr) static_cast<void>(host_->Close());
    if (conn_thread_.joinable()) conn_thread_.join();
    control_.reset();
    // The relays end when their pipes do.
    static_cast<void>(out_writer_->Close());
    static_cast<void>(err_writer_->Close());
    host_tasks_.Join();
    server_.reset();
  }

  base::Result<uint32_t> Dispense(const std::string& name) {
    uint32_t id = 0;
    VD_RETURN_IF_ERROR(control_->Call("Dispenser.Dispense", name, &id));
    return id;
  }

  std::string Ping(rpc::Client& c, const std::string& arg) {
    std::string reply;
    base::Status st = c.Call("Plugin.Ping", arg, &reply);
    // A failure becomes text, so a mismatch in the caller's comparison shows the error itself.
    return st.ok() ? reply : "error: " + st.message();
  }

  testing::LogCapture log_;
  // The test's ends of the output pipes; closing them is what stops the relays.
  std::unique_ptr<base::Conn> out_writer_, err_writer_;
  std::shared_ptr<DoneSignal> done_;
  std::unique_ptr<PluginServer> server_;
  std::thread conn_thread_;  // runs ServeConn
  // Runs the tasks of brokers the tests create, apart from the server's own group.
  TaskGroup host_tasks_;
  std::shared_ptr<mux::Session> host_;
  std::vector<std::shared_ptr<mux::Stream>> streams_;
  std::unique_ptr<rpc::Client> control_;
  std::shared_ptr<MuxBroker> host_broker_;
};

TEST_F(PluginServerTest, RelaysCarryThePipesByteForByte) {
  Connect();
  std::string big(300000, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before it repeats. At 300000
  // bytes it needs at least ten rounds of the relay's 32 KiB buffer.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + 3);
  ASSERT_TRUE(out_writer_->Write(big.data(), big.size()).ok());
  // The length is given because the text contains a zero byte: nine characters, a line feed, the
  // zero and "x" make 12.
  ASSERT_TRUE(err_writer_->Write("to stderr\n\0x", 12).ok());
  EXPECT_EQ(ReadN(*streams_[1], big.size()), big);
  EXPECT_EQ(ReadN(*streams_[2], 12), std::string("to stderr\n\0x", 12));
}

TEST_F(PluginServerTest, DispenseHandsOutOneIdentifierPerInstance) {
  Connect();
  base::Result<uint32_t> first = Dispense("ping");
  base::Result<uint32_t> second = Dispense("ping");
  ASSERT_TRUE(first.ok() && second.ok());
  // A new connection's broker numbers from 1.
  EXPECT_EQ(*first, 1u);
  EXPECT_EQ(*second, 2u);
  // Each identifier reaches its own instance.
  auto a = host_broker_->Dial(*first);
  auto b = host_broker_->Dial(*second);
  ASSERT_TRUE(a.ok() && b.ok());
  rpc::Client ca(*a), cb(*b);
  // The tag in the reply shows which instance answered, so crossed streams would be noticed.
  EXPECT_EQ(Ping(ca, "x"), "instance-1:x");
  EXPECT_EQ(Ping(cb, "y"), "instance-2:y");
}

TEST_F(PluginServerTest, DispenseFailuresAreErrorsOfTheCallAndUseNoIdentifier) {
  Connect();
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"nope", "unknown plugin type: nope"},
      {"", "unknown plugin type: "},
      {"Ping", "unknown plugin type: Ping"},
      {"broken", "cannot build a ping"},
  };
  for (const Case& c : cases) {
    base::Result<uint32_t> id = Dispense(c.name);
    ASSERT_FALSE(id.ok()) << c.name;
    EXPECT_EQ(id.status().message(), c.error);
    // The error came back as a reply to the call, so the control stream still works for the next
    // case.
    EXPECT_TRUE(rpc::IsServerError(id.status()));
  }
  base::Result<uint32_t> id = Dispense("ping");
  ASSERT_TRUE(id.ok());
  // Still 1 after four failed calls, because the identifier is taken only once an object exists.
  EXPECT_EQ(*id, 1u);
  // Dialling gives the waiting instance its stream, so its task does not end in a timeout log
  // line.
  EXPECT_TRUE(host_broker_->Dial(*id).ok());
  EXPECT_EQ(log_.Text(), "");
}

TEST_F(PluginServerTest, AHostThatDialsBeforeTheDispenseIsStillPaired) {
  Connect();
  // The host knows the next identifier and dials it first.
  auto dialled = std::async(std::launch::async, [&] { return host_broker_->Dial(1); });
  base::Result<uint32_t> id = Dispense("ping");
  ASSERT_TRUE(id.ok());
  ASSERT_EQ(*id, 1u);
  auto stream = dialled.get();
  ASSERT_TRUE(stream.ok()) << stream.status().message();
  rpc::Client c(*stream);
  EXPECT_EQ(Ping(c, "early"), "instance-1:early");
}

TEST_F(PluginServerTest, AnIdentifierNeverDialledIsLoggedAfterTheWait) {
  // SetUp has already built a server with default options. It is replaced by one that waits 100
  // ms, so the timeout comes quickly.
  TearDown();
  StartServer({.accept_timeout = std::chrono::milliseconds(100)});
  Connect();
  // The call succeeds although no one will dial: the reply does not wait for the pairing, and the
  // timeout appears only in the log.
  ASSERT_TRUE(Dispense("ping").ok());
  EXPECT_TRUE(
      log_.WaitFor("[ERR] dockline: plugin dispense error: ping: timeout waiting for accept\n"));
}

TEST_F(PluginServerTest, QuitFiresTheDoneSignalOnceAndAgainIsHarmless) {
  Connect();
  rpc::Empty reply;
  ASSERT_TRUE(control_->Call("Control.Quit", true, &reply).ok());
  EXPECT_TRUE(done_->Fired());
  // The server has dropped its signal by now, so this call and the direct Done below find nothing
  // to fire and still succeed.
  EXPECT_TRUE(control_->Call("Control.Quit", true, &reply).ok());
  server_->Done();
}

TEST_F(PluginServerTest, TheConnectionOutlivesItsControlStream) {
  Connect();
  base::Result<uint32_t> id = Dispense("ping");
  ASSERT_TRUE(id.ok());
  auto stream = host_broker_->Dial(*id);
  ASSERT_TRUE(stream.ok());
  control_.reset();  // closes the control stream
  // ServeConn may have returned by now. The broker's and the relays' tasks hold what they need, so
  // both the dispensed instance and the output relay must still answer.
  rpc::Client c(*stream);
  EXPECT_EQ(Ping(c, "still"), "instance-1:still");
  ASSERT_TRUE(out_writer_->Write("after", 5).ok());
  EXPECT_EQ(ReadN(*streams_[1], 5), "after");
}

// A host that closes the connection right after connecting leaves no log
// line.
TEST_F(PluginServerTest, AHostThatLeavesAtOnceLeavesNoLogLine) {
  // With no streams opened, ServeConn is left at its first AcceptStream and sees the session end
  // there.
  Connect(0);
  static_cast<void>(host_->Close());
  // Joined before the log is read, so that a late line could not be missed; TearDown then skips
  // the join.
  conn_thread_.join();
  EXPECT_EQ(log_.Text(), "");
}

// Accepts from a script: one error, then closed.
class ScriptedListener : public Listener {
 public:
  explicit ScriptedListener(base::Status first) : first_(std::move(first)) {}
  // Gives the same status on each call, so an accept loop that did not stop would never return.
  base::Result<int> Accept() override { return first_; }
  void Close() override {}
  std::string Network() const override { return "tcp"; }
  std::string String() const override { return "127.0.0.1:1"; }

 private:
  base::Status first_;
};

TEST_F(PluginServerTest, TheAcceptLoopLogsAFailureAndStops) {
  ScriptedListener failing(base::Status::Error("accept tcp 127.0.0.1:1: too many open files"));
  server_->Accept(failing);
  // The comparison starts at offset 20, where the level tag has to begin.
  EXPECT_EQ(log_.Text().substr(20),
            "[ERR] plugin: plugin server: accept tcp 127.0.0.1:1: too many open files\n");

  // The loop must recognise the detail object, not the message. The first listener's line is still
  // in the log, so the check looks for this message rather than for an empty log.
  ScriptedListener closed(base::Status::Error("closed", std::make_shared<ListenerClosed>()));
  server_->Accept(closed);
  EXPECT_EQ(log_.Text().find("closed"), std::string::npos);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The oracle's canonical lines for a reply stream, sorted (replies go out
// as calls finish).
std::vector<std::string> DecodeReplies(const std::string& replies) {
  // A writable array, because mkstemp puts the chosen name in place of the X's; the command and
  // the unlink below use that name.
  char path[] = "/tmp/vd-control-XXXXXX";
  const int fd = ::mkstemp(path);
  EXPECT_EQ(::write(fd, replies.data(), replies.size()), static_cast<ssize_t>(replies.size()));
  ::close(fd);
  // Standard error is merged into the output so that a failing decoder's message appears in the
  // assertion on its exit status.
  const std::string cmd =
      std::string(VD_GOBCHECK) + " rpc-decode responses --service control < " + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  ::unlink(path);
  std::vector<std::string> lines;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// The control services against request streams that the host's own RPC
// client wrote; the Go oracle reads the replies.
TEST_F(PluginServerTest, ControlServicesAnswerTheHostsOwnRequests) {
  // Cuts the tool's path at its last slash, so "/x/tool" leads to "/x/fixtures/rpc/".
  const std::string dir =
      std::string(VD_GOBCHECK).substr(0, std::string(VD_GOBCHECK).rfind('/')) + "/fixtures/rpc/";
  for (const std::string name : {"control", "control-unknown-plugin"}) {
    // Each round builds a new server by hand. TearDown leaves the streams and the session pointer
    // set, so they are cleared here.
    TearDown();
    streams_.clear();
    host_ = nullptr;
    PluginSet plugins;
    plugins["provider"] = std::make_shared<PingPlugin>();
    auto out = base::ConnPair();
    auto err = base::ConnPair();
    out_writer_ = std::move(out->first);
    err_writer_ = std::move(err->first);
    done_ = std::make_shared<DoneSignal>();
    server_ = std::make_unique<PluginServer>(
        std::move(plugins), std::move(out->second), std::move(err->second), done_, &log_.logger(),
        BrokerOptions{.accept_timeout = std::chrono::milliseconds(50)});
    // The Dispenser needs a broker and the broker a session, but no one dials on this one. The 50
    // ms limit makes the tasks that Dispense starts give up soon, so the server's destructor is
    // not held up for long.
    testing::SessionPair unused = testing::MakeSessionPair();
    auto broker = MuxBroker::New(unused.server, &host_tasks_, &log_.logger(),
                                 {.accept_timeout = std::chrono::milliseconds(50)});
    // The services are registered on a bare RPC server, without ServeConn, so the recorded bytes
    // reach them with no multiplexer between.
    rpc::Server rpc_server;
    ASSERT_TRUE(rpc_server.Register(ControlService(server_.get())).ok());
    ASSERT_TRUE(rpc_server.Register(DispenserService(server_.get(), broker)).ok());

    auto pair = base::ConnPair();
    ASSERT_TRUE(pair.ok());
    std::unique_ptr<base::Conn> plugin_end = std::move(pair->first);
    std::thread serving([&] { static_cast<void>(rpc_server.ServeConn(*plugin_end)); });
    // The cast gives access to the descriptor, which the half-close below needs: it marks the end
    // of the requests while replies can still be read.
    auto* host_end = static_cast<base::FdConn*>(pair->second.get());
    const std::string requests = ReadFile(dir + name + ".requests.gob");
    ASSERT_TRUE(host_end->Write(requests.data(), requests.size()).ok());
    ::shutdown(host_end->fd(), SHUT_WR);
    std::string replies;
    char buf[4096];
    for (;;) {
      base::Result<size_t> n = host_end->Read(buf, sizeof buf);
      if (!n.ok() || *n == 0) break;
      replies.append(buf, *n);
    }
    // The thread refers to this round's local server and connection, so it must end before they go
    // out of scope.
    serving.join();
    std::vector<std::string> expected;
    std::istringstream want(ReadFile(dir + name + ".responses.json"));
    for (std::string line; std::getline(want, line);) expected.push_back(line);
    // Replies are sent as calls finish, so both sides are compared in sorted order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(DecodeReplies(replies), expected) << name;
    static_cast<void>(unused.client->Close());
    static_cast<void>(unused.server->Close());
  }
}

}  // namespace
}  // namespace serving
