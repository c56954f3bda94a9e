// Speed of small RPC calls through the client and the server in process,
// over a socket pair and over loopback TCP:
// - RoundTrip: one caller, one call at a time; the counters "median_us" and
//   "p99_us" are the per-call wall times, "calls" the calls per second;
// - Concurrent: 16 callers sharing one client (one stream), as the host
//   does; "calls" is the calls per second of all callers together.
// The call is a short string argument and a short string reply, the size of
// the host's small calls.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "rpc/client.h"
#include "rpc/rpc_testing.h"
#include "rpc/server.h"

namespace {

// A server with one echo method serving one stream, and a client on the
// other end of it.
class Rig {
 public:
  explicit Rig(bool tcp) {
    rpc::Service svc("Plugin");
    svc.Method<std::string, std::string>("Echo", [](std::string& in, std::string* out) {
      *out = in;
      return base::Status::OK();
    });
    (void)server_.Register(std::move(svc));
    std::unique_ptr<base::Conn> client_end;
    if (tcp) {
      rpc::test::Listener listener;
      std::thread accept([&] { server_end_ = listener.Accept(); });
      auto dialed = base::DialTcp(listener.Address().c_str());
      accept.join();
      if (dialed.ok()) client_end = std::move(dialed).value();
    } else {
      auto pair = base::ConnPair();
      if (pair.ok()) {
        client_end = std::move(pair->first);
        server_end_ = std::move(pair->second);
      }
    }
    if (client_end == nullptr || server_end_ == nullptr) return;
    serving_ = std::thread([this] { (void)server_.ServeConn(*server_end_); });
    client_ = std::make_unique<rpc::Client>(std::shared_ptr<base::Conn>(std::move(client_end)));
  }
  ~Rig() {
    client_.reset();  // closes the stream, which ends serving
    if (serving_.joinable()) serving_.join();
  }
  bool ok() const { return client_ != nullptr; }
  rpc::Client& client() { return *client_; }

 private:
  rpc::Server server_;
  std::unique_ptr<base::Conn> server_end_;
  std::thread serving_;
  std::unique_ptr<rpc::Client> client_;
};

const std::string kArg = "provider-ostrelo";

void BM_RoundTrip(benchmark::State& state, bool tcp) {
  Rig rig(tcp);
  if (!rig.ok()) {
    state.SkipWithError("no connection");
    return;
  }
  std::string reply;
  // The first call carries the type definitions; it is not a small call.
  (void)rig.client().Call("Plugin.Echo", kArg, &reply);
  std::vector<double> micros;
  micros.reserve(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    base::Status st = rig.client().Call("Plugin.Echo", kArg, &reply);
    auto end = std::chrono::steady_clock::now();
    if (!st.ok()) {
      state.SkipWithError(st.message().c_str());
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(end - start).count());
  }
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["median_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[micros.size() * 99 / 100];
  state.counters["calls"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
}

// Shared by the caller threads of one Concurrent run; thread 0 builds it
// before the others pass the start barrier and drops it after the end one.
Rig* shared_rig = nullptr;

void BM_Concurrent(benchmark::State& state, bool tcp) {
  if (state.thread_index() == 0) {
    shared_rig = new Rig(tcp);
    std::string reply;
    (void)shared_rig->client().Call("Plugin.Echo", kArg, &reply);
  }
  std::string reply;
  for (auto _ : state) {
    if (!shared_rig->ok()) {
      state.SkipWithError("no connection");
      break;
    }
    base::Status st = shared_rig->client().Call("Plugin.Echo", kArg, &reply);
    if (!st.ok()) {
      state.SkipWithError(st.message().c_str());
      break;
    }
  }
  state.counters["calls"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                               benchmark::Counter::kIsRate);
  if (state.thread_index() == 0) {
    delete shared_rig;
    shared_rig = nullptr;
  }
}

void BM_RoundTrip_Pair(benchmark::State& s) { BM_RoundTrip(s, false); }
void BM_RoundTrip_Tcp(benchmark::State& s) { BM_RoundTrip(s, true); }
void BM_Concurrent_Pair(benchmark::State& s) { BM_Concurrent(s, false); }
void BM_Concurrent_Tcp(benchmark::State& s) { BM_Concurrent(s, true); }
BENCHMARK(BM_RoundTrip_Pair)->UseRealTime();
BENCHMARK(BM_RoundTrip_Tcp)->UseRealTime();
BENCHMARK(BM_Concurrent_Pair)->Threads(16)->UseRealTime();
BENCHMARK(BM_Concurrent_Tcp)->Threads(16)->UseRealTime();

}  // namespace
