// Throughput and latency of the multiplexer beside the same transfers over
// raw loopback TCP, measured in the same run:
//   OneWay:     1 GiB in one direction over one stream (one TCP connection);
//   OneWayRatio: the same, as the ratio of alternating rounds, beside a
//               model of the flow control alone;
//   Parallel:   1 GiB split over 64 streams at once (64 TCP connections);
//   RoundTrip:  4-byte request, 4-byte reply, one at a time.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "benchmark/benchmark.h"
#include "mux/session.h"
#include "mux/stream.h"

namespace mux {
namespace {

constexpr size_t kGiB = size_t{1} << 30;
constexpr size_t kChunk = 1 << 20;  // one write or read call

std::pair<int, int> TcpPair() {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  const int client = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int server = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  int one = 1;
  ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return {client, server};
}

// The two ends of a transfer, either a raw socket or a stream.
class End {
 public:
  virtual ~End() = default;
  virtual bool Write(const char* p, size_t n) = 0;
  virtual size_t Read(char* p, size_t n) = 0;  // 0 at end or error
};

class SocketEnd : public End {
 public:
  explicit SocketEnd(int fd) : fd_(fd) {}
  ~SocketEnd() override { ::close(fd_); }
  bool Write(const char* p, size_t n) override {
    while (n > 0) {
      const ssize_t w = ::send(fd_, p, n, MSG_NOSIGNAL);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  size_t Read(char* p, size_t n) override {
    const ssize_t r = ::read(fd_, p, n);
    return r > 0 ? static_cast<size_t>(r) : 0;
  }

 private:
  const int fd_;
};

class StreamEnd : public End {
 public:
  explicit StreamEnd(std::shared_ptr<Stream> s) : s_(std::move(s)) {}
  bool Write(const char* p, size_t n) override { return s_->Write(p, n).ok(); }
  size_t Read(char* p, size_t n) override {
    auto r = s_->Read(p, n);
    return r.ok() ? *r : 0;
  }

 private:
  std::shared_ptr<Stream> s_;
};

// `count` connected pairs of ends: raw TCP connections, or streams of one
// session pair over one TCP connection.
struct Pairs {
  std::shared_ptr<Session> client, server;
  std::vector<std::unique_ptr<End>> writers, readers;

  // kind 0: raw TCP; 1: multiplexer with the default configuration;
  // 2: multiplexer whose receivers restore a 16 MiB window, which shows the
  // cost per byte once the 256 KiB window no longer bounds a stream.
  Pairs(int kind, int count) {
    const bool mux = kind != 0;
    if (mux) {
      Config config;
      if (kind == 2) config.max_stream_window_size = 16u << 20;
      auto [c, s] = TcpPair();
      client = *Client(c, &config);
      server = *Server(s, &config);
    }
    for (int i = 0; i < count; ++i) {
      if (mux) {
        writers.push_back(std::make_unique<StreamEnd>(*client->OpenStream()));
        readers.push_back(std::make_unique<StreamEnd>(*server->AcceptStream()));
      } else {
        auto [c, s] = TcpPair();
        writers.push_back(std::make_unique<SocketEnd>(c));
        readers.push_back(std::make_unique<SocketEnd>(s));
      }
    }
  }
};

// Moves `per_pair` bytes over every pair at once, written `write_size`
// bytes a call and read kChunk bytes a call.
void Transfer(Pairs& pairs, size_t per_pair, size_t write_size = kChunk) {
  std::vector<std::thread> threads;
  for (size_t i = 0; i < pairs.writers.size(); ++i) {
    threads.emplace_back([&, i] {
      std::vector<char> buf(kChunk, 'm');
      for (size_t sent = 0; sent < per_pair;) {
        const size_t n = std::min(write_size, per_pair - sent);
        if (!pairs.writers[i]->Write(buf.data(), n)) return;
        sent += n;
      }
    });
    threads.emplace_back([&, i] {
      std::vector<char> buf(kChunk);
      for (size_t got = 0; got < per_pair;) {
        const size_t n = pairs.readers[i]->Read(buf.data(), std::min(kChunk, per_pair - got));
        if (n == 0) return;
        got += n;
      }
    });
  }
  for (auto& t : threads) t.join();
}

const char* Label(int kind, const char* raw, const char* mux) {
  static thread_local std::string text;
  text = kind == 0 ? raw : kind == 1 ? mux : std::string(mux) + ", 16 MiB window";
  return text.c_str();
}

void BM_OneWay(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(0));
  Pairs pairs(kind, 1);
  for (auto _ : state) Transfer(pairs, kGiB);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
  state.SetLabel(Label(kind, "raw TCP, 1 connection", "mux, 1 stream"));
}

// The multiplexer's flow control with nothing else: over one TCP
// connection, one thread per side, each polling its socket without
// sleeping; the sender keeps at most one default window unacknowledged, the
// receiver returns a 12-byte credit for every half window read. What it
// reaches beside raw TCP is a yardstick for what the window and update rule
// allow on the machine at the time.
class CreditModel {
 public:
  CreditModel() {
    auto [c, s] = TcpPair();
    sender_ = c;
    receiver_ = s;
  }
  ~CreditModel() {
    ::close(sender_);
    ::close(receiver_);
  }
  // Moves `total` bytes (a multiple of half the window); every credit is
  // read before it returns, so the next transfer starts with a full window.
  void Transfer(size_t total) {
    constexpr size_t kWindow = kInitialStreamWindow;
    constexpr size_t kCredit = kWindow / 2;
    std::thread send([&] {
      std::vector<char> buf(kChunk, 'm');
      char credits[kHeaderSize * 64];
      size_t sent = 0, window = kWindow, credited = 0, credit_bytes = 0, off = 0;
      while (sent < total || credited < total) {
        const ssize_t r = ::recv(sender_, credits, sizeof credits, MSG_DONTWAIT);
        if (r > 0) {
          credit_bytes += static_cast<size_t>(r);  // a credit may arrive in parts
          const size_t now = credit_bytes / kHeaderSize * kCredit;
          window += now - credited;
          credited = now;
        } else if (r == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
          return;
        }
        if (sent == total || window == 0) continue;
        const size_t k = std::min({window, total - sent, kChunk - off, size_t{256} << 10});
        const ssize_t w = ::send(sender_, buf.data() + off, k, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (w > 0) {
          sent += static_cast<size_t>(w);
          window -= static_cast<size_t>(w);
          off = (off + static_cast<size_t>(w)) % kChunk;
        }
      }
    });
    std::vector<char> buf(kChunk);
    const char credit[kHeaderSize] = {};
    for (size_t got = 0, mark = 0; got < total;) {
      const ssize_t r = ::recv(receiver_, buf.data(), buf.size(), MSG_DONTWAIT);
      if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      if (r < 0) continue;
      got += static_cast<size_t>(r);
      for (; got - mark >= kCredit; mark += kCredit) {
        if (::send(receiver_, credit, sizeof credit, MSG_NOSIGNAL) != sizeof credit) break;
      }
    }
    send.join();
  }

 private:
  int sender_ = -1;
  int receiver_ = -1;
};

// A busy loop at the lowest priority (nice 19) on every CPU, as on a machine
// that runs a build or other batch work beside the plugin: a thread of the
// transfer that wants a CPU gets it at once, but one that hands its CPU
// away (a yield) waits for the batch thread's time slice.
class BackgroundLoad {
 public:
  BackgroundLoad() {
    const unsigned cpus = std::thread::hardware_concurrency();
    for (unsigned i = 0; i < cpus; ++i) {
      threads_.emplace_back([this, i] {
        setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(i, &set);
        pthread_setaffinity_np(pthread_self(), sizeof set, &set);
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BackgroundLoad() {
    stop_.store(true);
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The machine's loopback speed can change severalfold between one
// benchmark and the next, which makes the ratio of two separate
// measurements a poor figure. This one alternates raw and multiplexed
// transfers of 128 MiB, compares each multiplexed one with the mean of the
// raw ones beside it, and reports the quartiles of that ratio. Two
// yardsticks run in the same rounds, their median ratios shown beside: the
// credit model, and raw TCP written in calls of one default window. The
// multiplexer against the model of the same round is reported too: how near
// the implementation comes to what the flow control allows. No data
// frame exceeds the window, so the multiplexer never hands the socket more
// than that in one call, and on some machines (virtual ones above all) such
// calls alone cost raw TCP much of its speed. Argument 1 runs the rounds
// beside a BackgroundLoad.
void BM_OneWayRatio(benchmark::State& state) {
  constexpr size_t kRound = size_t{128} << 20;
  constexpr int kRounds = 12;
  Pairs raw(0, 1), mux(1, 1), raw_small(0, 1);
  CreditModel model;
  std::unique_ptr<BackgroundLoad> load;
  if (state.range(0) == 1) load = std::make_unique<BackgroundLoad>();
  auto seconds = [](auto&& transfer) {
    const auto start = std::chrono::steady_clock::now();
    transfer();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  };
  auto raw_round = [&] { return seconds([&] { Transfer(raw, kRound); }); };
  std::vector<double> ratios, model_ratios, small_ratios, versus_model;
  for (auto _ : state) {
    double before = raw_round();
    for (int i = 0; i < kRounds; ++i) {
      const double multiplexed = seconds([&] { Transfer(mux, kRound); });
      const double modelled = seconds([&] { model.Transfer(kRound); });
      const double small = seconds([&] { Transfer(raw_small, kRound, kInitialStreamWindow); });
      const double after = raw_round();
      const double raw_mean = (before + after) / 2;
      ratios.push_back(raw_mean / multiplexed);
      model_ratios.push_back(raw_mean / modelled);
      small_ratios.push_back(raw_mean / small);
      versus_model.push_back(modelled / multiplexed);
      before = after;
    }
  }
  auto quantile = [](std::vector<double>& v, double q) {
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * (v.size() - 1))];
  };
  state.counters["ratio_q25"] = quantile(ratios, 0.25);
  state.counters["ratio_median"] = quantile(ratios, 0.5);
  state.counters["ratio_q75"] = quantile(ratios, 0.75);
  state.counters["model_ratio_median"] = quantile(model_ratios, 0.5);
  state.counters["small_writes_ratio_median"] = quantile(small_ratios, 0.5);
  state.counters["vs_model_median"] = quantile(versus_model, 0.5);
  state.SetLabel(state.range(0) == 1 ? "the same, beside a nice-19 busy loop on every CPU"
                                     : "mux 1 stream / raw TCP, alternating 128 MiB rounds");
}

void BM_Parallel(benchmark::State& state) {
  constexpr int kStreams = 64;
  const int kind = static_cast<int>(state.range(0));
  Pairs pairs(kind, kStreams);
  for (auto _ : state) Transfer(pairs, kGiB / kStreams);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kGiB));
  state.SetLabel(Label(kind, "raw TCP, 64 connections", "mux, 64 streams"));
}

void BM_RoundTrip(benchmark::State& state) {
  Pairs pairs(static_cast<int>(state.range(0)), 1);
  End& near = *pairs.writers[0];
  End& far = *pairs.readers[0];
  std::thread echo([&] {
    char b[4];
    for (;;) {
      size_t got = 0;
      while (got < 4) {
        const size_t n = far.Read(b + got, 4 - got);
        if (n == 0) return;
        got += n;
      }
      if (std::memcmp(b, "stop", 4) == 0 || !far.Write(b, 4)) return;
    }
  });
  char b[4] = {'p', 'i', 'n', 'g'};
  for (auto _ : state) {
    near.Write(b, 4);
    size_t got = 0;
    while (got < 4) {
      const size_t n = near.Read(b + got, 4 - got);
      if (n == 0) break;
      got += n;
    }
  }
  near.Write("stop", 4);
  echo.join();
  state.SetLabel(state.range(0) == 1 ? "mux stream" : "raw TCP");
}

BENCHMARK(BM_OneWay)->Arg(0)->Arg(1)->Arg(2)->Iterations(3)->UseRealTime()->Unit(
    benchmark::kMillisecond);
BENCHMARK(BM_OneWayRatio)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Parallel)->Arg(0)->Arg(1)->Iterations(3)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RoundTrip)->Arg(0)->Arg(1)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace mux
