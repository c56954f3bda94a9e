// The paths where the multiplexer uses a caller's thread or buffer directly:
// a frame written by its sender, a reader's buffer lent to the receive
// thread, a writer's bytes lent while it waits for window. Each must keep
// frames whole and in order and never touch a buffer after its call returned.
#include <sys/socket.h>

#include <algorithm>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "mux/scripted_peer_testing.h"

namespace mux {
namespace {

class DirectPathTest : public ProtocolTest {};

// ---- A writer's bytes lent while it waits for window.

// A writer out of window keeps going as updates trickle in, however small:
// its bytes go out in order, in frames no larger than each update allows.
TEST_F(DirectPathTest, WriterOutOfWindowContinuesWithEachUpdate) {
  StartServer();
  auto s = AcceptFromPeer(1);
  UseUpSendWindow(*s);
  std::string big(1u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('A' + i % 31);
  auto writer = std::async(std::launch::async, [&] { return s->Write(big.data(), big.size()); });
  std::string got;
  for (uint32_t step = 1; got.size() < big.size(); step = step * 5 % 300007 + 1) {
    const uint32_t grant = std::min<size_t>(step, big.size() - got.size());
    peer_->Send(F(kMsgWindowUpdate, 0, 1, grant));
    for (size_t before = got.size(); got.size() < before + grant;) {
      Frame f = peer_->Expect();
      ASSERT_EQ(f.type, kMsgData);
      ASSERT_LE(f.length, before + grant - got.size());
      got += f.payload;
    }
  }
  EXPECT_TRUE(writer.get().ok());
  EXPECT_TRUE(got == big);
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
}

// A writer whose deadline passes while it waits for window gets its bytes
// back: a window update arriving later sends nothing from the old buffer,
// and the next Write goes out first.
TEST_F(DirectPathTest, TimedOutWriterBytesAreNeverSentLater) {
  StartServer();
  auto s = AcceptFromPeer(1);
  UseUpSendWindow(*s);
  std::string old(1000, 'o');
  ASSERT_TRUE(
      s->SetWriteDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)).ok());
  size_t written = 0;
  EXPECT_TRUE(Is(s->Write(old.data(), old.size(), &written), ErrTimeout()));
  EXPECT_EQ(written, 0u);
  old.assign(old.size(), '!');
  ASSERT_TRUE(s->SetWriteDeadline(Deadline{}).ok());
  peer_->Send(F(kMsgWindowUpdate, 0, 1, 10));
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  ASSERT_TRUE(s->Write("new", 3).ok());
  EXPECT_EQ(peer_->Expect(), F(kMsgData, 0, 1, 3, "new"));
}

// ---- A reader's buffer lent to the receive thread.

// A reader already waiting when data arrives gets it in its own buffer, in
// order with whatever had to be buffered, and the update for it is sent
// once, whichever thread sends it.
TEST_F(DirectPathTest, WaitingReaderGetsDataInOrderAndOneUpdate) {
  StartServer();
  auto s = AcceptFromPeer(1);
  std::string sent;
  for (size_t i = 0; i < 150000; ++i) sent += static_cast<char>('a' + i % 19);
  auto reader = std::async(std::launch::async, [&] {
    std::string got;
    std::vector<char> buf(200000);
    while (got.size() < sent.size()) {
      auto n = s->Read(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      got.append(buf.data(), *n);
    }
    return got;
  });
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  peer_->Send(F(kMsgData, 0, 1, 100000, sent.substr(0, 100000)));
  peer_->Send(F(kMsgData, 0, 1, 50000, sent.substr(100000)));
  EXPECT_EQ(reader.get(), sent);
  EXPECT_EQ(peer_->Expect(), F(kMsgWindowUpdate, 0, 1, 150000));
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
}

// Plain data frames of the stream that are already there when a waiting
// reader's buffer is filled go into it too, one Read for all of them; a
// frame of another stream or one with flags ends the run, and what follows
// comes in order.
TEST_F(DirectPathTest, WaitingReaderTakesFramesAlreadyThereInOneRead) {
  StartServer();
  auto s = AcceptFromPeer(1);
  auto other = AcceptFromPeer(3);
  std::vector<char> buf(8192);
  auto read = [&] {
    auto n = s->Read(buf.data(), buf.size());
    return n.ok() ? std::string(buf.data(), *n) : "error: " + n.status().message();
  };
  auto first = std::async(std::launch::async, read);
  WaitLending(*s);
  peer_->SendBytes(Bytes(F(kMsgData, 0, 1, 3, "abc")) + Bytes(F(kMsgData, 0, 1, 3, "def")) +
                   Bytes(F(kMsgData, 0, 3, 3, "xyz")) + Bytes(F(kMsgData, 0, 1, 3, "ghi")));
  EXPECT_EQ(first.get(), "abcdef");
  EXPECT_EQ(read(), "ghi");
  char b[8];
  auto n = other->Read(b, sizeof b);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(b, *n), "xyz");

  auto second = std::async(std::launch::async, read);
  WaitLending(*s);
  peer_->SendBytes(Bytes(F(kMsgData, 0, 1, 3, "jkl")) + Bytes(F(kMsgData, kFlagFin, 1, 3, "mno")));
  EXPECT_EQ(second.get(), "jkl");
  EXPECT_EQ(read(), "mno");
  EXPECT_EQ(read(), "");  // end of stream after the FIN's payload
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// A frame whose payload arrives in parts reaches a waiting reader whole, in
// one Read, rather than its first part now and the rest later.
TEST_F(DirectPathTest, WaitingReaderGetsFrameArrivingInPartsWhole) {
  StartServer();
  auto s = AcceptFromPeer(1);
  std::vector<char> buf(100000);
  auto read = std::async(std::launch::async, [&] { return s->Read(buf.data(), buf.size()); });
  WaitLending(*s);
  const std::string payload(60000, 'p');
  const std::string bytes = Bytes(F(kMsgData, 0, 1, 60000, payload));
  peer_->SendBytes(bytes.substr(0, 20000));
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  peer_->SendBytes(bytes.substr(20000));
  auto n = read.get();
  ASSERT_TRUE(n.ok()) << n.status().message();
  EXPECT_EQ(*n, payload.size());
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// A frame stalled halfway holds a waiting reader only until its deadline,
// or until the stream is closed: the reader leaves with what arrived, its
// buffer is never written after that, and the rest of the frame is there for
// the next Read.
TEST_F(DirectPathTest, FrameStalledHalfwayReleasesReaderAtDeadlineOrClose) {
  for (bool by_close : {false, true}) {
    SCOPED_TRACE(by_close ? "ended by Close" : "ended by the deadline");
    StartServer();
    auto s = AcceptFromPeer(1);
    if (!by_close) {
      ASSERT_TRUE(
          s->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(50))
              .ok());
    }
    std::vector<char> buf(1000, '.');
    auto read = std::async(std::launch::async, [&] { return s->Read(buf.data(), buf.size()); });
    WaitLending(*s);
    const std::string bytes = Bytes(F(kMsgData, 0, 1, 600, std::string(600, 'h')));
    peer_->SendBytes(bytes.substr(0, kHeaderSize + 250));
    if (by_close) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ASSERT_TRUE(s->Close().ok());
      EXPECT_EQ(peer_->Expect(), F(kMsgWindowUpdate, kFlagFin, 1, 0));
    }
    auto n = read.get();
    ASSERT_TRUE(n.ok()) << n.status().message();
    EXPECT_EQ(*n, 250u);
    std::fill(buf.begin(), buf.end(), '.');
    ASSERT_TRUE(s->SetReadDeadline(Deadline{}).ok());
    peer_->SendBytes(bytes.substr(kHeaderSize + 250));
    EXPECT_THAT(peer_->Barrier(), IsEmpty());
    char rest[1000];
    auto m = s->Read(rest, sizeof rest);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(std::string(rest, *m), std::string(350, 'h'));
    EXPECT_EQ(std::string(buf.begin(), buf.end()), std::string(1000, '.'));
    EXPECT_THAT(log_.Lines(), IsEmpty());
    (void)session_->Close();
  }
}

// A reader whose deadline passes takes its buffer back: data arriving later
// is buffered for the next read, never written into the old buffer.
TEST_F(DirectPathTest, TimedOutReaderBufferIsNeverWrittenLater) {
  StartServer();
  auto s = AcceptFromPeer(1);
  std::vector<char> old(64, '.');
  ASSERT_TRUE(
      s->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(20)).ok());
  EXPECT_TRUE(Is(s->Read(old.data(), old.size()).status(), ErrTimeout()));
  ASSERT_TRUE(s->SetReadDeadline(Deadline{}).ok());
  peer_->Send(F(kMsgData, 0, 1, 5, "later"));
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  char buf[16];
  auto n = s->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "later");
  EXPECT_EQ(std::string(old.begin(), old.end()), std::string(64, '.'));
}

// ---- Frames written by their sender.

// A writer blocked on a full socket (the peer reads nothing) learns of the
// session's end at once, without waiting out the write timeout, and the end
// of the session is no connection failure worth a log line.
TEST_F(DirectPathTest, CloseEndsWriteBlockedOnFullSocket) {
  Config c = TestConfig();
  c.connection_write_timeout = std::chrono::hours(1);  // only Close can end the write
  Start(false, c);
  int small = 4096;
  ::setsockopt(peer_->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto s = AcceptFromPeer(1);
  peer_->Send(F(kMsgWindowUpdate, 0, 1, 64u << 20));
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  const std::string big(16u << 20, 'f');
  std::promise<void> started;
  auto write = std::async(std::launch::async, [&] {
    started.set_value();
    return s->Write(big.data(), big.size());
  });
  started.get_future().wait();
  EXPECT_EQ(peer_->Expect().type, kMsgData);  // the write is under way
  // A producer queued behind the writer that holds the socket ends as well.
  auto ping = std::async(std::launch::async, [&] { return session_->Ping().status(); });
  ASSERT_TRUE(session_->Close().ok());
  base::Status w = write.get();
  EXPECT_TRUE(Is(w, ErrSessionShutdown()) || Is(w, ErrStreamClosed())) << w.message();
  EXPECT_TRUE(Is(ping.get(), ErrSessionShutdown()));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// Writers on many streams at once, with control frames among them, share the
// socket: every frame arrives whole and each stream's bytes in order, whether
// a frame was written by its own writer or queued behind another.
TEST_F(DirectPathTest, ConcurrentWritersKeepFramesWholeAndStreamsInOrder) {
  StartServer();
  constexpr int kStreams = 8;
  constexpr size_t kBytes = 3u << 20;
  std::vector<std::shared_ptr<Stream>> streams;
  for (int i = 0; i < kStreams; ++i) {
    const uint32_t id = 2 * i + 1;
    streams.push_back(AcceptFromPeer(id));
    peer_->Send(F(kMsgWindowUpdate, 0, id, 64u << 20));  // no flow control in the way
  }
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  auto pattern = [](int stream, size_t i) {
    return static_cast<char>('a' + (i * 7 + stream) % 26);
  };
  std::vector<std::thread> writers;
  for (int i = 0; i < kStreams; ++i) {
    writers.emplace_back([&, i] {
      std::vector<char> buf;
      size_t off = 0;
      for (size_t step = 1; off < kBytes; step = step * 3 % 200003) {
        const size_t n = std::min(kBytes - off, step);
        buf.resize(n);
        for (size_t k = 0; k < n; ++k) buf[k] = pattern(i, off + k);
        ASSERT_TRUE(streams[i]->Write(buf.data(), n).ok());
        std::fill(buf.begin(), buf.end(), '!');  // the caller's buffer is its own again
        off += n;
      }
      ASSERT_TRUE(streams[i]->Close().ok());
    });
  }
  std::vector<size_t> got(kStreams, 0);
  int fins = 0;
  while (fins < kStreams) {
    Frame f = peer_->Expect();
    if (f.type == kMsgWindowUpdate && f.flags == kFlagFin) {
      ++fins;
      continue;
    }
    ASSERT_EQ(f.type, kMsgData) << "unexpected frame";
    ASSERT_EQ(f.id % 2, 1u);
    const int i = static_cast<int>(f.id / 2);
    for (size_t k = 0; k < f.payload.size(); ++k) {
      ASSERT_EQ(f.payload[k], pattern(i, got[i] + k))
          << "stream " << f.id << " byte " << got[i] + k;
    }
    got[i] += f.payload.size();
  }
  for (auto& t : writers) t.join();
  EXPECT_THAT(got, ::testing::Each(kBytes));
  EXPECT_THAT(log_.Lines(), IsEmpty());
}

// A window update sent while another frame holds the socket is queued and
// still follows the read that earned it.
TEST_F(DirectPathTest, WindowUpdateQueuedBehindBlockedWriterIsSentLater) {
  Config c = TestConfig();
  c.connection_write_timeout = std::chrono::hours(1);
  Start(false, c);
  int small = 4096;
  ::setsockopt(peer_->fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  auto reader = AcceptFromPeer(1);
  auto writer = AcceptFromPeer(3);
  peer_->Send(F(kMsgWindowUpdate, 0, 3, 64u << 20));
  peer_->Send(F(kMsgData, 0, 1, 131072, std::string(131072, 'r')));
  EXPECT_THAT(peer_->Barrier(), IsEmpty());
  const std::string big(4u << 20, 'w');
  auto write =
      std::async(std::launch::async, [&] { return writer->Write(big.data(), big.size()); });
  std::vector<char> buf(131072);
  size_t n = 0;
  while (n < buf.size()) {
    auto r = reader->Read(buf.data() + n, buf.size() - n);
    ASSERT_TRUE(r.ok());
    n += *r;
  }
  size_t data = 0;
  bool update = false;
  while (!update || data < big.size()) {
    Frame f = peer_->Expect();
    if (f.type == kMsgData) {
      ASSERT_EQ(f.id, 3u);
      data += f.length;
    } else {
      ASSERT_EQ(f, F(kMsgWindowUpdate, 0, 1, 131072));
      update = true;
    }
  }
  EXPECT_TRUE(write.get().ok());
  EXPECT_EQ(data, big.size());
}

}  // namespace
}  // namespace mux
