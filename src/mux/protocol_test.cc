// A session driven frame by frame from a scripted peer over a socket pair:
// the peer writes and reads exact frame bytes.
#include <sys/socket.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mux/scripted_peer_testing.h"

namespace mux {
namespace {

// ---- Protocol violations and the end of the connection.

struct EndCase {
  const char* name;
  std::vector<Frame> frames;  // sent in order
  std::string trailer;        // raw bytes after the frames
  bool close_write;           // the peer half-closes afterwards
  std::string error;          // what AcceptStream returns
  std::vector<std::string> logs;
  bool go_away;  // a protocol-error go away precedes the end
};

class SessionEndTest : public ProtocolTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(SessionEndTest, EndsWithErrorLogAndGoAway) {
  const EndCase& c = GetParam();
  StartServer();
  for (const Frame& f : c.frames) peer_->Send(f);
  if (!c.trailer.empty()) peer_->SendBytes(c.trailer);
  if (c.close_write) peer_->CloseWrite();

  // The session closes the connection when it ends, so the peer's end of
  // stream comes after the session recorded its error.
  std::vector<Frame> expected;
  if (c.go_away) expected.push_back(F(kMsgGoAway, 0, 0, kGoAwayProtocolError));
  EXPECT_EQ(peer_->Rest(), expected);
  EXPECT_TRUE(session_->IsClosed());
  auto accepted = session_->AcceptStream();
  ASSERT_FALSE(accepted.ok());
  EXPECT_EQ(accepted.status().message(), c.error);
  EXPECT_EQ(log_.Lines(), c.logs);
}

const Frame kSyn1 = F(kMsgWindowUpdate, kFlagSyn, 1, 0);

Frame WithVersion(Frame f, uint8_t v) {
  f.version = v;
  return f;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionEndTest,
    ::testing::Values(
        EndCase{"BadVersion",
                {WithVersion(F(kMsgPing, kFlagSyn, 0, 1), 1)},
                "",
                false,
                "invalid protocol version",
                {"[ERR] quillex: Invalid protocol version: 1"},
                false},
        EndCase{"BadType", {F(4, 0, 0, 0)}, "", false, "invalid msg type", {}, false},
        EndCase{"DuplicateSyn",
                {kSyn1, kSyn1},
                "",
                false,
                "duplicate stream initiated",
                {"[ERR] quillex: duplicate stream declared"},
                true},
        EndCase{
            "WindowExceeded",
            {kSyn1, F(kMsgData, 0, 1, 262145)},
            "",
            false,
            "recv window exceeded",
            {"[ERR] quillex: receive window exceeded (stream: 1, remain: 262144, recv: 262145)"},
            true},
        EndCase{"UnexpectedFin",
                {kSyn1, F(kMsgWindowUpdate, kFlagFin, 1, 0), F(kMsgWindowUpdate, kFlagFin, 1, 0)},
                "",
                false,
                "unexpected flag",
                {"[ERR] quillex: unexpected FIN flag in state 5"},
                true},
        EndCase{"PayloadCutShort",
                {kSyn1},
                Bytes(F(kMsgData, 0, 1, 10)) + "abc",
                true,
                "unexpected EOF",
                {"[ERR] quillex: Failed to read stream data: unexpected EOF"},
                true},
        EndCase{"ClosedMidHeader",
                {},
                std::string("\0\2\0", 3),
                true,
                "unexpected EOF",
                {"[ERR] quillex: Failed to read header: unexpected EOF"},
                false},
        EndCase{"DiscardCutShort",
                {},
                Bytes(F(kMsgData, 0, 9, 10)) + "abc",
                true,
                "EOF",
                {"[WARN] quillex: Discarding data for stream: 9",
                 "[ERR] quillex: Failed to discard data: EOF"},
                false},
        EndCase{"GoAwayProtocolError",
                {F(kMsgGoAway, 0, 0, 1)},
                "",
                false,
                "quillex protocol error",
                {"[ERR] quillex: received protocol error go away"},
                false},
        EndCase{"GoAwayInternalError",
                {F(kMsgGoAway, 0, 0, 2)},
                "",
                false,
                "remote quillex internal error",
                {"[ERR] quillex: received internal error go away"},
                false},
        EndCase{"GoAwayOther",
                {F(kMsgGoAway, 0, 0, 7)},
                "",
                false,
                "unexpected go away received",
                {"[ERR] quillex: received unexpected go away"},
                false},
        // The host closing the connection ends the session quietly.
        EndCase{"PeerClosed", {}, "", true, "EOF", {}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProtocolTest, HostClosingConnectionEndsAcceptWithEndOfStream) {
  StartServer();
  auto stream = AcceptFromPeer(1);
  peer_->CloseBoth();
  auto next = session_->AcceptStream();
  ASSERT_FALSE(next.ok());
  EXPECT_TRUE(IsEndOfStream(next.status()));
  // The open stream ends too: buffered data, then end of stream.
  char buf[4];
  auto n = stream->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_TRUE(Is(stream->Write("x", 1), ErrStreamClosed()));
  EXPECT_TRUE(Is(session_->OpenStream().status(), ErrSessionShutdown()));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// ---- Frames the session survives.

TEST_F(ProtocolTest, FramesForUnknownStreamsAreDroppedAndLogged) {
  StartServer();
  peer_->Send(F(kMsgData, 0, 7, 10, "0123456789"));
  peer_->Send(F(kMsgWindowUpdate, 0, 9, 5));
  peer_->Send(F(kMsgData, 0, 11, 0));
  // The next frame is handled normally.
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  EXPECT_FALSE(session_->IsClosed());
  EXPECT_THAT(log_.Lines(),
              ElementsAre("[WARN] quillex: Discarding data for stream: 7",
                          "[WARN] quillex: frame for missing stream: Vsn:0 Type:1 Flags:0 "
                          "StreamID:9 Length:5",
                          "[WARN] quillex: frame for missing stream: Vsn:0 Type:0 Flags:0 "
                          "StreamID:11 Length:0"));
}

TEST_F(ProtocolTest, PingIsAnsweredWithAckAndSameLength) {
  StartServer();
  peer_->Send(F(kMsgPing, kFlagSyn, 0, 77));
  EXPECT_EQ(peer_->Expect(), F(kMsgPing, kFlagAck, 0, 77));
  // A reply nobody waits for is ignored.
  peer_->Send(F(kMsgPing, kFlagAck, 0, 5));
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(ProtocolTest, FullAcceptBacklogResetsTheNextStreamAndLivesOn) {
  StartServer();  // default backlog: 256
  for (uint32_t i = 0; i < 257; ++i) peer_->Send(F(kMsgWindowUpdate, kFlagSyn, 1 + 2 * i, 0));
  EXPECT_THAT(peer_->Barrier(), ElementsAre(F(kMsgWindowUpdate, kFlagRst, 513, 0)));
  // The rejected SYN then finds no stream, like any frame for a closed one.
  EXPECT_THAT(log_.Lines(),
              ElementsAre("[WARN] quillex: backlog exceeded, forcing connection reset",
                          "[WARN] quillex: frame for missing stream: Vsn:0 Type:1 Flags:1 "
                          "StreamID:513 Length:0"));
  EXPECT_EQ(session_->NumStreams(), 256);
  auto first = session_->AcceptStream();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)->StreamID(), 1u);
  EXPECT_EQ(peer_->Expect(), F(kMsgWindowUpdate, kFlagAck, 1, 0));
  EXPECT_FALSE(session_->IsClosed());
}

TEST_F(ProtocolTest, RemoteGoAwayStopsNewStreamsOnly) {
  StartServer();
  auto stream = AcceptFromPeer(1);
  peer_->Send(F(kMsgGoAway, 0, 0, kGoAwayNormal));
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  auto opened = session_->OpenStream();
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.status().message(), "remote end is not accepting connections");
  // The open stream keeps working both ways.
  ASSERT_TRUE(stream->Write("ok", 2).ok());
  EXPECT_EQ(peer_->Expect(), F(kMsgData, 0, 1, 2, "ok"));
  peer_->Send(F(kMsgData, 0, 1, 3, "yes"));
  char buf[8];
  auto n = stream->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "yes");
  EXPECT_FALSE(session_->IsClosed());
}

TEST_F(ProtocolTest, LocalGoAwayAnswersNewStreamsWithReset) {
  StartServer();
  ASSERT_TRUE(session_->GoAway().ok());
  EXPECT_EQ(peer_->Expect(), F(kMsgGoAway, 0, 0, kGoAwayNormal));
  peer_->Send(F(kMsgWindowUpdate, kFlagSyn, 1, 0));
  EXPECT_THAT(peer_->Barrier(), ElementsAre(F(kMsgWindowUpdate, kFlagRst, 1, 0)));
  EXPECT_EQ(session_->NumStreams(), 0);
  EXPECT_THAT(log_.Lines(), ElementsAre("[WARN] quillex: frame for missing stream: Vsn:0 Type:1 "
                                        "Flags:1 StreamID:1 Length:0"));
}

// ---- Stream life.

TEST_F(ProtocolTest, AfterFinReadReturnsBufferedDataThenEndWhileWriteWorks) {
  StartServer();
  // A data frame may open the stream itself.
  peer_->Send(F(kMsgData, kFlagSyn, 1, 5, "hello"));
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  auto s = session_->AcceptStream();
  ASSERT_TRUE(s.ok());
  // The acknowledgement also gives back the window the early data used.
  EXPECT_EQ(peer_->Expect(), F(kMsgWindowUpdate, kFlagAck, 1, 5));
  peer_->Send(F(kMsgData, 0, 1, 6, " world"));
  peer_->Send(F(kMsgWindowUpdate, kFlagFin, 1, 0));
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  std::string got;
  char buf[4];
  for (;;) {
    auto n = (*s)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got, "hello world");
  ASSERT_TRUE((*s)->Write("back", 4).ok());
  EXPECT_EQ(peer_->Expect(), F(kMsgData, 0, 1, 4, "back"));
  // Closing now completes the close: FIN goes out and the stream is gone.
  ASSERT_TRUE((*s)->Close().ok());
  EXPECT_EQ(peer_->Expect(), F(kMsgWindowUpdate, kFlagFin, 1, 0));
  EXPECT_EQ(session_->NumStreams(), 0);
}

// A FIN may travel on the data frame that carries the last bytes: a reader
// already waiting must get those bytes before the end of the stream, however
// the receive thread and the reader interleave (hence the repeats, with a
// payload large enough to take a while to arrive).
TEST_F(ProtocolTest, FinOnTheLastDataFrameEndsTheStreamAfterItsBytes) {
  StartServer();
  const std::string payload(60000, 'x');
  for (uint32_t id = 1; id < 2 * 40; id += 2) {
    peer_->Send(F(kMsgWindowUpdate, kFlagSyn, id, 0));
    auto s = session_->AcceptStream();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(peer_->Expect(), F(kMsgWindowUpdate, kFlagAck, id, 0));
    std::string got;
    std::thread reader([&] {
      std::vector<char> buf(100000);
      for (;;) {
        auto n = (*s)->Read(buf.data(), buf.size());
        if (!n.ok() || *n == 0) break;
        got.append(buf.data(), *n);
      }
    });
    peer_->Send(F(kMsgData, kFlagFin, id, static_cast<uint32_t>(payload.size()), payload));
    reader.join();
    EXPECT_EQ(got.size(), payload.size()) << "stream " << id;
    ASSERT_TRUE((*s)->Close().ok());
    EXPECT_EQ(peer_->Expect(), F(kMsgWindowUpdate, kFlagFin, id, 0));
  }
}

TEST_F(ProtocolTest, WriteAfterLocalCloseFailsAndSecondCloseSendsNothing) {
  StartServer();
  auto s = AcceptFromPeer(1);
  ASSERT_TRUE(s->Close().ok());
  EXPECT_EQ(peer_->Expect(), F(kMsgWindowUpdate, kFlagFin, 1, 0));
  base::Status st = s->Write("x", 1);
  EXPECT_EQ(st.message(), "stream closed");
  EXPECT_TRUE(Is(st, ErrStreamClosed()));
  ASSERT_TRUE(s->Close().ok());
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  // Data that arrives after the local close is still handed out; with
  // nothing buffered a read ends at once.
  peer_->Send(F(kMsgData, 0, 1, 2, "hi"));
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  char buf[4];
  auto n = s->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "hi");
  n = s->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0u);
  EXPECT_EQ(session_->NumStreams(), 1);
  peer_->Send(F(kMsgWindowUpdate, kFlagFin, 1, 0));
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  EXPECT_EQ(session_->NumStreams(), 0);
}

TEST_F(ProtocolTest, ResetFailsBlockedAndLaterReadsAndWrites) {
  StartServer();
  auto s = AcceptFromPeer(1);
  auto blocked = std::async(std::launch::async, [&] {
    char buf[4];
    return s->Read(buf, sizeof buf).status();
  });
  peer_->Send(F(kMsgWindowUpdate, kFlagRst, 1, 0));
  EXPECT_EQ(blocked.get().message(), "connection reset");
  char buf[4];
  EXPECT_TRUE(Is(s->Read(buf, sizeof buf).status(), ErrConnectionReset()));
  EXPECT_TRUE(Is(s->Write("x", 1), ErrConnectionReset()));
  EXPECT_EQ(session_->NumStreams(), 0);
  // Close of a reset stream sends nothing.
  ASSERT_TRUE(s->Close().ok());
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
}

// A reset of our own: one RST frame, the local waiters end, the stream leaves the session, and
// what the peer still sends for it is discarded while the session lives on.
TEST_F(ProtocolTest, LocalResetTellsThePeerAndEndsLocalWaits) {
  StartServer();
  auto s = AcceptFromPeer(1);
  UseUpSendWindow(*s);
  auto writer = std::async(std::launch::async, [&] { return s->Write("abc", 3); });
  auto reader = std::async(std::launch::async, [&] {
    char buf[4];
    return s->Read(buf, sizeof buf).status();
  });
  WaitLending(*s);
  ASSERT_TRUE(s->Reset().ok());
  EXPECT_EQ(peer_->Expect(), F(kMsgWindowUpdate, kFlagRst, 1, 0));
  EXPECT_TRUE(Is(writer.get(), ErrConnectionReset()));
  EXPECT_TRUE(Is(reader.get(), ErrConnectionReset()));
  EXPECT_EQ(session_->NumStreams(), 0);
  ASSERT_TRUE(s->Reset().ok());  // nothing more is sent
  ASSERT_TRUE(s->Close().ok());
  peer_->Send(F(kMsgData, 0, 1, 2, "hi"));
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  EXPECT_FALSE(session_->IsClosed());
  EXPECT_THAT(log_.Lines(), ElementsAre("[WARN] quillex: Discarding data for stream: 1"));

  // A stream the peer reset already is not reset again.
  peer_->Send(F(kMsgWindowUpdate, kFlagSyn, 3, 0));
  auto other = session_->AcceptStream();
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(peer_->Expect(), F(kMsgWindowUpdate, kFlagAck, 3, 0));
  peer_->Send(F(kMsgWindowUpdate, kFlagRst, 3, 0));
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  ASSERT_TRUE((*other)->Reset().ok());
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
}

TEST_F(ProtocolTest, ZeroSendWindowBlocksUntilWindowUpdate) {
  StartServer();
  auto s = AcceptFromPeer(1);
  UseUpSendWindow(*s);

  std::atomic<bool> returned{false};
  auto writer = std::async(std::launch::async, [&] {
    base::Status st = s->Write("abc", 3);
    returned = true;
    return st;
  });
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  EXPECT_FALSE(returned.load());
  peer_->Send(F(kMsgWindowUpdate, 0, 1, 3));
  EXPECT_EQ(peer_->Expect(), F(kMsgData, 0, 1, 3, "abc"));
  EXPECT_TRUE(writer.get().ok());

  // Window 0 again; a deadline already past fails at once.
  ASSERT_TRUE(s->SetWriteDeadline(std::chrono::steady_clock::now() - std::chrono::seconds(1)).ok());
  base::Status st = s->Write("d", 1);
  EXPECT_EQ(st.message(), "i/o deadline reached");
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
}

TEST_F(ProtocolTest, ReadDeadlinePastOrSetWhileWaitingFails) {
  StartServer();
  auto s = AcceptFromPeer(1);
  char buf[4];
  auto waiting = std::async(std::launch::async, [&] { return s->Read(buf, sizeof buf).status(); });
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  ASSERT_TRUE(s->SetReadDeadline(std::chrono::steady_clock::now()).ok());
  EXPECT_TRUE(Is(waiting.get(), ErrTimeout()));
  // Buffered data is still returned with a past deadline; then the wait fails.
  peer_->Send(F(kMsgData, 0, 1, 1, "z"));
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  auto n = s->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(Is(s->Read(buf, sizeof buf).status(), ErrTimeout()));
  // A zero deadline removes it again.
  ASSERT_TRUE(s->SetDeadline(Deadline{}).ok());
  peer_->Send(F(kMsgData, 0, 1, 1, "y"));
  n = s->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "y");
}

TEST_F(ProtocolTest, WindowUpdateFollowsReadOnceHalfAWindowArrived) {
  StartServer();
  auto s = AcceptFromPeer(1);
  char one;
  peer_->Send(F(kMsgData, 0, 1, 131071, std::string(131071, 'a')));
  ASSERT_TRUE(s->Read(&one, 1).ok());
  EXPECT_THAT(peer_->Barrier(), IsEmpty());  // 131071 arrived: no update

  peer_->Send(F(kMsgData, 0, 1, 1, "b"));
  EXPECT_THAT(peer_->Barrier(), IsEmpty());  // arrival alone sends nothing
  ASSERT_TRUE(s->Read(&one, 1).ok());
  EXPECT_EQ(peer_->Expect(), F(kMsgWindowUpdate, 0, 1, 131072));

  // Reading the rest sends nothing more: nothing arrived since the update.
  std::vector<char> rest(131070);
  size_t got = 0;
  while (got < rest.size()) {
    auto n = s->Read(rest.data() + got, rest.size() - got);
    ASSERT_TRUE(n.ok());
    got += *n;
  }
  EXPECT_THAT(peer_->Barrier(), IsEmpty());

  // A full window may be sent again after the update.
  peer_->Send(F(kMsgData, 0, 1, 262144, std::string(262144, 'c')));
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  EXPECT_FALSE(session_->IsClosed());
}

// A peer that sends whole windows at once (as the host may) only continues
// once the reader's update arrives: every window the reader empties must be
// given back, or the stream stalls.
TEST_F(ProtocolTest, EveryEmptiedWindowIsGivenBack) {
  StartServer();
  auto s = AcceptFromPeer(1);
  constexpr int kRounds = 200;
  auto reader = std::async(std::launch::async, [&] {
    std::vector<char> buf(100000);
    size_t total = 0;
    while (total < size_t{kRounds} * kInitialStreamWindow) {
      auto n = s->Read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      total += *n;
    }
    return total;
  });
  const std::string window(kInitialStreamWindow, 'w');
  for (int i = 0; i < kRounds; ++i) {
    peer_->Send(F(kMsgData, 0, 1, kInitialStreamWindow, window));
    ASSERT_EQ(peer_->Expect(), F(kMsgWindowUpdate, 0, 1, kInitialStreamWindow)) << "round " << i;
  }
  EXPECT_EQ(reader.get(), size_t{kRounds} * kInitialStreamWindow);
}

// ---- Opening streams.

TEST_F(ProtocolTest, ServerOpensEvenIdentifiersWithSynFirst) {
  StartServer();
  for (uint32_t want : {2u, 4u}) {
    auto s = session_->OpenStream();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->StreamID(), want);
    EXPECT_EQ(peer_->Expect(), F(kMsgWindowUpdate, kFlagSyn, want, 0));
  }
  EXPECT_EQ(session_->NumStreams(), 2);
}

TEST_F(ProtocolTest, ClientOpensOddIdentifiers) {
  Start(true, TestConfig());
  for (uint32_t want : {1u, 3u, 5u}) {
    auto s = session_->OpenStream();
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->StreamID(), want);
    EXPECT_EQ(peer_->Expect(), F(kMsgWindowUpdate, kFlagSyn, want, 0));
    peer_->Send(F(kMsgWindowUpdate, kFlagAck, want, 0));
  }
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(ProtocolTest, IdentifiersRunOutAt4294967294) {
  StartServer();
  SessionTestPeer::SetNextStreamID(*session_, 4294967292u);
  auto last = session_->OpenStream();
  ASSERT_TRUE(last.ok());
  EXPECT_EQ((*last)->StreamID(), 4294967292u);
  auto none = session_->OpenStream();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.status().message(), "streams exhausted");
}

TEST_F(ProtocolTest, OpenWaitsForAckWhenBacklogOfUnacknowledgedOpensIsFull) {
  Config c = TestConfig();
  c.accept_backlog = 1;
  Start(false, c);
  auto first = session_->OpenStream();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(peer_->Expect(), F(kMsgWindowUpdate, kFlagSyn, 2, 0));
  auto second = std::async(std::launch::async, [&] { return session_->OpenStream(); });
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  peer_->Send(F(kMsgWindowUpdate, kFlagAck, 2, 0));
  auto s2 = second.get();
  ASSERT_TRUE(s2.ok());
  EXPECT_EQ(peer_->Expect(), F(kMsgWindowUpdate, kFlagSyn, 4, 0));
  // A reset before the acknowledgement gives the slot back as well.
  peer_->Send(F(kMsgWindowUpdate, kFlagRst, 4, 0));
  auto third = session_->OpenStream();
  ASSERT_TRUE(third.ok());
  EXPECT_EQ((*third)->StreamID(), 6u);
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

TEST_F(ProtocolTest, AckWithoutOpenIsLoggedOnly) {
  StartServer();
  auto s = AcceptFromPeer(1);
  peer_->Send(F(kMsgWindowUpdate, kFlagAck, 1, 0));
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  EXPECT_THAT(
      log_.Lines(),
      ElementsAre(
          "[ERR] quillex: established stream without inflight SYN (no tracking entry)",
          "[ERR] quillex: established stream without inflight SYN (didn't have semaphore)"));
  EXPECT_FALSE(session_->IsClosed());
}

// ---- Ping and keep-alive.

TEST_F(ProtocolTest, PingMeasuresReplyAndTimesOutWithoutOne) {
  Config c = TestConfig();
  c.connection_write_timeout = std::chrono::milliseconds(200);
  Start(false, c);
  auto answered = std::async(std::launch::async, [&] { return session_->Ping(); });
  Frame ping = peer_->Expect();
  EXPECT_EQ(ping, F(kMsgPing, kFlagSyn, 0, 0));
  peer_->Send(F(kMsgPing, kFlagAck, 0, ping.length));
  auto rtt = answered.get();
  ASSERT_TRUE(rtt.ok());
  EXPECT_GE(rtt->count(), 0);

  auto unanswered = session_->Ping();
  EXPECT_EQ(peer_->Expect(), F(kMsgPing, kFlagSyn, 0, 1));
  ASSERT_FALSE(unanswered.ok());
  EXPECT_EQ(unanswered.status().message(), "i/o deadline reached");
  EXPECT_FALSE(session_->IsClosed());
}

TEST_F(ProtocolTest, UnansweredKeepAliveEndsSession) {
  Config c = TestConfig();
  c.enable_keep_alive = true;
  c.keep_alive_interval = std::chrono::milliseconds(10);
  c.connection_write_timeout = std::chrono::milliseconds(100);
  Start(false, c);
  EXPECT_EQ(peer_->Expect(), F(kMsgPing, kFlagSyn, 0, 0));
  auto ended = session_->AcceptStream();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.status().message(), "keepalive timeout");
  EXPECT_THAT(log_.Lines(), ElementsAre("[ERR] quillex: keepalive failed: i/o deadline reached"));
}

// ---- Shutdown and the write timeout.

TEST_F(ProtocolTest, CloseWakesEveryWaiterAndLaterCallsFail) {
  Config c = TestConfig();
  c.accept_backlog = 1;
  Start(false, c);
  auto reader = AcceptFromPeer(1);
  auto writer = AcceptFromPeer(3);
  UseUpSendWindow(*writer);
  ASSERT_TRUE(session_->OpenStream().ok());  // holds the only SYN slot
  EXPECT_EQ(peer_->Expect(), F(kMsgWindowUpdate, kFlagSyn, 2, 0));

  auto accept = std::async(std::launch::async, [&] { return session_->AcceptStream().status(); });
  auto read = std::async(std::launch::async, [&] {
    char b[4];
    return reader->Read(b, sizeof b);
  });
  auto write = std::async(std::launch::async, [&] { return writer->Write("y", 1); });
  auto open = std::async(std::launch::async, [&] { return session_->OpenStream().status(); });
  EXPECT_THAT(peer_->Barrier(), IsEmpty());

  ASSERT_TRUE(session_->Close().ok());
  EXPECT_TRUE(session_->IsClosed());
  EXPECT_EQ(accept.get().message(), "session shutdown");
  auto r = read.get();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 0u);
  base::Status w = write.get();
  EXPECT_TRUE(Is(w, ErrStreamClosed()) || Is(w, ErrSessionShutdown())) << w.message();
  EXPECT_EQ(open.get().message(), "session shutdown");
  EXPECT_TRUE(Is(session_->OpenStream().status(), ErrSessionShutdown()));
  EXPECT_TRUE(Is(session_->Ping().status(), ErrSessionShutdown()));
  EXPECT_TRUE(Is(session_->GoAway(), ErrSessionShutdown()));
  EXPECT_TRUE(Is(reader->Write("z", 1), ErrStreamClosed()));
  ASSERT_TRUE(session_->Close().ok());  // a second Close is harmless
}

// A data frame still queued when its writer gave up must be written from the
// multiplexer's own copy: the caller's buffer is overwritten and freed right
// after Write returns, and the peer must still see the original bytes.
TEST_F(ProtocolTest, TimedOutWriteNeverReadsCallerBufferAgain) {
  Config c = TestConfig();
  c.connection_write_timeout = std::chrono::milliseconds(200);
  int small = 4096;
  Start(false, c);
  ::setsockopt(peer_->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto s = AcceptFromPeer(1);
  peer_->Send(F(kMsgWindowUpdate, 0, 1, 64u << 20));  // room for much more than the socket holds
  EXPECT_THAT(peer_->Barrier(), IsEmpty());

  const size_t size = 32u << 20;
  auto* buf = new char[size];
  for (size_t i = 0; i < size; ++i) buf[i] = static_cast<char>('A' + i % 23);
  size_t written = 0;
  base::Status st = s->Write(buf, size, &written);  // the peer reads nothing meanwhile
  ASSERT_TRUE(Is(st, ErrConnectionWriteTimeout())) << st.message();
  std::memset(buf, '!', size);
  delete[] buf;

  auto closer = std::async(std::launch::async, [&] { return s->Close(); });
  std::string data;
  for (;;) {
    Frame f = peer_->Expect();
    if (f.type == kMsgData) {
      data += f.payload;
      continue;
    }
    EXPECT_EQ(f, F(kMsgWindowUpdate, kFlagFin, 1, 0));
    break;
  }
  EXPECT_TRUE(closer.get().ok());
  EXPECT_GE(data.size(), written);
  EXPECT_LT(data.size(), size);
  for (size_t i = 0; i < data.size(); ++i) {
    if (data[i] != static_cast<char>('A' + i % 23)) {
      ADD_FAILURE() << "byte " << i << " is " << data[i];
      break;
    }
  }
}

TEST_F(ProtocolTest, FailedConnectionWriteEndsSessionWithItsError) {
  StartServer();
  auto s = AcceptFromPeer(1);
  ::shutdown(peer_->fd(), SHUT_RD);  // writes to the peer now fail
  base::Status st = s->Write("lost", 4);
  EXPECT_EQ(st.message(), "write: broken pipe");
  auto ended = session_->AcceptStream();
  ASSERT_FALSE(ended.ok());
  EXPECT_EQ(ended.status().message(), "write: broken pipe");
  EXPECT_THAT(log_.Lines(),
              ElementsAre("[ERR] quillex: Failed to write header: write: broken pipe"));
}

TEST_F(ProtocolTest, AddressesOfASocketPairAreQuillexOwn) {
  StartServer();
  EXPECT_EQ(session_->LocalAddr(), NetAddr("quillex", "quillex:local"));
  EXPECT_EQ(session_->RemoteAddr(), NetAddr("quillex", "quillex:remote"));
  EXPECT_EQ(session_->Addr(), session_->LocalAddr());
  auto s = AcceptFromPeer(1);
  EXPECT_EQ(s->RemoteAddr().String(), "quillex:remote");
  EXPECT_EQ(s->Session(), session_);
}

}  // namespace
}  // namespace mux
