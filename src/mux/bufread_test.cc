// The receive thread's buffered reader: a look at the next bytes without
// waiting must neither lose bytes nor swallow how the connection ended.
#include "mux/bufread.h"

#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "gtest/gtest.h"
#include "mux/frame.h"
#include "mux/loopback_testing.h"

namespace mux {
namespace {

class BufferedReaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0); }
  void TearDown() override {
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  void Send(const std::string& b) {
    ASSERT_EQ(::send(fds_[1], b.data(), b.size(), 0), static_cast<ssize_t>(b.size()));
  }
  void ClosePeer() {
    ::close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

TEST_F(BufferedReaderTest, PeekShowsBytesThereWithoutTakingThem) {
  BufferedReader r(fds_[0], nullptr);
  EXPECT_EQ(r.PeekAvailable(4), nullptr);  // nothing there: no wait
  Send("abc");
  EXPECT_EQ(r.PeekAvailable(4), nullptr);  // fewer than asked
  Send("defgh");
  const char* p = r.PeekAvailable(4);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(std::string(p, 4), "abcd");
  r.Skip(2);
  char buf[6];
  ASSERT_TRUE(r.ReadFull(buf, 6).ok());
  EXPECT_EQ(std::string(buf, 6), "cdefgh");
}

// The end of the stream met by a look ahead is reported by the next read,
// after the bytes before it, as a read would have met it.
TEST_F(BufferedReaderTest, EndMetByPeekIsReportedByNextRead) {
  BufferedReader r(fds_[0], nullptr);
  Send("xy");
  ClosePeer();
  EXPECT_EQ(r.PeekAvailable(4), nullptr);
  char buf[4];
  ASSERT_TRUE(r.ReadFull(buf, 2).ok());
  EXPECT_EQ(std::string(buf, 2), "xy");
  EXPECT_TRUE(IsEndOfStream(r.ReadFull(buf, 1)));
  EXPECT_TRUE(IsEndOfStream(r.ReadFull(buf, 1)));  // and stays ended
  size_t got = 0;
  EXPECT_TRUE(IsEndOfStream(r.ReadAvailable(buf, 1, &got)));
}

// The server end of a loopback connection whose client end was closed with
// a reset, not a FIN.
int ResetConnection() {
  auto [client, server] = LoopbackPair();
  linger hard{1, 0};
  ::setsockopt(client, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(client);
  ::usleep(20000);  // the reset is there at once over loopback
  return server;
}

// A reset met by a look ahead keeps its own text for the next read.
TEST(BufferedReaderResetTest, ResetMetByPeekKeepsItsError) {
  const int server = ResetConnection();
  BufferedReader r(server, nullptr);
  EXPECT_EQ(r.PeekAvailable(12), nullptr);  // meets the reset, which a socket reports once
  char buf[12];
  base::Status st = r.ReadFull(buf, sizeof buf);
  EXPECT_EQ(st.message(), "read: connection reset by peer");
  ::close(server);
}

// A reset found by the short poll before a blocking read keeps its text
// too: the socket reports it once, to the receive that follows the poll.
TEST(BufferedReaderResetTest, ResetFoundWhilePollingKeepsItsError) {
  const int server = ResetConnection();
  SpinHorizon horizon;
  SpinGate gate;  // opened, as by a busy connection
  for (int i = 0; i < SpinGate::kOpenAfter; ++i) gate.Record(std::chrono::nanoseconds::zero());
  BufferedReader r(server, &horizon, &gate);
  char buf[12];
  base::Status st = r.ReadFull(buf, sizeof buf);
  EXPECT_EQ(st.message(), "read: connection reset by peer");
  ::close(server);
}

}  // namespace
}  // namespace mux
