#include "mux/sync.h"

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
