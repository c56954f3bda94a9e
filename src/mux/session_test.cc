// Two real sessions talking to each other, and the pieces both sides share:
// the header layout and the configuration check.
#include "mux/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mux/loopback_testing.h"
#include "mux/stream.h"

namespace mux {
namespace {

using ::testing::IsEmpty;

// The two low flag bits, SYN and ACK, combine to 3. Each field has distinct bytes, so a swapped or
// little-endian field shows up in the comparison. The length has its top bit set, so printing it
// as a signed number would give a negative value instead of 2695938256.
TEST(HeaderTest, FieldsAreBigEndianAndPrintAsText) {
  Header h;
  h.Encode(kMsgWindowUpdate, kFlagSyn | kFlagAck, 0x01020304, 0xA0B0C0D0);
  const std::string bytes(h.data(), kHeaderSize);
  // The explicit count of 12 is needed because the literal holds zero bytes; without it the string
  // would end at the first one and be empty.
  EXPECT_EQ(bytes, std::string("\x00\x01\x00\x03\x01\x02\x03\x04\xA0\xB0\xC0\xD0", 12));
  EXPECT_EQ(h.Version(), 0);
  EXPECT_EQ(h.MsgType(), kMsgWindowUpdate);
  EXPECT_EQ(h.Flags(), 3);
  EXPECT_EQ(h.StreamID(), 0x01020304u);
  EXPECT_EQ(h.Length(), 0xA0B0C0D0u);
  EXPECT_EQ(h.String(), "Vsn:0 Type:1 Flags:3 StreamID:16909060 Length:2695938256");
}

// Callers tell these errors apart with Is, which goes by identity. A new Status with the same text
// must therefore not match, while the text itself is pinned for logs and messages.
TEST(ErrorTest, FixedErrorsKeepTheirTextAndIdentity) {
  const std::vector<std::pair<const base::Status*, const char*>> cases = {
      {&ErrInvalidVersion(), "invalid protocol version"},
      {&ErrInvalidMsgType(), "invalid msg type"},
      {&ErrSessionShutdown(), "session shutdown"},
      {&ErrStreamsExhausted(), "streams exhausted"},
      {&ErrDuplicateStream(), "duplicate stream initiated"},
      {&ErrRecvWindowExceeded(), "recv window exceeded"},
      {&ErrTimeout(), "i/o deadline reached"},
      {&ErrStreamClosed(), "stream closed"},
      {&ErrUnexpectedFlag(), "unexpected flag"},
      {&ErrRemoteGoAway(), "remote end is not accepting connections"},
      {&ErrConnectionReset(), "connection reset"},
      {&ErrConnectionWriteTimeout(), "connection write timeout"},
      {&ErrKeepAliveTimeout(), "keepalive timeout"},
  };
  for (const auto& [err, text] : cases) {
    EXPECT_EQ(err->message(), text);
    EXPECT_TRUE(Is(*err, *err));
    EXPECT_FALSE(Is(base::Status::Error(text), *err)) << "same text, other error";
  }
  EXPECT_FALSE(Is(ErrTimeout(), ErrStreamClosed()));
}

// Configs with several bad fields show which check comes first: with all three wrong the backlog
// error wins, and with a valid backlog the interval error does. The window limit is inclusive, so
// 262143 fails and 262144 passes.
TEST(ConfigTest, VerifyConfigChecksInOrder) {
  struct Case {
    const char* name;
    void (*change)(Config&);
    const char* error;  // "" accepted
  };
  const Case cases[] = {
      {"defaults", [](Config&) {}, ""},
      {"backlog zero", [](Config& c) { c.accept_backlog = 0; }, "backlog must be positive"},
      {"backlog negative", [](Config& c) { c.accept_backlog = -1; }, "backlog must be positive"},
      {"interval zero", [](Config& c) { c.keep_alive_interval = {}; },
       "keep-alive interval must be positive"},
      {"window below", [](Config& c) { c.max_stream_window_size = 262143; },
       "MaxStreamWindowSize must be larger than 262144"},
      {"window exact", [](Config& c) { c.max_stream_window_size = 262144; }, ""},
      {"backlog first",
       [](Config& c) {
         c.accept_backlog = 0;
         c.keep_alive_interval = {};
         c.max_stream_window_size = 1;
       },
       "backlog must be positive"},
      {"interval before window",
       [](Config& c) {
         c.keep_alive_interval = {};
         c.max_stream_window_size = 1;
       },
       "keep-alive interval must be positive"},
  };
  for (const Case& c : cases) {
    Config config;
    c.change(config);
    EXPECT_EQ(VerifyConfig(config).message(), c.error) << c.name;
  }
  // Server runs the same check before it takes the descriptor. On this error sv[0] still belongs
  // to the test, which is why both ends are closed by hand below.
  Config bad;
  bad.max_stream_window_size = 262143;
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  auto s = Server(sv[0], &bad);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.status().message(), "MaxStreamWindowSize must be larger than 262144");
  ::close(sv[0]);
  ::close(sv[1]);
}

class PairTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(Config()); }

  // Both sessions log into the same logs_, so an empty list means neither side complained. When an
  // assertion fails here during SetUp, googletest skips the test body, so tests can use client_
  // and server_ without checking them.
  void Start(Config config) {
    config.log_output = [this](std::string_view line) {
      // The sink can run on the threads of either session, hence the lock here and in Logs().
      std::lock_guard<std::mutex> lock(mu_);
      logs_.emplace_back(line);
    };
    auto [c, s] = LoopbackPair();
    auto client = Client(c, &config);
    auto server = Server(s, &config);
    ASSERT_TRUE(client.ok() && server.ok());
    client_ = *client;
    server_ = *server;
  }

  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }

  std::mutex mu_;
  std::vector<std::string> logs_;
  // Declared after mu_ and logs_ so that the handles are destroyed first. Dropping the last handle
  // joins the session's threads, which may still log until then.
  std::shared_ptr<Session> client_;
  std::shared_ptr<Session> server_;
};

// Reads exactly n bytes from a connection.
std::string ReadN(base::Conn& c, size_t n) {
  // The result is cut to what arrived. An error or a zero-byte read, meaning end of stream, stops
  // the loop, so asking for 10 bytes when 3 were sent gives 3 rather than a failure.
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    auto r = c.Read(out.data() + got, n - got);
    if (!r.ok() || *r == 0) break;
    got += *r;
  }
  out.resize(got);
  return out;
}

TEST_F(PairTest, StreamsCarryBytesBothWaysAsGenericConnections) {
  auto opened = client_->Open();
  ASSERT_TRUE(opened.ok());
  auto accepted = server_->Accept();
  ASSERT_TRUE(accepted.ok());
  base::Conn& a = **opened;
  base::Conn& b = **accepted;

  // Larger than a window, so window updates must flow back.
  std::string big(3 * 262144 + 123, '\0');
  // Since 7 is odd, the pattern runs through all 256 byte values before repeating, so most lost or
  // misplaced chunks break the comparison.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  // The write of 786555 bytes needs its own thread: it can't finish until the reader below drains
  // b and the window reopens, so doing both on one thread would hang.
  auto writer = std::async(std::launch::async, [&] { return a.Write(big.data(), big.size()); });
  EXPECT_EQ(ReadN(b, big.size()), big);
  EXPECT_TRUE(writer.get().ok());

  ASSERT_TRUE(b.Write("pong", 4).ok());
  EXPECT_EQ(ReadN(a, 4), "pong");

  ASSERT_TRUE(a.Close().ok());
  char c;
  // A peer's orderly close reads as success with zero bytes, not as an error.
  auto end = b.Read(&c, 1);
  ASSERT_TRUE(end.ok());
  EXPECT_EQ(*end, 0u);
  ASSERT_TRUE(b.Close().ok());
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(PairTest, AddressesAreTheSocketsOwn) {
  const NetAddr local = client_->LocalAddr();
  EXPECT_EQ(local.Network(), "tcp");
  // Each side's local address is the other's remote one, as both sessions sit on the two ends of
  // one TCP connection.
  EXPECT_EQ(local, server_->RemoteAddr());
  EXPECT_EQ(client_->RemoteAddr(), server_->LocalAddr());
  EXPECT_THAT(local.String(), ::testing::StartsWith("127.0.0.1:"));
}

TEST_F(PairTest, PingReturnsRoundTripTime) {
  // Iterating over pointers to the handles avoids making extra owners. Both roles take a turn, so
  // each side sends a ping and answers one.
  for (auto* s : {&client_, &server_}) {
    auto rtt = (*s)->Ping();
    ASSERT_TRUE(rtt.ok()) << rtt.status().message();
    EXPECT_GE(rtt->count(), 0);
  }
}

TEST_F(PairTest, GoAwayRefusesNewStreamsAndKeepsOpenOnes) {
  auto before = client_->OpenStream();
  ASSERT_TRUE(before.ok());
  ASSERT_TRUE(server_->AcceptStream().ok());
  ASSERT_TRUE(server_->GoAway().ok());
  // The client learns it from the go away frame; its next open is refused
  // once that frame has been read, which a ping round trip guarantees.
  ASSERT_TRUE(client_->Ping().ok());
  // The server's GoAway returned only after its frame was written, so the ping reply follows it on
  // the wire. The client's single receive thread handles frames in order and has set
  // remote_go_away_ before the reply wakes Ping.
  EXPECT_TRUE(Is(client_->OpenStream().status(), ErrRemoteGoAway()));
  EXPECT_TRUE((*before)->Write("still", 5).ok());
  EXPECT_FALSE(client_->IsClosed());
  EXPECT_FALSE(server_->IsClosed());
}

TEST_F(PairTest, ClosingOneSideEndsTheOther) {
  auto stream = client_->OpenStream();
  ASSERT_TRUE(stream.ok());
  auto accepted = server_->AcceptStream();
  ASSERT_TRUE(accepted.ok());
  ASSERT_TRUE((*stream)->Write("bye", 3).ok());
  ASSERT_TRUE(client_->Close().ok());
  // This blocks until the server has read the end of the connection. The data frame came earlier
  // on the same socket, so "bye" is already buffered in the stream by then.
  auto next = server_->AcceptStream();
  EXPECT_TRUE(IsEndOfStream(next.status())) << next.status().message();
  // What arrived before the end is still read, then end of stream.
  EXPECT_EQ(ReadN(**accepted, 10), "bye");
  EXPECT_THAT(Logs(), IsEmpty());
}

TEST_F(PairTest, StreamOutlivingItsSessionFailsCleanly) {
  auto stream = client_->OpenStream();
  ASSERT_TRUE(stream.ok());
  std::shared_ptr<Stream> kept = *stream;
  // The handle returned by Session() is a temporary that dies with this statement. Keeping it
  // would add an owner, and the reset below would no longer end the session.
  EXPECT_EQ(kept->Session(), client_);
  client_.reset();  // the last owner handle: closes and joins
  // The stream still holds the session's memory through the internal reference, but the owner
  // handle it looks up has expired.
  EXPECT_EQ(kept->Session(), nullptr);
  EXPECT_TRUE(Is(kept->Write("x", 1), ErrStreamClosed()));
  char c;
  auto r = kept->Read(&c, 1);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
  EXPECT_TRUE(kept->Close().ok());
}

// A plain TEST, because PairTest would already have started sessions with the default 30 second
// interval. The mutex and log list are declared before the sessions so that they outlive the
// threads that use them.
TEST(KeepAliveTest, AnsweredKeepAlivesKeepTheSessionQuiet) {
  Config config;
  config.keep_alive_interval = std::chrono::milliseconds(1);
  std::mutex mu;
  std::vector<std::string> logs;
  config.log_output = [&](std::string_view line) {
    std::lock_guard<std::mutex> lock(mu);
    logs.emplace_back(line);
  };
  auto [c, s] = LoopbackPair();
  auto client = Client(c, &config);
  auto server = Server(s, &config);
  ASSERT_TRUE(client.ok() && server.ok());
  // Streams work while pings fly both ways.
  for (int i = 0; i < 50; ++i) {
    auto a = (*client)->OpenStream();
    ASSERT_TRUE(a.ok());
    auto b = (*server)->AcceptStream();
    ASSERT_TRUE(b.ok());
    ASSERT_TRUE((*a)->Write("k", 1).ok());
    EXPECT_EQ(ReadN(**b, 1), "k");
    ASSERT_TRUE((*a)->Close().ok());
    ASSERT_TRUE((*b)->Close().ok());
  }
  // The round trip makes both receive threads work through the frames sent ahead of the ping and
  // its reply before the logs are checked.
  ASSERT_TRUE((*client)->Ping().ok());
  EXPECT_FALSE((*client)->IsClosed());
  EXPECT_FALSE((*server)->IsClosed());
  {
    // The lock must be released before the sessions close: Close joins their threads, and one
    // waiting here to log would never finish.
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_THAT(logs, IsEmpty());
  }
  // Closing while pings are in flight may log; the sessions end either way.
  ASSERT_TRUE((*client)->Close().ok());
  ASSERT_TRUE((*server)->Close().ok());
}

}  // namespace
}  // namespace mux
