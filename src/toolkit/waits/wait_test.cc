/*
 * Checks Retry and the two helpers that build a RetryError: the times of the attempts, which error
 * is answered, and what an attempt finishing after the deadline still changes. Attempts plays a
 * list of outcomes as the retried function and notes the virtual time of each call. Retry runs it
 * through the wait for a state, so the grace period of 30 seconds applies here as well. One last
 * test runs on the machine's clock.
 */
#include "toolkit/waits/wait.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "toolkit/waits/errors.h"
#include "toolkit/waits/wait_testing.h"

namespace waits {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::seconds;
using test_support::Sec;
using test_support::Seconds;

// A retry function that plays `outcomes` (the last one again and again),
// each call taking `takes[i]` of virtual time, and records its call times.
class Attempts {
 public:
  struct Outcome {
    // Needed because Func declares an Outcome before it picks one.
    Outcome() = default;
    // Not explicit, so that the helpers and test tables can write an outcome as a braced list.
    Outcome(std::optional<RetryError> r, Duration t = Duration(0))  // NOLINT
        : result(std::move(r)), takes(t) {}

    // Empty for an attempt that succeeds.
    std::optional<RetryError> result;
    Duration takes{0};
  };

  Attempts(std::shared_ptr<Clock> clock, std::vector<Outcome> outcomes)
      : s_(std::make_shared<State>()) {
    s_->clock = std::move(clock);
    s_->outcomes = std::move(outcomes);
  }

  // The returned function holds the shared state and not the Attempts object, so calls made on the
  // worker thread show up in Calls().
  RetryFunc Func() const {
    auto s = s_;
    return [s]() {
      Outcome o;
      {
        std::lock_guard<std::mutex> g(s->mu);
        s->calls.push_back(s->clock->Now());
        // The call has just been added, so the size is at least 1. With three outcomes, call 1
        // picks index 0 and call 5 picks min(5, 3) - 1 = 2, the last one. The list must not be
        // empty: 0 - 1 would wrap around to a huge index.
        o = s->outcomes[std::min(s->calls.size(), s->outcomes.size()) - 1];
      }
      // Sleeps after releasing mu, so that Calls() is not blocked meanwhile. The recorded time is
      // the start of the attempt, not its end.
      s->clock->SleepFor(o.takes);
      return o.result;
    };
  }

  std::vector<Duration> Calls() const {
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->calls;
  }

 private:
  // Shared by the function on the worker thread and the test's thread. mu guards calls; outcomes
  // does not change once the constructor is done.
  struct State {
    std::shared_ptr<Clock> clock;
    std::vector<Outcome> outcomes;
    std::mutex mu;
    std::vector<Duration> calls;
  };
  std::shared_ptr<State> s_;
};

const base::Status kE = base::Status::Error("space 12 is not visible yet");

Attempts::Outcome Again(Duration takes = Duration(0)) { return {RetryableError(kE), takes}; }
Attempts::Outcome GiveUp() { return {NonRetryableError(kE)}; }
Attempts::Outcome Success(Duration takes = Duration(0)) { return {std::nullopt, takes}; }

class RetryTest : public ::testing::Test {
 protected:
  Attempts Play(std::vector<Attempts::Outcome> outcomes) {
    return Attempts(vt.clock, std::move(outcomes));
  }
  test_support::VirtualTime vt;
};

// The pauses are 0.5 and 1 s, so the calls come at 0, 0.5 and 1.5 s, and the success ends the wait
// at that moment.
TEST_F(RetryTest, SucceedsAfterTwoRetryableFailures) {
  Attempts a = Play({Again(), Again(), Success()});
  EXPECT_TRUE(Retry(minutes(1), a.Func(), vt.Context()).ok());
  EXPECT_EQ(a.Calls(), Seconds({0, 0.5, 1.5}));
  EXPECT_EQ(vt.Now(), Sec(1.5));
}

// The pauses 0.5, 1, 2, 4 and 8 s add up to 15.5 s, and from there on they are 10 s. The call
// after 55.5 s would come at 65.5 s, behind the one-minute deadline.
TEST_F(RetryTest, CallsAtHalfASecondThenDoublingUpToTenSeconds) {
  Attempts a = Play({Again()});
  base::Status err = Retry(minutes(1), a.Func(), vt.Context());
  EXPECT_EQ(a.Calls(), Seconds({0, 0.5, 1.5, 3.5, 7.5, 15.5, 25.5, 35.5, 45.5, 55.5}));
  // The deadline answers the function's last error, not a timeout.
  EXPECT_EQ(err.message(), kE.message());
  EXPECT_EQ(err.detail_as<TimeoutError>(), nullptr);
  EXPECT_EQ(vt.Now(), Sec(60));
}

TEST_F(RetryTest, NonRetryableErrorEndsAtOnce) {
  Attempts a = Play({GiveUp()});
  EXPECT_EQ(Retry(minutes(5), a.Func(), vt.Context()).message(), kE.message());
  EXPECT_EQ(a.Calls(), Seconds({0}));
  EXPECT_EQ(vt.Now(), Sec(0));
}

// An OK status together with "do not retry" would look like a success to the caller, so Retry puts
// an error of its own in its place.
TEST_F(RetryTest, GivingUpWithoutAnErrorIsStillAFailure) {
  Attempts a = Play({{RetryError{base::Status(), false}}});
  base::Status err = Retry(minutes(5), a.Func(), vt.Context());
  EXPECT_EQ(err.message(), "retry function gave up without an error");
  EXPECT_EQ(a.Calls().size(), 1u);
}

// The second attempt starts at 0.5 s and ends at 20.5 s, after the deadline at 10 s but before the
// grace period ends at 40 s. A success clears the recorded error, and a retryable failure replaces
// it.
TEST_F(RetryTest, AttemptFinishingInTheGracePeriodDecides) {
  struct Case {
    const char* name;
    Attempts::Outcome late;
    std::string want;  // "" for success
  };
  for (const Case& c : {Case{"success", Success(seconds(20)), ""},
                        Case{"retryable", Again(seconds(20)), kE.message()}}) {
    SCOPED_TRACE(c.name);
    test_support::VirtualTime local;
    // The first error has a text of its own, so the test can tell whether the late attempt took
    // its place.
    Attempts a(local.clock, {{RetryableError(base::Status::Error("first"))}, c.late});
    base::Status err = Retry(seconds(10), a.Func(), local.Context());
    EXPECT_EQ(err.message(), c.want);
    EXPECT_EQ(a.Calls(), Seconds({0, 0.5}));
  }
}

// The answer is settled at 10 + 30 = 40 s, and Retry then marks it as given, so the error arriving
// at 100 s is not recorded. With no recorded error, the timeout itself is what remains to answer.
TEST_F(RetryTest, FunctionThatNeverReturnsInTimeGivesTimeoutError) {
  // The first call outlasts deadline and grace period; its late error is not
  // what Retry answers.
  Attempts a = Play({Again(seconds(100))});
  base::Status err = Retry(seconds(10), a.Func(), vt.Context());
  EXPECT_EQ(err.message(), "timeout while waiting for state to become 'success' (timeout: 10s)");
  EXPECT_NE(err.detail_as<TimeoutError>(), nullptr);
  EXPECT_EQ(vt.WhenLogged("[ERROR] WaitForState exceeded refresh grace period"), Sec(40));
  EXPECT_EQ(a.Calls(), Seconds({0}));
}

TEST_F(RetryTest, ErrorHelpersTreatOkAsSuccess) {
  EXPECT_FALSE(RetryableError(base::Status()).has_value());
  EXPECT_FALSE(NonRetryableError(base::Status()).has_value());
  std::optional<RetryError> r = RetryableError(kE);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->retryable);
  EXPECT_EQ(r->err.message(), kE.message());
  EXPECT_FALSE(NonRetryableError(kE)->retryable);
}

// nullptr becomes an empty std::function, which Retry turns down before it starts a wait.
TEST_F(RetryTest, MissingFunctionIsAnError) {
  EXPECT_FALSE(Retry(seconds(1), nullptr, vt.Context()).ok());
}

// The second attempt follows after the real half-second pause, so this test takes about that long.
TEST(RetryRealTime, RetriesThenSucceeds) {
  std::atomic<int> calls{0};
  WaitContext ctx;
  ctx.log = [](std::string_view) {};
  base::Status err = Retry(
      minutes(1),
      [&calls]() -> std::optional<RetryError> {
        if (++calls < 2) return RetryableError(kE);
        return std::nullopt;
      },
      ctx);
  EXPECT_TRUE(err.ok()) << err.message();
  EXPECT_EQ(calls.load(), 2);
}

}  // namespace
}  // namespace waits
