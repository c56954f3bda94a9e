// Two sessions over loopback TCP under load: 64 streams at a time opened
// from both sides, each carrying bytes in both directions in random-sized
// writes and reads, opened and closed at random moments, plus a burst of
// streams reset by the acceptor's full backlog. Every byte is checked
// against the sender's generator, so a lost, duplicated or reordered byte
// fails the test. Built under ThreadSanitizer and AddressSanitizer as well.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mux/loopback_testing.h"
#include "mux/session.h"
#include "mux/stream.h"

namespace mux {
namespace {

uint64_t Mix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// The bytes one direction of one stream carries: a length and a byte
// sequence, both derived from the stream identifier and the direction.
class Pattern {
 public:
  Pattern(uint32_t id, bool from_opener) : seed_(Mix(id * 2 + (from_opener ? 1 : 0))) {}
  // Up to ~400 KiB; some directions carry nothing at all.
  size_t Total() const {
    const uint64_t r = Mix(seed_ ^ 0xABCD);
    return r % 8 == 0 ? 0 : r % (400 * 1024);
  }
  char At(uint64_t i) const { return static_cast<char>(Mix(seed_ + (i >> 3)) >> (8 * (i & 7))); }

 private:
  const uint64_t seed_;
};

class Stress {
 public:
  Stress() {
    Config config;
    config.keep_alive_interval = std::chrono::milliseconds(5);
    // Pings fly all the time; under a sanitizer on a busy machine a reply
    // may lag far behind the data, which must not end the session here.
    config.connection_write_timeout = std::chrono::seconds(60);
    config.log_output = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      line.remove_prefix(20);  // the time stamp
      if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
      logs_.emplace_back(line);
    };
    // The client may have more unacknowledged opens than the server's
    // backlog holds, so a burst of opens overflows it.
    Config client_config = config;
    client_config.accept_backlog = 2 * kBacklog;
    auto [c, s] = LoopbackPair();
    auto client = Client(c, &client_config);
    auto server = Server(s, &config);
    EXPECT_TRUE(client.ok() && server.ok());
    client_ = *client;
    server_ = *server;
  }

  static constexpr int kBacklog = 256;  // the default

  // Writes this end's direction in random-sized pieces.
  static void Send(Stream& s, const Pattern& p, uint64_t rnd) {
    const size_t total = p.Total();
    std::mt19937_64 gen(rnd);
    std::vector<char> buf;
    size_t off = 0;
    while (off < total) {
      const size_t n = std::min<size_t>(total - off, 1 + gen() % (gen() % 4 == 0 ? 200000 : 3000));
      buf.resize(n);
      for (size_t i = 0; i < n; ++i) buf[i] = p.At(off + i);
      base::Status st = s.Write(buf.data(), n);
      ASSERT_TRUE(st.ok()) << "stream " << s.StreamID() << ": " << st.message();
      off += n;
    }
  }

  // Reads the peer's direction in random-sized pieces and checks every byte.
  static void Receive(Stream& s, const Pattern& p, uint64_t rnd) {
    std::mt19937_64 gen(rnd);
    std::vector<char> buf(256 * 1024);
    const size_t total = p.Total();
    size_t off = 0;
    while (off < total) {
      const size_t want = 1 + gen() % (gen() % 3 == 0 ? buf.size() : 5000);
      auto n = s.Read(buf.data(), want);
      ASSERT_TRUE(n.ok()) << "stream " << s.StreamID() << ": " << n.status().message();
      ASSERT_GT(*n, 0u) << "stream " << s.StreamID() << " ended at " << off << " of " << total;
      for (size_t i = 0; i < *n; ++i) {
        if (buf[i] != p.At(off + i)) {
          FAIL() << "stream " << s.StreamID() << " byte " << off + i << " differs";
        }
      }
      off += *n;
      if (gen() % 16 == 0) s.Shrink();
    }
  }

  // Some openers close as soon as they have written, leaving the peer's
  // data unread (only when it fits the window, so the peer's writes end).
  static bool ClosesEarly(uint32_t id, bool opener) {
    return opener && Pattern(id, false).Total() <= 200 * 1024 && Mix(id) % 4 == 0;
  }

  // Both directions of one stream end, concurrently; the end closes once
  // it has written its part and read the peer's.
  static void Serve(std::shared_ptr<Stream> s, bool opener, uint64_t rnd) {
    const uint32_t id = s->StreamID();
    const bool early = ClosesEarly(id, opener);
    std::thread reader;
    if (!early) reader = std::thread([=] { Receive(*s, Pattern(id, !opener), rnd * 3 + 1); });
    Send(*s, Pattern(id, opener), rnd * 3 + 2);
    if (!early) reader.join();
    ASSERT_TRUE(s->Close().ok());
    if (!early) {
      char c;
      auto n = s->Read(&c, 1);  // nothing beyond the pattern is buffered
      ASSERT_TRUE(n.ok());
      EXPECT_EQ(*n, 0u) << "stream " << id;
    }
  }

  std::mutex mu_;
  std::vector<std::string> logs_;
  std::shared_ptr<Session> client_;
  std::shared_ptr<Session> server_;
};

TEST(StressTest, ManyStreamsBothWaysKeepEveryByteInOrder) {
  Stress t;

  // A burst of opens while nobody accepts: the backlog takes kBacklog, the
  // rest are reset. A ping round trip afterwards means the client has read
  // every reset.
  constexpr int kBurst = Stress::kBacklog + 44;
  std::vector<std::shared_ptr<Stream>> burst;
  for (int i = 0; i < kBurst; ++i) {
    auto s = t.client_->OpenStream();
    ASSERT_TRUE(s.ok());
    burst.push_back(*s);
  }
  ASSERT_TRUE(t.client_->Ping().ok());
  // A read with a deadline already past tells a reset stream (reset error)
  // from a queued one (timeout) without sending anything.
  std::vector<std::shared_ptr<Stream>> survivors;
  int reset = 0;
  for (auto& s : burst) {
    ASSERT_TRUE(s->SetReadDeadline(std::chrono::steady_clock::now()).ok());
    char c;
    base::Status st = s->Read(&c, 1).status();
    ASSERT_TRUE(s->SetReadDeadline(Deadline{}).ok());
    if (Is(st, ErrConnectionReset())) {
      ++reset;
      EXPECT_TRUE(Is(s->Write("x", 1), ErrConnectionReset()));
    } else {
      EXPECT_TRUE(Is(st, ErrTimeout())) << st.message();
      survivors.push_back(s);
    }
  }
  burst.clear();
  EXPECT_EQ(reset, kBurst - Stress::kBacklog);
  // The queued ones are closed unused; the acceptor sees them end at once.
  for (auto& s : survivors) ASSERT_TRUE(s->Close().ok());
  for (size_t i = 0; i < survivors.size(); ++i) {
    auto s = t.server_->AcceptStream();
    ASSERT_TRUE(s.ok());
    char c;
    auto r = (*s)->Read(&c, 1);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, 0u);
    ASSERT_TRUE((*s)->Close().ok());
  }
  survivors.clear();

  // Then 32 streams opened by each side at a time, with acceptors on both
  // sides.
  constexpr int kPerSide = 32;
  constexpr int kRounds = 2;
  std::mutex workers_mu;
  std::vector<std::thread> workers;  // guarded by workers_mu
  auto acceptor = [&](Session& session, int count, uint64_t seed) {
    for (int i = 0; i < count; ++i) {
      auto s = session.AcceptStream();
      ASSERT_TRUE(s.ok()) << s.status().message();
      std::lock_guard<std::mutex> lock(workers_mu);
      workers.emplace_back(Stress::Serve, *s, false, seed + i);
    }
  };
  std::thread server_acceptor(acceptor, std::ref(*t.server_), kPerSide * kRounds, 1000);
  std::thread client_acceptor(acceptor, std::ref(*t.client_), kPerSide * kRounds, 5000);
  std::vector<std::thread> openers;
  for (int side = 0; side < 2; ++side) {
    for (int i = 0; i < kPerSide; ++i) {
      Session* session = side == 0 ? t.client_.get() : t.server_.get();
      openers.emplace_back([session, side, i] {
        // Each slot opens its streams one after another, so streams open
        // and close at different moments throughout the run.
        for (int round = 0; round < kRounds; ++round) {
          auto s = session->OpenStream();
          ASSERT_TRUE(s.ok()) << s.status().message();
          Stress::Serve(*s, true, (side * 100 + i) * 10 + round);
        }
      });
    }
  }
  for (auto& th : openers) th.join();
  server_acceptor.join();
  client_acceptor.join();
  for (auto& th : workers) th.join();

  // Every stream was closed from both ends, so none is left once each side
  // has read the other's last frames (a ping round trip each way).
  EXPECT_TRUE(t.client_->Ping().ok());
  EXPECT_TRUE(t.server_->Ping().ok());
  EXPECT_EQ(t.client_->NumStreams(), 0);
  EXPECT_EQ(t.server_->NumStreams(), 0);
  EXPECT_FALSE(t.client_->IsClosed());
  EXPECT_FALSE(t.server_->IsClosed());
  {
    std::lock_guard<std::mutex> lock(t.mu_);
    int backlog_lines = 0;
    for (const std::string& line : t.logs_) {
      if (line == "[WARN] quillex: backlog exceeded, forcing connection reset") {
        ++backlog_lines;
        continue;
      }
      // A window update may cross the peer's final FIN and find the stream
      // already gone.
      EXPECT_THAT(line, ::testing::StartsWith("[WARN] quillex: frame for missing stream: "));
    }
    EXPECT_EQ(backlog_lines, kBurst - Stress::kBacklog);
  }
  ASSERT_TRUE(t.client_->Close().ok());
  ASSERT_TRUE(t.server_->Close().ok());
}

}  // namespace
}  // namespace mux
