#include "base/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

TEST(StopSignalTest, FireWakesRegisteredOnceAndOnlyThem) {
  StopSignal stop;
  int a = 0;
  int b = 0;
  StopSignal::Registration ra = stop.OnFire([&] { ++a; });
  {
    StopSignal::Registration rb = stop.OnFire([&] { ++b; });
  }  // unregistered before the signal fires
  EXPECT_FALSE(stop.fired());
  stop.Fire();
  stop.Fire();
  EXPECT_TRUE(stop.fired());
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  int late = 0;
  StopSignal::Registration rl = stop.OnFire([&] { ++late; });
  EXPECT_EQ(late, 0);  // registering after the fact never calls back
}

TEST(StopSignalTest, ConcurrentRegistrationsAndFire) {
  // Each registration either sees fired() afterwards or is woken once; it is
  // never woken after its Reset returned.
  for (int round = 0; round < 50; ++round) {
    StopSignal stop;
    std::atomic<int> after_reset{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 20; ++i) {
          std::atomic<bool> done{false};
          StopSignal::Registration r = stop.OnFire([&] {
            if (done.load()) ++after_reset;
          });
          r.Reset();
          done.store(true);
        }
      });
    }
    stop.Fire();
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(after_reset.load(), 0);
  }
}

}  // namespace
}  // namespace base
