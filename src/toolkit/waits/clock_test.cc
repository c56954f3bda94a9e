/*
 * Checks what the clocks promise to code that waits: sums that clamp, a fake clock whose time
 * moves only when its running threads are blocked, and a real clock. Where several threads must
 * start together, a ClockScope holds virtual time still until its block ends. The threads are then
 * joined before the test reads what they wrote, so results on the fake clock can be compared
 * exactly rather than within a tolerance.
 */
#include "toolkit/waits/clock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace waits {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::ElementsAre;
using ::testing::Pair;

// Overflow clamps instead of wrapping: 1 s plus Duration::max() gives kNever, and -1 s plus
// Duration::min() gives TimePoint::min(). kNever plus 1 s stays kNever, so an endless deadline
// remains endless.
TEST(AddSaturatedTest, Table) {
  struct Case {
    TimePoint t;
    Duration d;
    TimePoint want;
  };
  for (const Case& c :
       {Case{seconds(1), seconds(2), seconds(3)}, Case{seconds(1), Duration::max(), kNever},
        Case{kNever, seconds(1), kNever}, Case{seconds(-1), Duration::min(), TimePoint::min()},
        Case{seconds(5), seconds(-2), seconds(3)}}) {
    EXPECT_EQ(AddSaturated(c.t, c.d), c.want) << c.t.count() << " + " << c.d.count();
  }
}

TEST(FakeClockTest, LoneSleepMovesTimeExactly) {
  FakeClock clock(seconds(100));
  clock.SleepFor(milliseconds(1500));
  EXPECT_EQ(clock.Now(), milliseconds(101500));
  // Zero and negative sleeps must leave time at 101.5 s, not turn it back.
  clock.SleepFor(Duration(0));
  clock.SleepFor(seconds(-3));
  EXPECT_EQ(clock.Now(), milliseconds(101500));
}

TEST(FakeClockTest, ThreadsWakeInDeadlineOrder) {
  FakeClock clock;
  std::mutex mu;
  std::vector<std::pair<std::string, Duration>> order;
  auto sleeper = [&](std::string name, Duration step, int times) {
    // The name, step and count are copied because they are parameters that die when the outer
    // lambda returns; the clock, mutex and list outlive the joined threads.
    return [&, name, step, times] {
      for (int i = 0; i < times; ++i) {
        clock.SleepFor(step);
        std::lock_guard<std::mutex> g(mu);
        order.emplace_back(name, clock.Now());
      }
    };
  };
  std::thread a;
  std::thread b;
  {
    ClockScope starting(clock);  // both must be running before time moves
    a = clock.StartThread(sleeper("a", seconds(3), 3));
    b = clock.StartThread(sleeper("b", seconds(5), 2));
  }
  a.join();
  b.join();
  // The deadlines of a are 3, 6 and 9 s and those of b are 5 and 10 s; the list must be their
  // merge.
  EXPECT_THAT(order,
              ElementsAre(Pair("a", seconds(3)), Pair("b", seconds(5)), Pair("a", seconds(6)),
                          Pair("a", seconds(9)), Pair("b", seconds(10))));
}

TEST(FakeClockTest, RunningThreadHoldsTimeStill) {
  FakeClock clock;
  std::thread sleeper;
  {
    ClockScope running(clock);
    sleeper = clock.StartThread([&] { clock.SleepFor(seconds(1)); });
    // Gives the sleeper real time to reach its sleep. If it is late, the check below still passes
    // but proves less.
    std::this_thread::sleep_for(milliseconds(20));  // real work, no virtual time
    EXPECT_EQ(clock.Now(), Duration(0));
  }
  // Joined after the scope has ended: inside it, time would stand still and the one-second sleep
  // would not finish.
  sleeper.join();
  EXPECT_EQ(clock.Now(), seconds(1));
}

TEST(FakeClockTest, NotifiedWaiterWakesBeforeTheNotifierSleepsOn) {
  // The notifier goes straight back to sleep; time must not jump past the
  // moment of the notification before the waiter has looked.
  for (int round = 0; round < 200; ++round) {
    FakeClock clock;
    std::mutex m;
    std::condition_variable cv;
    bool flag = false;
    bool woke = false;
    Duration woke_at{-1};
    std::thread waiter;
    std::thread notifier;
    {
      ClockScope starting(clock);
      waiter = clock.StartThread([&] {
        std::unique_lock<std::mutex> lock(m);
        woke = clock.WaitUntil(lock, cv, seconds(10), [&] { return flag; });
        woke_at = clock.Now();
      });
      notifier = clock.StartThread([&] {
        clock.SleepFor(seconds(2));
        {
          // The flag changes under the waiter's mutex, so the change cannot slip in between its
          // check of the condition and its blocking.
          std::lock_guard<std::mutex> g(m);
          flag = true;
        }
        cv.notify_all();
        // If time moved on before the waiter ran, the next deadline would be the waiter's own, and
        // it would record 10 s instead of 2 s.
        clock.SleepFor(seconds(100));
      });
    }
    waiter.join();
    notifier.join();
    ASSERT_TRUE(woke) << "round " << round;
    ASSERT_EQ(woke_at, seconds(2)) << "round " << round;
  }
}

TEST(FakeClockTest, WaitUntilAnswersFalseAtTheDeadline) {
  FakeClock clock;
  std::mutex m;
  std::condition_variable cv;
  std::unique_lock<std::mutex> lock(m);
  EXPECT_FALSE(clock.WaitUntil(lock, cv, seconds(5), [] { return false; }));
  EXPECT_EQ(clock.Now(), seconds(5));
  EXPECT_TRUE(lock.owns_lock());
  // A deadline in the past still asks the condition once.
  EXPECT_TRUE(clock.WaitUntil(lock, cv, seconds(1), [] { return true; }));
}

TEST(FakeClockTest, AdvanceEndsWaitsWhileSomeoneRuns) {
  FakeClock clock;
  std::thread sleeper;
  {
    ClockScope running(clock);  // time would not move by itself now
    sleeper = clock.StartThread([&] {
      std::mutex m;
      std::condition_variable cv;
      std::unique_lock<std::mutex> lock(m);
      clock.WaitUntil(lock, cv, hours(1), [] { return false; });  // an absolute deadline
    });
    clock.Advance(hours(1));
    // Joining inside the scope works here because Advance has already moved time to the waiter's
    // deadline, whether the wait began before or after it.
    sleeper.join();
  }
  EXPECT_EQ(clock.Now(), hours(1));
}

TEST(FakeClockTest, StallIsReported) {
  FakeClock clock;
  std::atomic<bool> stalled{false};
  clock.SetStallHandler([&] { stalled = true; });
  std::mutex m;
  std::condition_variable cv;
  bool flag = false;
  // With no deadline to move to, this wait leaves the clock stuck, which must reach the handler.
  // The handler only reports: the flag and the notification below end the wait.
  std::thread waiter = clock.StartThread([&] {
    std::unique_lock<std::mutex> lock(m);
    clock.WaitUntil(lock, cv, kNever, [&] { return flag; });
  });
  while (!stalled) std::this_thread::sleep_for(milliseconds(1));
  {
    std::lock_guard<std::mutex> g(m);
    flag = true;
  }
  cv.notify_all();
  waiter.join();
  EXPECT_EQ(clock.Now(), Duration(0));
}

TEST(RealClockTest, SleepsAndWaits) {
  RealClock clock;
  const TimePoint start = clock.Now();
  clock.SleepFor(milliseconds(5));
  EXPECT_GE(clock.Now() - start, milliseconds(5));

  std::mutex m;
  std::condition_variable cv;
  bool flag = false;
  // Held before the setter starts, so the setter can only change the flag once the second wait has
  // released the mutex.
  std::unique_lock<std::mutex> lock(m);
  EXPECT_FALSE(
      clock.WaitUntil(lock, cv, AddSaturated(clock.Now(), milliseconds(5)), [&] { return flag; }));
  std::thread setter([&] {
    std::lock_guard<std::mutex> g(m);
    flag = true;
    cv.notify_all();
  });
  EXPECT_TRUE(clock.WaitUntil(lock, cv, kNever, [&] { return flag; }));
  lock.unlock();
  setter.join();
}

}  // namespace
}  // namespace waits
