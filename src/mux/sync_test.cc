#include "mux/sync.h"

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "gtest/gtest.h"

namespace mux {
namespace {

// Takes places until one is refused; returns the ones held.
std::vector<std::unique_ptr<SpinSlot>> TakeAll() {
  std::vector<std::unique_ptr<SpinSlot>> slots;
  for (int i = 0; i < 1000; ++i) {
    auto slot = std::make_unique<SpinSlot>();
    if (!slot->held()) break;
    slots.push_back(std::move(slot));
  }
  return slots;
}

TEST(SpinSlotTest, BudgetBoundsSpinnersAndPlacesComeBack) {
  if (!SpinAllowed()) {
    EXPECT_FALSE(SpinSlot().held());  // nobody spins on a small machine
    return;
  }
  ASSERT_GE(SpinBudget(), 2);  // a request and its reply both spin
  {
    auto slots = TakeAll();
    EXPECT_EQ(static_cast<int>(slots.size()), SpinBudget());
    EXPECT_FALSE(SpinSlot().held());
  }
  // Every place went back with its holder, so spinning is not lost for good.
  EXPECT_EQ(static_cast<int>(TakeAll().size()), SpinBudget());
}

TEST(SpinSlotTest, ConcurrentHoldersNeverExceedTheBudget) {
  if (!SpinAllowed()) GTEST_SKIP() << "no spinning on this machine";
  std::atomic<int> holding{0};
  std::atomic<int> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        SpinSlot slot;
        if (!slot.held()) continue;
        const int now = holding.fetch_add(1) + 1;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        holding.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), SpinBudget());
  EXPECT_EQ(static_cast<int>(TakeAll().size()), SpinBudget());
}

// The gate opens after a run of short waits and closes at the first long
// one, however long the run before it was.
TEST(SpinGateTest, OpensAfterShortWaitsInARowAndClosesAtALongOne) {
  using std::chrono::microseconds;
  const microseconds kShortWait{10};
  const microseconds kLongWait{20000};  // a service call
  const struct {
    const char* name;
    std::vector<microseconds> waits;
    bool open;
  } cases[] = {
      {"new", {}, false},
      {"too few short waits", {kShortWait, kShortWait}, false},
      {"enough short waits", {kShortWait, kShortWait, kShortWait}, true},
      {"exactly a spin's length counts as short",
       {SpinHorizon::kShort, SpinHorizon::kShort, SpinHorizon::kShort}, true},
      {"just over a spin's length is long",
       {kShortWait, kShortWait, kShortWait, SpinHorizon::kShort + microseconds(1)}, false},
      {"a long wait closes a long run",
       {kShortWait, kShortWait, kShortWait, kShortWait, kShortWait, kShortWait, kLongWait}, false},
      {"the run starts again after a long wait",
       {kShortWait, kShortWait, kLongWait, kShortWait, kShortWait}, false},
      {"and opens once it is long enough",
       {kShortWait, kShortWait, kLongWait, kShortWait, kShortWait, kShortWait}, true},
      {"alternating short and long waits never open it",
       {kShortWait, kLongWait, kShortWait, kLongWait, kShortWait, kLongWait}, false},
  };
  for (const auto& c : cases) {
    SpinGate gate;
    for (microseconds w : c.waits) gate.Record(w);
    EXPECT_EQ(gate.Open(), c.open) << c.name;
  }
}

TEST(SpinGateTest, TimerRecordsTheWaitItSpans) {
  SpinGate gate;
  for (int i = 0; i < SpinGate::kOpenAfter; ++i) GateTimer quick(gate);
  EXPECT_TRUE(gate.Open());
  {
    GateTimer slow(gate);
    std::this_thread::sleep_for(SpinHorizon::kShort * 5);
  }
  EXPECT_FALSE(gate.Open());
}

// With the gate closed a waiter sleeps in the kernel; it must still take
// the wake-up, whichever side of its sleep the post lands on.
TEST(NotifierTest, WaitersWithAndWithoutAGateTakeEveryWakeUp) {
  for (bool open : {false, true}) {
    SpinGate gate;
    if (open) {
      for (int i = 0; i < SpinGate::kOpenAfter; ++i) gate.Record(std::chrono::nanoseconds::zero());
    }
    Notifier n;
    Notifier back;
    constexpr int kRounds = 2000;
    std::thread poster([&] {
      for (int i = 0; i < kRounds; ++i) {
        n.Post();
        ASSERT_TRUE(back.Wait(SteadyTime::max()));
      }
    });
    for (int i = 0; i < kRounds; ++i) {
      ASSERT_TRUE(n.Wait(SteadyTime::max(), &gate)) << "open " << open;
      back.Post();
    }
    poster.join();
    // Nothing pending: a wait with a deadline in the past times out.
    EXPECT_FALSE(n.Wait(std::chrono::steady_clock::now(), &gate));
  }
}

TEST(RunnableFromLoadavgTest, ReadsTheRunningFieldAndRejectsAnythingElse) {
  const struct {
    const char* text;
    int want;
  } cases[] = {
      {"0.50 0.40 0.30 3/250 12345\n", 3},
      {"13.64 9.27 7.52 16/277 20251\n", 16},
      {"0.00 0.00 0.00 0/1 1", 0},
      {"", -1},
      {"0.50 0.40 0.30", -1},  // no fourth field
      {"0.50 0.40 0.30 x/250 1", -1},
      {"0.50 0.40 0.30 -3/250 1", -1},
      {"0.50 0.40 0.30 3 250 1", -1},  // no slash
      {"0.50 0.40 0.30 99999999999/250 1", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(RunnableFromLoadavg(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace mux
