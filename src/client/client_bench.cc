// Requests per second of the client against the stand-in service: 1,000
// GETs per iteration, from one thread and from 16 threads sharing a client.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/sandbox_testing.h"

namespace client {
namespace {

constexpr int kRequests = 1000;

// One sandbox and one client for the whole run, with one space to read.
struct Fixture {
  test_support::SandboxProcess sandbox{{"--email", "bench", "--token", "bench"}};
  std::unique_ptr<Client> client;
  uint64_t space_id = 0;

  Fixture() {
    if (!sandbox.ok()) return;
    ClientOptions o;
    o.base_url = sandbox.BaseUrl();
    base::Result<std::unique_ptr<Client>> c = NewClient("bench", "bench", o);
    if (!c.ok()) return;
    client = std::move(c).value();
    base::Result<Space> s = client->spaces_.Create(Space{std::string("bench"), std::nullopt});
    if (s.ok()) space_id = *s->ID;
  }
};

Fixture& Shared() {
  static Fixture f;  // ends the sandbox when the process exits
  return f;
}

void BM_Gets(benchmark::State& state) {
  Fixture& f = Shared();
  if (f.client == nullptr || f.space_id == 0) {
    state.SkipWithError(("sandbox unavailable: " + f.sandbox.error()).c_str());
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  std::atomic<int> failures{0};
  for (auto _ : state) {
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
      const int share = kRequests / threads + (t < kRequests % threads ? 1 : 0);
      workers.emplace_back([&f, &failures, share] {
        for (int i = 0; i < share; ++i) {
          if (!f.client->spaces_.Get(f.space_id).ok()) ++failures;
        }
      });
    }
    for (std::thread& w : workers) w.join();
  }
  if (failures > 0) state.SkipWithError("some requests failed");
  state.counters["requests/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kRequests, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Gets)->Arg(1)->Arg(16)->ArgName("threads")->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace
}  // namespace client
