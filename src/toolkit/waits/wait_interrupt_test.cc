/*
 * Checks how a fired StopSignal ends WaitForState and Retry: during a pause, during a refresh, in
 * the grace period, before the start, and from another thread. Most tests run on virtual time,
 * where a helper thread started through the clock sleeps to a chosen second and then fires the
 * signal. They compare the InterruptedError text, the moment the stop was noticed and the
 * refreshes made until then. The last test repeats the stop on the machine's clock, with several
 * waits sharing one signal.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/stop.h"
#include "toolkit/waits/errors.h"
#include "toolkit/waits/state.h"
#include "toolkit/waits/wait.h"
#include "toolkit/waits/wait_testing.h"

namespace waits {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using test_support::Obj;
using test_support::Script;
using test_support::Sec;
using test_support::Seconds;

// Gives every wait a context that carries vt.stop. The one-hour timeout keeps the deadline out of
// the way, so that the signal is what ends the wait unless a test shortens it.
class InterruptTest : public ::testing::Test {
 protected:
  StateChangeConf Conf(const Script& script) {
    StateChangeConf conf;
    conf.pending = {"creating"};
    conf.target = {"ready"};
    conf.refresh = script.Func();
    conf.timeout = hours(1);
    conf.context = vt.Context(/*stoppable=*/true);
    return conf;
  }
  test_support::VirtualTime vt;
};

// Names a last state, so it fits only waits in which at least one refresh finished before the
// stop; the tests stopped earlier expect the text without the brackets.
const char kInterrupted[] =
    "operation interrupted while waiting for state to become 'ready' (last state: 'creating')";

// The calls at 3.0 and 6.2 s are followed by a pause of 6.4 s that would last until 12.6 s. The
// stop at 7 s cuts it short, so the clock ends at 7 and no further call is made.
TEST_F(InterruptTest, StopDuringTheWaitEndsItAtOnce) {
  // A helper thread fires the signal at 7 virtual seconds, in a pause.
  Script script(vt.clock, {{Obj("creating")}});
  StateChangeConf conf = Conf(script);
  ClockScope taking_part(*vt.clock);  // time waits for the wait to start
  std::thread firer = vt.clock->StartThread([this] {
    vt.clock->SleepFor(seconds(7));
    vt.stop->Fire();
  });
  WaitOutcome out = conf.WaitForState();
  // Joined before the first ASSERT, which can leave the test early: destroying a std::thread that
  // is still joinable ends the program.
  firer.join();
  EXPECT_EQ(out.error.message(), kInterrupted);
  const auto* detail = out.error.detail_as<InterruptedError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->last_state, "creating");
  EXPECT_EQ(vt.Now(), Sec(7));
  EXPECT_EQ(script.Calls(), Seconds({0, 0.2, 0.6, 1.4, 3.0, 6.2}));
}

// The third refresh fires the signal itself and still returns a pending state. The wait makes no
// fourth call, which would have come at 1.4 s.
TEST_F(InterruptTest, StopFiredByARefreshMeansNoFurtherRefresh) {
  Script script(vt.clock, {{Obj("creating")},
                           {Obj("creating")},
                           {Obj("creating"), Duration(0), [this] { vt.stop->Fire(); }}});
  StateChangeConf conf = Conf(script);
  EXPECT_EQ(conf.WaitForState().error.message(), kInterrupted);
  EXPECT_EQ(script.Calls(), Seconds({0, 0.2, 0.6}));
}

TEST_F(InterruptTest, StopDuringARefreshAnswersWhenThatRefreshReturns) {
  // The answer is known at 2 s; the call returns after the running refresh.
  Script script(vt.clock, {{Obj("creating"), seconds(10)}});
  StateChangeConf conf = Conf(script);
  ClockScope taking_part(*vt.clock);  // time waits for the wait to start
  std::thread firer = vt.clock->StartThread([this] {
    vt.clock->SleepFor(seconds(2));
    vt.stop->Fire();
  });
  WaitOutcome out = conf.WaitForState();
  firer.join();
  // The only refresh was still running at the stop, so there is no last state to name.
  EXPECT_EQ(out.error.message(), "operation interrupted while waiting for state to become 'ready'");
  EXPECT_EQ(vt.WhenLogged("[WARN] WaitForState interrupted: the provider was asked to stop"),
            Sec(2));
  // The scripted call runs its full 10 s, and WaitForState does not return while it is running.
  EXPECT_EQ(vt.Now(), Sec(10));
  EXPECT_EQ(script.Calls(), Seconds({0}));
}

// The second refresh starts at 0.2 s and takes 60 s, so the deadline at 10 s opens a grace period
// that would last until 40 s. A stop at 15 s ends it early, and the answer is an interruption, not
// a timeout.
TEST_F(InterruptTest, StopInTheGracePeriod) {
  Script script(vt.clock, {{Obj("creating")}, {Obj("ready"), seconds(60)}});
  StateChangeConf conf = Conf(script);
  conf.timeout = seconds(10);
  ClockScope taking_part(*vt.clock);  // time waits for the wait to start
  std::thread firer = vt.clock->StartThread([this] {
    vt.clock->SleepFor(seconds(15));
    vt.stop->Fire();
  });
  WaitOutcome out = conf.WaitForState();
  firer.join();
  EXPECT_EQ(out.error.message(), kInterrupted);
  EXPECT_EQ(vt.WhenLogged("[WARN] WaitForState interrupted: the provider was asked to stop"),
            Sec(15));
}

// The signal is looked at before the first refresh: the script would have answered "ready" at
// once, but is never asked.
TEST_F(InterruptTest, StopFiredBeforeTheWaitSkipsTheRefresh) {
  Script script(vt.clock, {{Obj("ready")}});
  StateChangeConf conf = Conf(script);
  vt.stop->Fire();
  EXPECT_EQ(conf.WaitForState().error.message(),
            "operation interrupted while waiting for state to become 'ready'");
  EXPECT_TRUE(script.Calls().empty());
}

TEST_F(InterruptTest, WithoutAStopSignalTheWaitRunsToItsDeadline) {
  Script script(vt.clock, {{Obj("creating")}});
  StateChangeConf conf = Conf(script);
  // A null stop means the wait cannot be interrupted. Conf had set the fixture's signal, so it is
  // taken out here.
  conf.context.stop = nullptr;
  conf.timeout = seconds(20);
  vt.stop->Fire();  // not this wait's signal
  EXPECT_NE(conf.WaitForState().error.detail_as<TimeoutError>(), nullptr);
  EXPECT_EQ(vt.Now(), Sec(20));
}

// Retry rebuilds the interruption with its own text and adds the function's last error. Every
// attempt fails with the same error, so the text holds whether or not the third one is recorded
// before the answer is settled.
TEST_F(InterruptTest, RetryNamesItsLastError) {
  auto stop = vt.stop;
  int calls = 0;
  base::Status err = Retry(
      hours(1),
      [&calls, stop]() -> std::optional<RetryError> {
        if (++calls == 3) stop->Fire();
        return RetryableError(base::Status::Error("space 12 is not visible yet"));
      },
      vt.Context(/*stoppable=*/true));
  EXPECT_EQ(err.message(),
            "operation interrupted while retrying (last error: space 12 is not visible yet)");
  EXPECT_NE(err.detail_as<InterruptedError>(), nullptr);
  EXPECT_EQ(calls, 3);
}

// No attempt was made, so there is no last error and the message ends without the bracketed part.
TEST_F(InterruptTest, RetryStoppedBeforeItStarts) {
  vt.stop->Fire();
  int calls = 0;
  base::Status err = Retry(
      hours(1),
      [&calls]() -> std::optional<RetryError> {
        ++calls;
        return std::nullopt;
      },
      vt.Context(/*stoppable=*/true));
  EXPECT_EQ(err.message(), "operation interrupted while retrying");
  EXPECT_EQ(calls, 0);
}

TEST(InterruptRealTime, StopFromAnotherThreadEndsEveryWait) {
  // Several waits share one signal, as the calls of one provider do; the
  // signal fires at an arbitrary point of their schedules.
  for (int round = 0; round < 10; ++round) {
    // A signal fired before a wait starts still ends that wait, so each round needs a new one.
    auto stop = std::make_shared<base::StopSignal>();
    // Sized before the threads start. Each thread writes only its own element and the results are
    // read after the joins, so no lock is needed.
    std::vector<base::Status> results(4);
    std::vector<std::thread> waits;
    for (size_t i = 0; i < results.size(); ++i) {
      waits.emplace_back([&, i] {
        StateChangeConf conf;
        conf.pending = {"creating"};
        conf.target = {"ready"};
        conf.poll_interval = milliseconds(1);
        conf.timeout = hours(1);
        conf.refresh = [] { return Obj("creating"); };
        conf.context.stop = stop;
        conf.context.log = [](std::string_view) {};
        results[i] = conf.WaitForState().error;
      });
    }
    // Moves the stop from 0 to 9 ms. In the early rounds it may come before some waits have begun,
    // and these must report an interruption too.
    std::this_thread::sleep_for(milliseconds(round));
    stop->Fire();
    for (std::thread& t : waits) t.join();
    for (const base::Status& s : results) EXPECT_NE(s.detail_as<InterruptedError>(), nullptr);
  }
}

}  // namespace
}  // namespace waits
