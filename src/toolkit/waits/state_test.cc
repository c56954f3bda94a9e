/*
 * Checks StateChangeConf::WaitForState: when it calls the refresh function, which states end the
 * wait, and which result, error and log lines come out of it. Most tests feed it a Script, whose
 * steps give an answer and optionally how long the call takes; the last step repeats for as long
 * as the wait keeps asking. Script and wait share one virtual clock, so call times and the final
 * clock reading are compared exactly. The tests at the end use the machine's clock and check
 * answers, call counts and threads instead of times.
 */
#include "toolkit/waits/state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <any>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include <string>
#include <vector>

#include "toolkit/waits/errors.h"
#include "toolkit/waits/wait_testing.h"

namespace waits {
namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using test_support::Gone;
using test_support::Obj;
using test_support::Script;
using test_support::Sec;
using test_support::Seconds;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using Step = Script::Step;

// Throws std::bad_any_cast when the result is empty, so tests that expect no object check
// has_value() instead.
std::string StateOf(const std::any& result) { return std::any_cast<std::string>(result); }

// Every test runs in virtual time: a schedule of minutes takes milliseconds.
class WaitForStateTest : public ::testing::Test {
 protected:
  // The one-hour timeout lies far beyond the schedules tested here (the longest ends at 895 s), so
  // the deadline plays no part unless a test sets its own. The fields not set here keep their
  // defaults, which the schedule tests rely on.
  StateChangeConf Conf(const Script& script, std::vector<std::string> pending,
                       std::vector<std::string> target) {
    StateChangeConf conf;
    conf.pending = std::move(pending);
    conf.target = std::move(target);
    conf.refresh = script.Func();
    conf.timeout = hours(1);
    conf.context = vt.Context();
    return conf;
  }
  // Uses the fixture's clock, so that the time a step takes and the recorded call times are
  // measured on the same clock as the wait's pauses.
  Script Play(std::vector<Step> steps) { return Script(vt.clock, std::move(steps)); }

  // GoogleTest builds a new fixture for each test, so time starts at 0 and the log is empty every
  // time.
  test_support::VirtualTime vt;
};

TEST_F(WaitForStateTest, TargetOnFirstCallEndsAtOnce) {
  Script script = Play({{Obj("ready")}});
  StateChangeConf conf = Conf(script, {"creating"}, {"ready"});
  WaitOutcome out = conf.WaitForState();
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(StateOf(out.result), "ready");
  EXPECT_EQ(script.Calls(), Seconds({0}));
  EXPECT_EQ(vt.Now(), Sec(0));
  EXPECT_THAT(vt.LinesStartingWith("[DEBUG]"),
              ElementsAre("[DEBUG] Waiting for state to become: [ready]"));
}

TEST_F(WaitForStateTest, DelayComesBeforeTheFirstRefresh) {
  Script script = Play({{Obj("ready")}});
  StateChangeConf conf = Conf(script, {}, {"ready"});
  conf.delay = seconds(3);
  ASSERT_TRUE(conf.WaitForState().error.ok());
  EXPECT_EQ(script.Calls(), Seconds({3}));
}

// WaitForState writes to the conf it is called on: counts left unset become 20 and 1 and stay
// there, so a conf used twice carries them into its second wait. A count set by the caller is left
// as it is.
TEST_F(WaitForStateTest, DefaultsAreWrittenBackAndSetValuesKept) {
  Script script = Play({{Obj("ready")}});
  StateChangeConf zero = Conf(script, {}, {"ready"});
  ASSERT_TRUE(zero.WaitForState().error.ok());
  EXPECT_EQ(zero.not_found_checks, 20);
  EXPECT_EQ(zero.continuous_target_occurence, 1);

  StateChangeConf set = Conf(script, {}, {"ready"});
  set.not_found_checks = 3;
  set.continuous_target_occurence = 1;
  ASSERT_TRUE(set.WaitForState().error.ok());
  EXPECT_EQ(set.not_found_checks, 3);
}

// The pause doubles from 0.2 s: 0.4, 0.8, 1.6, 3.2, 6.4, and the next, 12.8, is cut to 10. The
// call times are the running sums, for example 0.2 + 0.4 + 0.8 = 1.4.
TEST_F(WaitForStateTest, PauseDoublesFrom200MillisecondsUpToTenSeconds) {
  // Eight pending results make eight pauses, enough to see the 10-second cap hold twice.
  std::vector<Step> steps(8, Step{Obj("creating")});
  steps.push_back({Obj("ready")});
  Script script = Play(steps);
  StateChangeConf conf = Conf(script, {"creating"}, {"ready"});
  ASSERT_TRUE(conf.WaitForState().error.ok());
  EXPECT_EQ(script.Calls(), Seconds({0, 0.2, 0.6, 1.4, 3.0, 6.2, 12.6, 22.6, 32.6}));
  EXPECT_THAT(
      vt.LinesStartingWith("[TRACE]"),
      ElementsAre("[TRACE] Waiting 200ms before next try", "[TRACE] Waiting 400ms before next try",
                  "[TRACE] Waiting 800ms before next try", "[TRACE] Waiting 1.6s before next try",
                  "[TRACE] Waiting 3.2s before next try", "[TRACE] Waiting 6.4s before next try",
                  "[TRACE] Waiting 10s before next try", "[TRACE] Waiting 10s before next try"));
}

// One row of the schedule table; a duration of zero leaves that setting unset.
struct ScheduleCase {
  // Becomes the suffix of the test's name, so it must be unique in the table and made of letters
  // and digits.
  const char* name;
  Duration min_timeout;
  Duration poll_interval;
  // Six entries, because each of the five pending results is followed by one pause and one more
  // call.
  std::vector<Duration> calls;  // five pending results, then the target
};

class ScheduleTest : public WaitForStateTest, public ::testing::WithParamInterface<ScheduleCase> {};

TEST_P(ScheduleTest, RefreshesAtTheseTimes) {
  std::vector<Step> steps(5, Step{Obj("creating")});
  steps.push_back({Obj("ready")});
  Script script = Play(steps);
  StateChangeConf conf = Conf(script, {"creating"}, {"ready"});
  conf.min_timeout = GetParam().min_timeout;
  conf.poll_interval = GetParam().poll_interval;
  ASSERT_TRUE(conf.WaitForState().error.ok());
  EXPECT_EQ(script.Calls(), GetParam().calls);
}

// With min_timeout 2 s the pauses are 2, 4, 8 and then 10. With 25 s, the first is raised to 25;
// doubled to 50 it is above the minimum and cut to 10; doubled to 20 it is below the minimum and
// raised to 25 again, hence 0, 25, 35, 60, 70, 95. With 15 s, the doubled 10 is already above the
// minimum, so the pause stays at 10. A poll interval below 180 s replaces the whole calculation,
// min_timeout included; from 180 s on it is ignored.
INSTANTIATE_TEST_SUITE_P(
    Pauses, ScheduleTest,
    ::testing::Values(
        ScheduleCase{"Default", {}, {}, Seconds({0, 0.2, 0.6, 1.4, 3.0, 6.2})},
        ScheduleCase{"MinTimeoutRaisesThePause", seconds(2), {}, Seconds({0, 2, 6, 14, 24, 34})},
        // Only a pause that has reached min_timeout is capped at 10 seconds.
        ScheduleCase{"MinTimeout15s", seconds(15), {}, Seconds({0, 15, 25, 35, 45, 55})},
        ScheduleCase{"MinTimeout25sAlternates", seconds(25), {}, Seconds({0, 25, 35, 60, 70, 95})},
        ScheduleCase{"PollIntervalWins", seconds(30), seconds(5), Seconds({0, 5, 10, 15, 20, 25})},
        ScheduleCase{
            "PollIntervalJustBelowLimit", {}, seconds(179), Seconds({0, 179, 358, 537, 716, 895})},
        ScheduleCase{
            "PollIntervalAtLimitIgnored", {}, seconds(180), Seconds({0, 0.2, 0.6, 1.4, 3.0, 6.2})},
        ScheduleCase{"LongPollIntervalLeavesMinTimeout", seconds(2), minutes(5),
                     Seconds({0, 2, 6, 14, 24, 34})}),
    [](const auto& info) { return std::string(info.param.name); });

// While the target is being seen the pause does not double: it stays at the 2 seconds of
// min_timeout.
TEST_F(WaitForStateTest, FiveSightingsTwoSecondsApart) {
  Script script = Play({{Obj("true")}});
  StateChangeConf conf = Conf(script, {"false"}, {"true"});
  conf.min_timeout = seconds(2);
  conf.continuous_target_occurence = 5;
  WaitOutcome out = conf.WaitForState();
  ASSERT_TRUE(out.error.ok());
  EXPECT_EQ(script.Calls(), Seconds({0, 2, 4, 6, 8}));
  // The fifth sighting ends the wait at once, with no pause after it.
  EXPECT_EQ(vt.Now(), Sec(8));
}

// The sightings at 0 and 2 s are lost when "false" arrives at 4 s. Five new ones are then needed,
// at 8, 12, 16, 20 and 24 s, which makes eight calls in all.
TEST_F(WaitForStateTest, PendingBetweenSightingsRestartsTheCount) {
  Script script = Play({{Obj("true")}, {Obj("true")}, {Obj("false")}, {Obj("true")}});
  StateChangeConf conf = Conf(script, {"false"}, {"true"});
  conf.min_timeout = seconds(2);
  conf.continuous_target_occurence = 5;
  ASSERT_TRUE(conf.WaitForState().error.ok());
  // The "false" doubles the pause; sightings keep it at 4 seconds.
  EXPECT_EQ(script.Calls(), Seconds({0, 2, 4, 8, 12, 16, 20, 24}));
}

// With an empty target list, an absent object is the success the wait is looking for, and the
// result is empty as well. With a target, the same answer counts towards the not-found limit.
TEST_F(WaitForStateTest, AbsentResultEndsAWaitForTheObjectToBeGone) {
  Script script = Play({{Obj("deleting")}, {Obj("deleting")}, {Gone()}});
  StateChangeConf conf = Conf(script, {"deleting"}, {});
  WaitOutcome out = conf.WaitForState();
  ASSERT_TRUE(out.error.ok());
  EXPECT_FALSE(out.result.has_value());
  EXPECT_EQ(script.Calls(), Seconds({0, 0.2, 0.6}));
}

// Absences count as sightings here: three in a row are needed, at 0.2, 0.4 and 0.6 s. Only the
// pause after the pending result doubles and is logged.
TEST_F(WaitForStateTest, RepeatedAbsenceKeepsThePauseAndLogsNothing) {
  Script script = Play({{Obj("deleting")}, {Gone()}});
  StateChangeConf conf = Conf(script, {"deleting"}, {});
  conf.continuous_target_occurence = 3;
  ASSERT_TRUE(conf.WaitForState().error.ok());
  EXPECT_EQ(script.Calls(), Seconds({0, 0.2, 0.4, 0.6}));
  EXPECT_THAT(vt.LinesStartingWith("[TRACE]"),
              ElementsAre("[TRACE] Waiting 200ms before next try"));
}

// The limit is the default of 20, and the wait ends when the count goes above it, so the 21st
// absence in a row is the one that fails.
TEST_F(WaitForStateTest, TwentyOneNotFoundResultsEndTheWait) {
  Script script = Play({{Gone()}});
  StateChangeConf conf = Conf(script, {"creating"}, {"ready"});
  WaitOutcome out = conf.WaitForState();
  EXPECT_EQ(out.error.message(), "couldn't find resource (21 retries)");
  const auto* detail = out.error.detail_as<NotFoundError>();
  // The checks below read through the pointer, so the test has to stop here if the error carries
  // another detail type.
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->retries, 21);
  EXPECT_TRUE(detail->last_error.ok());
  EXPECT_FALSE(out.result.has_value());
  EXPECT_EQ(script.Calls().size(), 21u);
}

// Nine absences, one sighting, then 21 more absences make 31 calls. If the sighting did not set
// the count back to zero, the wait would end after 22.
TEST_F(WaitForStateTest, PresentResultResetsTheNotFoundCount) {
  std::vector<Step> steps(9, Step{Gone()});
  steps.push_back({Obj("creating")});
  steps.push_back({Gone()});
  Script script = Play(steps);
  StateChangeConf conf = Conf(script, {"creating"}, {"ready"});
  EXPECT_EQ(conf.WaitForState().error.message(), "couldn't find resource (21 retries)");
  EXPECT_EQ(script.Calls().size(), 9u + 1u + 21u);
}

// A limit of 2 tolerates two absences and fails on the third.
TEST_F(WaitForStateTest, NotFoundChecksSetsTheLimit) {
  Script script = Play({{Gone()}});
  StateChangeConf conf = Conf(script, {}, {"ready"});
  conf.not_found_checks = 2;
  EXPECT_EQ(conf.WaitForState().error.message(), "couldn't find resource (3 retries)");
  EXPECT_EQ(script.Calls().size(), 3u);
}

// Once a pending list is given, a state in neither list ends the wait. The object still comes back
// with the error, so the caller can see what was found.
TEST_F(WaitForStateTest, UnexpectedStateEndsTheWaitWithItsObject) {
  Script script = Play({{Obj("creating")}, {Obj("failed")}});
  StateChangeConf conf = Conf(script, {"creating"}, {"ready"});
  WaitOutcome out = conf.WaitForState();
  EXPECT_EQ(out.error.message(),
            "unexpected state 'failed', wanted target 'ready'. last error: <nil>");
  const auto* detail = out.error.detail_as<UnexpectedStateError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->state, "failed");
  EXPECT_THAT(detail->expected_state, ElementsAre("ready"));
  EXPECT_EQ(StateOf(out.result), "failed");
  EXPECT_EQ(script.Calls().size(), 2u);
}

// An empty pending list turns the unexpected-state check off: "creating" and "failed" both just
// lead to another refresh.
TEST_F(WaitForStateTest, UnknownStateIsToleratedWithoutPending) {
  Script script = Play({{Obj("creating")}, {Obj("failed")}, {Obj("ready")}});
  StateChangeConf conf = Conf(script, {}, {"ready"});
  WaitOutcome out = conf.WaitForState();
  ASSERT_TRUE(out.error.ok());
  EXPECT_EQ(StateOf(out.result), "ready");
  EXPECT_EQ(script.Calls().size(), 3u);
}

// The refresh's own error comes first: "broken" is in neither list, yet the answer is the read
// error, with no detail type wrapped around it, and not an UnexpectedStateError.
TEST_F(WaitForStateTest, RefreshErrorIsAnsweredUnchangedWithItsObject) {
  Script script = Play({{Obj("creating")}, {test_support::Failed("broken", "read failed")}});
  StateChangeConf conf = Conf(script, {"creating"}, {"ready"});
  WaitOutcome out = conf.WaitForState();
  EXPECT_EQ(out.error.message(), "read failed");
  EXPECT_EQ(out.error.detail(), nullptr);
  EXPECT_EQ(StateOf(out.result), "broken");
}

// After 12.6 s the calls come every 10 s, so the last one is at 292.6 s and the deadline at 300 s
// falls in the pause before 302.6 s.
TEST_F(WaitForStateTest, DeadlineGivesTimeoutError) {
  Script script = Play({{Obj("creating")}});
  StateChangeConf conf = Conf(script, {"creating"}, {"ready"});
  conf.timeout = minutes(5);
  WaitOutcome out = conf.WaitForState();
  EXPECT_EQ(out.error.message(),
            "timeout while waiting for state to become 'ready' (last state: 'creating', "
            "timeout: 5m0s)");
  const auto* detail = out.error.detail_as<TimeoutError>();
  ASSERT_NE(detail, nullptr);
  EXPECT_EQ(detail->last_state, "creating");
  EXPECT_EQ(detail->timeout, minutes(5));
  EXPECT_TRUE(detail->last_error.ok());
  // A timeout hands back no object, even though the refresh had reported one; only the last state
  // survives, in the error.
  EXPECT_FALSE(out.result.has_value());
  // The worker was in a pause: the cancel event ends it, and the wait with it.
  EXPECT_EQ(vt.Now(), Sec(300));
  EXPECT_EQ(vt.WhenLogged("[WARN] WaitForState timeout after 5m0s"), Sec(300));
  EXPECT_EQ(vt.WhenLogged("[WARN] WaitForState starting 30s refresh grace period"), Sec(300));
  // A time of -1 stands for a line that was not logged: the worker ended at once, so the grace
  // period never ran out.
  EXPECT_EQ(vt.WhenLogged("[ERROR] WaitForState exceeded refresh grace period"), Duration(-1));
  EXPECT_LT(script.Calls().back(), Sec(300));
}

// A timeout of zero is a deadline that has already passed, not a wait without one. The message has
// no bracketed part because there is neither a last state nor a timeout above zero to name.
TEST_F(WaitForStateTest, ZeroTimeoutHasPassedAtOnce) {
  Script script = Play({{Obj("ready")}});
  StateChangeConf conf = Conf(script, {}, {"ready"});
  conf.timeout = Duration(0);
  // Puts the first refresh at 1 s, clearly behind the deadline at 0.
  conf.delay = seconds(1);
  EXPECT_EQ(conf.WaitForState().error.message(),
            "timeout while waiting for state to become 'ready'");
  EXPECT_THAT(script.Calls(), IsEmpty());
  EXPECT_EQ(vt.Now(), Sec(0));
}

// The second refresh starts at 0.2 s and takes 20 s, so it is running at the 10 s deadline and
// answers at 20.2 s, inside the 30 s grace period that lasts until 40 s.
TEST_F(WaitForStateTest, RefreshRunningAtTheDeadlineMaySucceedInTheGracePeriod) {
  Script script = Play({{Obj("creating")}, {Obj("ready"), seconds(20)}});
  StateChangeConf conf = Conf(script, {"creating"}, {"ready"});
  conf.timeout = seconds(10);
  WaitOutcome out = conf.WaitForState();
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(StateOf(out.result), "ready");
  EXPECT_EQ(vt.Now(), Sec(20.2));
  EXPECT_EQ(vt.WhenLogged("[WARN] WaitForState timeout after 10s"), Sec(10));
}

TEST_F(WaitForStateTest, GracePeriodEndsWithTimeoutAndTheLateResultIsDropped) {
  // The late refresh reports a pending state: the worker must neither block
  // on delivering it nor refresh again.
  for (const char* late : {"ready", "creating"}) {
    SCOPED_TRACE(late);
    // Each round needs a clock that starts at 0 and a log of its own, so the fixture's vt is not
    // used here.
    test_support::VirtualTime local;
    Script script(local.clock, {{Obj("creating")}, {Obj(late), seconds(60)}});
    StateChangeConf conf;
    conf.pending = {"creating"};
    conf.target = {"ready"};
    conf.refresh = script.Func();
    conf.timeout = seconds(10);
    conf.context = local.Context();
    WaitOutcome out = conf.WaitForState();
    EXPECT_EQ(out.error.message(),
              "timeout while waiting for state to become 'ready' (last state: 'creating', "
              "timeout: 10s)");
    // The deadline at 10 s plus 30 s of grace. The refresh that began at 0.2 s runs for 60 s and
    // so misses it.
    EXPECT_EQ(local.WhenLogged("[ERROR] WaitForState exceeded refresh grace period"), Sec(40));
    // WaitForState returns once the refresh in progress has finished.
    EXPECT_EQ(local.Now(), Sec(60.2));
    // No third call, not even when the late answer is a pending state that would normally lead to
    // another refresh.
    EXPECT_EQ(script.Calls(), Seconds({0, 0.2}));
  }
}

// A refresh blocked in a request to a service that never answers ends when
// its refresh cancel fires, so the wait returns with its answer instead of
// when the service might answer.
TEST_F(WaitForStateTest, TheAnswerCutsShortARefreshThatWatchesItsCancel) {
  struct Case {
    const char* label;
    bool by_stop;         // the stop signal ends the wait at 5 s, else the deadline
    Duration returns_at;  // when WaitForState returns
    const char* error;
  };
  // In the deadline case the answer is settled at the end of the grace period, 10 + 30 = 40 s; in
  // the stop case it is settled as soon as the signal fires at 5 s, with no grace period.
  const Case cases[] = {
      {"deadline", false, Sec(40),
       "timeout while waiting for state to become 'ready' (last state: 'creating', timeout: "
       "10s)"},
      {"stop", true, Sec(5),
       "operation interrupted while waiting for state to become 'ready' (last state: "
       "'creating')"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test_support::VirtualTime local;
    auto clock = local.clock;
    bool had_cancel = false;
    int calls = 0;
    StateChangeConf conf;
    conf.pending = {"creating"};
    conf.target = {"ready"};
    conf.timeout = seconds(10);
    conf.context = local.Context(/*stoppable=*/true);
    // Captures by reference, which works because WaitForState returns only after the running
    // refresh has ended.
    conf.refresh = [&]() -> RefreshResult {
      if (++calls == 1) return Obj("creating");
      // The second call hangs as a request without an answer does: until
      // the thread's refresh cancel fires.
      base::StopSignal* cancel = base::CurrentRefreshCancel();
      had_cancel = cancel != nullptr;
      // Without a cancel nothing would ever end the wait below. Answering a pending state lets the
      // test fail on had_cancel instead of hanging.
      if (cancel == nullptr) return Obj("creating");
      std::mutex mu;
      std::condition_variable cv;
      bool fired = false;
      // Declared after mu, cv and fired, so it is destroyed before them; its callback refers to
      // all three. The lock is declared later still, so mu is already released when the
      // registration goes.
      base::StopSignal::Registration wake = cancel->OnFire([&] {
        std::lock_guard<std::mutex> g(mu);
        fired = true;
        cv.notify_all();
      });
      std::unique_lock<std::mutex> lock(mu);
      // Looks at the signal again after registering, so that a cancel fired before the
      // registration is not missed.
      fired = fired || cancel->fired();
      if (c.by_stop) {
        // Stops the wait at 5 s while this refresh hangs.
        clock->WaitFor(lock, cv, seconds(5) - milliseconds(200), [] { return false; });
        // mu must be free while the signal fires: the callback above locks it, and a std::mutex
        // cannot be taken twice by one thread.
        lock.unlock();
        local.stop->Fire();
        lock.lock();
      }
      // Has no time limit, so only the cancel can end it. The predicate also covers a cancel that
      // fired while mu was released above.
      clock->WaitUntil(lock, cv, kNever, [&] { return fired; });
      return Obj("ready");  // dropped: the wait has its answer
    };
    WaitOutcome out = conf.WaitForState();
    EXPECT_EQ(out.error.message(), c.error);
    EXPECT_TRUE(had_cancel);
    EXPECT_EQ(local.Now(), c.returns_at);
    EXPECT_EQ(calls, 2);
  }
}

// An error that arrives after the deadline does not replace the timeout, as it would before it; it
// is appended to the timeout's message. The refresh ends at 0.2 + 20 = 20.2 s and the wait ends
// with it, without using up the grace period.
TEST_F(WaitForStateTest, WorkerEndingInTheGracePeriodEndsItWithTheLastError) {
  Script script =
      Play({{Obj("creating")}, {test_support::Failed("creating", "read failed"), seconds(20)}});
  StateChangeConf conf = Conf(script, {"creating"}, {"ready"});
  conf.timeout = seconds(10);
  WaitOutcome out = conf.WaitForState();
  EXPECT_EQ(out.error.message(),
            "timeout while waiting for state to become 'ready' (last state: 'creating', "
            "timeout: 10s): read failed");
  EXPECT_EQ(vt.Now(), Sec(20.2));
  EXPECT_EQ(vt.WhenLogged("[ERROR] WaitForState exceeded refresh grace period"), Duration(-1));
}

// Calling an empty std::function would throw std::bad_function_call; the wait answers with an
// error status instead.
TEST_F(WaitForStateTest, MissingRefreshIsAnError) {
  StateChangeConf conf;
  conf.target = {"ready"};
  conf.context = vt.Context();
  EXPECT_FALSE(conf.WaitForState().error.ok());
}

// The machine's clock, with short pauses.
TEST(WaitForStateRealTime, ReachesTheTarget) {
  int calls = 0;
  StateChangeConf conf;
  conf.pending = {"creating"};
  conf.target = {"ready"};
  // Replaces the doubling pauses, so the two pending results cost about 10 ms.
  conf.poll_interval = milliseconds(5);
  conf.timeout = minutes(1);
  conf.refresh = [&calls]() -> RefreshResult {
    return ++calls < 3 ? Obj("creating") : Obj("ready");
  };
  // Discards the log lines.
  conf.context.log = [](std::string_view) {};
  WaitOutcome out = conf.WaitForState();
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(StateOf(out.result), "ready");
  EXPECT_EQ(calls, 3);
}

// The message names 'creating', so at least one refresh must have finished within the 30 ms.
TEST(WaitForStateRealTime, TimesOut) {
  StateChangeConf conf;
  conf.pending = {"creating"};
  conf.target = {"ready"};
  conf.poll_interval = milliseconds(5);
  conf.timeout = milliseconds(30);
  conf.refresh = [] { return Obj("creating"); };
  conf.context.log = [](std::string_view) {};
  EXPECT_EQ(conf.WaitForState().error.message(),
            "timeout while waiting for state to become 'ready' (last state: 'creating', "
            "timeout: 30ms)");
}

// With a pool on the machine's clock, waits run their refreshes on the
// pool's threads, one thread for waits one after another, and keep every
// answer: the target, the deadline (with a refresh still running at it,
// whose result the grace period takes) and the stop signal.
TEST(WaitForStateRealTime, PooledWorkersKeepTheAnswers) {
  auto pool = std::make_shared<WorkerPool>();
  std::set<std::thread::id> ran_on;
  // Guards ran_on here, and timed_out further down.
  std::mutex mu;
  auto note = [&] {
    std::lock_guard<std::mutex> g(mu);
    ran_on.insert(std::this_thread::get_id());
  };
  // Each conf gets the same pool, which is what lets the thread count at the end say something
  // about reuse.
  auto conf_with = [&](StateRefreshFunc refresh, Duration timeout) {
    StateChangeConf conf;
    conf.pending = {"creating"};
    conf.target = {"ready"};
    conf.poll_interval = milliseconds(5);
    conf.timeout = timeout;
    conf.refresh = std::move(refresh);
    conf.context.log = [](std::string_view) {};
    conf.context.workers = pool;
    return conf;
  };

  int calls = 0;
  StateChangeConf reach = conf_with(
      [&]() -> RefreshResult {
        note();
        return ++calls < 3 ? Obj("creating") : Obj("ready");
      },
      minutes(1));
  WaitOutcome out = reach.WaitForState();
  ASSERT_TRUE(out.error.ok()) << out.error.message();
  EXPECT_EQ(StateOf(out.result), "ready");

  bool had_cancel = false;
  std::condition_variable timed_out_cv;
  bool timed_out = false;
  // The only refresh of this wait blocks until the deadline has been logged. The 'creating' in the
  // expected message can therefore come only from an answer taken in the grace period.
  StateChangeConf hang = conf_with(
      [&]() -> RefreshResult {
        note();
        had_cancel = base::CurrentRefreshCancel() != nullptr;
        // Runs past the deadline: answers once the waiter has logged it.
        std::unique_lock<std::mutex> lock(mu);
        // The predicate covers a deadline logged before this line is reached. note() has released
        // mu by now, so locking it again does not deadlock.
        timed_out_cv.wait(lock, [&] { return timed_out; });
        return Obj("creating");
      },
      milliseconds(30));
  // Replaces the silent log from conf_with and uses the waiter's own timeout line as the cue that
  // lets the blocked refresh go.
  hang.context.log = [&](std::string_view line) {
    if (line.find("WaitForState timeout after") == std::string_view::npos) return;
    std::lock_guard<std::mutex> g(mu);
    timed_out = true;
    timed_out_cv.notify_all();
  };
  EXPECT_EQ(hang.WaitForState().error.message(),
            "timeout while waiting for state to become 'ready' (last state: 'creating', "
            "timeout: 30ms)");
  EXPECT_TRUE(had_cancel);

  auto stop = std::make_shared<base::StopSignal>();
  int stopped_calls = 0;
  StateChangeConf stopped = conf_with(
      [&]() -> RefreshResult {
        note();
        // The first call has already reported "creating", which is the last state the error names.
        if (++stopped_calls == 2) stop->Fire();  // while the second read runs
        return Obj("creating");
      },
      minutes(1));
  stopped.context.stop = stop;
  EXPECT_EQ(stopped.WaitForState().error.message(),
            "operation interrupted while waiting for state to become 'ready' (last state: "
            "'creating')");

  // Three waits ran one after another, so one pool thread served them all, and it was not the
  // thread that called WaitForState.
  EXPECT_EQ(ran_on.size(), 1u);
  EXPECT_EQ(ran_on.count(std::this_thread::get_id()), 0u);
  EXPECT_EQ(pool->ThreadCount(), 1u);
}

}  // namespace
}  // namespace waits
