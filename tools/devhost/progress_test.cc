/*
 * Checks the lines Progress prints and the run times End returns. A fake clock supplies the time,
 * and the calls run on threads started through it, so the sleeps are in virtual time.
 */
#include "progress.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace devhost {
namespace {

using ::testing::ElementsAre;
using namespace std::chrono_literals;

// Splits at newlines; text after the last one is dropped, so an unfinished line would not show up.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(text.substr(start, nl - start));
  }
  return out;
}

TEST(Progress, ALineEveryIntervalWhileACallRuns) {
  waits::FakeClock clock;
  clock.SetStallHandler([] {});
  std::string out;
  Ui ui([&](std::string_view t) { out += t; }, nullptr, false);
  waits::Duration first_ran{0};
  waits::Duration second_ran{0};
  {
    // The inner scope destroys Progress, which joins its reporter thread, before `out` is read
    // below.
    Progress progress(ui, clock, 10s);
    std::thread create = clock.StartThread([&] {
      const int t = progress.Begin("ostrelo_space.main", "creating", "");
      clock.SleepFor(25s);
      first_ran = progress.End(t);
    });
    std::thread destroy = clock.StartThread([&] {
      clock.SleepFor(5s);
      // Begun at 5s, this call has its first line due at 15s but ends at 14s, so it prints
      // nothing.
      const int t = progress.Begin("ostrelo_alert.cpu", "destroying", "7");
      clock.SleepFor(9s);  // ends before its first interval
      second_ran = progress.End(t);
    });
    create.join();
    destroy.join();
  }
  EXPECT_THAT(Lines(out), ElementsAre("ostrelo_space.main: Still creating... (10s elapsed)",
                                      "ostrelo_space.main: Still creating... (20s elapsed)"));
  EXPECT_EQ(first_ran, 25s);
  EXPECT_EQ(second_ran, 9s);
}

TEST(Progress, ShowsTheIdOfExistingInstancesAndMinutes) {
  waits::FakeClock clock;
  clock.SetStallHandler([] {});
  std::string out;
  Ui ui([&](std::string_view t) { out += t; }, nullptr, false);
  {
    Progress progress(ui, clock, 30s);
    std::thread t = clock.StartThread([&] {
      const int token = progress.Begin("ostrelo_metric.cpu", "modifying", "cpu");
      clock.SleepFor(65s);
      progress.End(token);
    });
    t.join();
  }
  // 65s holds two full 30s intervals; the second is shown as 1m0s.
  EXPECT_THAT(Lines(out),
              ElementsAre("ostrelo_metric.cpu: Still modifying... (ID: cpu, 30s elapsed)",
                          "ostrelo_metric.cpu: Still modifying... (ID: cpu, 1m0s elapsed)"));
}

}  // namespace
}  // namespace devhost
