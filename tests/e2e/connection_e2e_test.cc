// The plugin under host-side trouble and load: the host's connection closed
// while a call waits for the service, and a burst of 200 concurrent plans
// and reads across two dispensed providers.
#include <atomic>
#include <cstdio>
#include <latch>
#include <thread>
#include <vector>

#include "support/plugin_testing.h"

namespace plugin_testing {
namespace {

using namespace std::chrono_literals;
using Applied = FaultHarness::Applied;
using Planned = FaultHarness::Planned;
using base::MapList;
using base::ValueMap;

constexpr char kChart[] = "ostrelo_space_chart";

// Built with the address or thread checker (as the plugin then is too).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

ValueMap ChartConfig(const std::string& name) {
  return ValueMap{{"space_id", 1},
                  {"name", name},
                  {"type", "line"},
                  {"stream", MapList{ValueMap{{"metric", name + ".cpu"}, {"source", "*"}}}}};
}

// A closed connection does not end serving: the process keeps listening,
// the call cut off by the close finishes inside the plugin without harm once
// the service answers, and a new connection gets a working provider.
TEST(ConnectionE2eTest, HostConnectionClosedDuringACall) {
  FaultHarness h;
  h.Api("POST", "/v1/spaces", {{"name", "home"}});
  h.proxy().StallNext("POST");
  std::thread call([&] {
    Applied cut = h.Change(kChart, nullptr, ChartConfig("first"));
    EXPECT_FALSE(cut.call_ok) << "the call went through a closed connection";
  });
  ASSERT_TRUE(h.proxy().WaitStalled(1, 30s));
  h.plugin().connection().Close();
  call.join();

  EXPECT_TRUE(h.plugin().child().Running());
  auto again = h.plugin().Connect();
  ASSERT_TRUE(again.ok()) << again.status().message();
  std::unique_ptr<host::ProviderClient> provider = h.DispenseConfigured(again->get());
  ASSERT_NE(provider, nullptr);

  // The request of the cut-off call now fails inside the plugin, which
  // answers into a stream that no longer exists.
  h.proxy().ReleaseStalled();
  Applied made = h.Change(kChart, nullptr, ChartConfig("second"), provider.get());
  ASSERT_TRUE(made.call_ok) << made.error.message();
  ASSERT_TRUE(made.error.ok()) << made.error.message();
  EXPECT_EQ(StateAttr(made.state, "name"), "second");
  EXPECT_EQ(h.Api("GET", "/v1/spaces/1/charts").size(), 1u);
  Applied read = h.Refresh(kChart, made.state, provider.get());
  EXPECT_TRUE(read.error.ok()) << read.error.message();
  EXPECT_TRUE(h.plugin().child().Running());

  provider.reset();
  EXPECT_TRUE((*again)->Quit().ok());
  EXPECT_EQ(h.plugin().Wait(30s), std::optional<int>(0));
}

// 200 calls at once, half "Plugin.Diff" and half "Plugin.Refresh", spread
// over two providers: every answer is the right one for its call.
// Returns the number of wrong answers.
int Burst(FaultHarness& h, host::ProviderClient* second, const std::vector<StatePtr>& charts) {
  constexpr int kCalls = 200;
  std::latch start(kCalls);
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCalls; ++i) {
    callers.emplace_back([&, i] {
      host::ProviderClient* p = (i / 2) % 2 == 0 ? nullptr : second;
      start.arrive_and_wait();
      if (i % 2 == 0) {
        const std::string name = "c" + std::to_string(i);
        Planned planned = h.Plan(kChart, nullptr, ChartConfig(name), p);
        const bool right = planned.call_ok && planned.error.ok() && planned.diff != nullptr &&
                           planned.diff->Attributes &&
                           planned.diff->Attributes->count("name") == 1 &&
                           planned.diff->Attributes->at("name")->New == name;
        if (!right) ++wrong;
      } else {
        const StatePtr& want = charts[static_cast<size_t>(i) % charts.size()];
        Applied read = h.Refresh(kChart, want, p);
        const bool right = read.call_ok && read.error.ok() && read.state != nullptr &&
                           read.state->ID == want->ID && read.state->Attributes == want->Attributes;
        if (!right) ++wrong;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  return wrong.load();
}

TEST(ConnectionE2eTest, ConcurrentCallsOnTwoProvidersAndMemoryAfterwards) {
  FaultHarness h;
  h.Api("POST", "/v1/spaces", {{"name", "home"}});
  std::vector<StatePtr> charts;
  for (int i = 0; i < 4; ++i) {
    Applied made = h.Change(kChart, nullptr, ChartConfig("chart" + std::to_string(i)));
    ASSERT_TRUE(made.error.ok()) << made.error.message();
    charts.push_back(made.state);
  }
  std::unique_ptr<host::ProviderClient> second = h.DispenseConfigured();
  ASSERT_NE(second, nullptr);
  const pid_t pid = h.plugin().child().pid();
  const long idle = RssKb(pid);
  ASSERT_GT(idle, 0);

  // Resident memory after each of six bursts.
  std::vector<long> after;
  std::string trace = "idle " + std::to_string(idle) + " kB, after bursts";
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(Burst(h, second.get(), charts), 0) << "burst " << i;
    after.push_back(RssKb(pid));
    trace += " " + std::to_string(after.back());
  }
  trace += " kB; " + std::to_string(ProcStatus(pid, "Threads")) + " threads";
  std::printf("plugin RSS: %s\n", trace.c_str());
  if (kSanitized) return;  // the checkers keep freed memory on purpose
  // What a burst leaves behind (threads kept for the next burst, allocator
  // caches) is bounded, and once the first bursts have set that up, further
  // ones add little: the allocator settles by a few hundred kB over dozens
  // of bursts, while a leak of 4 kB a call would add 2.4 MB in the last
  // three.
  for (long rss : after) EXPECT_LE(rss - idle, 16 * 1024) << trace;
  EXPECT_LE(after[5] - after[2], 2 * 1024) << trace;
}

}  // namespace
}  // namespace plugin_testing
