/*
 * Runs small hand-built task graphs through RunTasks and compares the outcome of each task by
 * index, and often the order in which bodies ran as well. The bodies write to locals of the test
 * that they capture by reference, which works because RunTasks returns only after the started
 * tasks have ended. Tests that need a fixed order set the parallelism to 1; the others guard what
 * their bodies share with an atomic or a mutex.
 */
#include "scheduler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace devhost {
namespace {

using ::testing::ElementsAre;

// With one worker the lowest ready index goes first. At the start 1 and 3 are ready, so "b" runs;
// that frees 2, which beats 3, so "c" runs; that frees 0, so "a" runs, and "d" comes last.
TEST(Scheduler, OneAtATimeFollowsDependenciesThenListOrder) {
  std::vector<std::string> started;
  auto task = [&](std::string name, std::vector<size_t> after) {
    // `started` needs no lock: the single worker makes all the pushes, and it has been joined
    // before the test reads the list.
    return Task{name, std::move(after), [&started, name] {
                  started.push_back(name);
                  return base::Status::OK();
                }};
  };
  // 0 waits for 2, 1 for nothing, 2 for 1, 3 for nothing.
  std::vector<Task> tasks = {task("a", {2}), task("b", {}), task("c", {1}), task("d", {})};
  SchedulerOptions o;
  o.parallelism = 1;
  auto r = RunTasks(tasks, o);
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(started, ElementsAre("b", "c", "a", "d"));
  EXPECT_THAT(*r, ElementsAre(TaskOutcome::kSucceeded, TaskOutcome::kSucceeded,
                              TaskOutcome::kSucceeded, TaskOutcome::kSucceeded));
}

TEST(Scheduler, FailureSkipsEverythingDownstreamOnly) {
  std::atomic<int> ran{0};
  auto ok = [&] {
    ++ran;
    return base::Status::OK();
  };
  // The last task waits for both 0 and 3. The success of 3 lowers its count from 2 to 1 at most,
  // so it cannot become ready, and the failure of 0 marks it skipped whichever of the two ends
  // first.
  std::vector<Task> tasks = {
      {"fails", {}, [] { return base::Status::Error("boom"); }},
      {"after-fail", {0}, ok},
      {"after-after", {1}, ok},
      {"independent", {}, ok},
      {"after-both", {0, 3}, ok},
  };
  auto r = RunTasks(tasks, SchedulerOptions{});
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(*r, ElementsAre(TaskOutcome::kFailed, TaskOutcome::kSkipped, TaskOutcome::kSkipped,
                              TaskOutcome::kSucceeded, TaskOutcome::kSkipped));
  // Only "independent" reaches the counting body; the three skipped tasks never run theirs.
  EXPECT_EQ(ran.load(), 1);
}

TEST(Scheduler, StopLetsRunningTasksFinishAndStartsNoMore) {
  std::atomic<bool> stop{false};
  // "second" is ready from the start and "third" becomes ready when "first" succeeds, yet both
  // keep kNotStarted because the stop is seen before the worker takes another task. A stop leaves
  // them not started rather than skipped.
  std::vector<Task> tasks = {
      {"first",
       {},
       [&] {
         stop = true;
         return base::Status::OK();
       }},
      {"second", {}, [] { return base::Status::OK(); }},
      {"third", {0}, [] { return base::Status::OK(); }},
  };
  SchedulerOptions o;
  // With a second worker, "second" could begin before "first" sets the flag.
  o.parallelism = 1;
  o.stopped = [&] { return stop.load(); };
  auto r = RunTasks(tasks, o);
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(
      *r, ElementsAre(TaskOutcome::kSucceeded, TaskOutcome::kNotStarted, TaskOutcome::kNotStarted));
}

TEST(Scheduler, RunsUpToParallelismAtOnce) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  int most = 0;
  bool paired = false;
  auto body = [&] {
    std::unique_lock<std::mutex> lock(mu);
    ++running;
    most = std::max(most, running);
    // Once set, `paired` stays true, so the later tasks pass the wait at once even if one of them
    // runs alone at the end.
    if (running >= 2) paired = true;
    cv.notify_all();
    // The first tasks wait until two run at once, which only happens if the
    // scheduler really runs two together. (The bound only keeps a broken
    // scheduler from hanging the test.)
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return paired; });
    --running;
    return base::Status::OK();
  };
  std::vector<Task> tasks;
  for (int i = 0; i < 6; ++i) tasks.push_back({"t" + std::to_string(i), {}, body});
  SchedulerOptions o;
  o.parallelism = 2;
  auto r = RunTasks(tasks, o);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(paired);
  // Exactly 2: less would mean the tasks never overlapped, more that the limit of 2 was broken.
  EXPECT_EQ(most, 2);
}

TEST(Scheduler, ATaskEndingLaterFreesItsPlaceButHoldsItsDependents) {
  // With one place: "slow" hands its end to another thread, which ends it
  // only once "free" has run: "free" can only run if the place came back
  // when slow's body returned, and "after" must still wait for slow's end.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> order;
  bool free_ran = false;
  std::thread ender;
  std::vector<Task> tasks = {
      {"slow",
       {},
       nullptr,
       [&](TaskDone done) {
         std::lock_guard<std::mutex> lock(mu);
         order.push_back("slow");
         // `done` is captured by copy because the parameter ends when this body returns, while the
         // thread calls it later. The new thread cannot record anything until this body releases
         // `mu`, so "slow" is first in the order.
         ender = std::thread([&, done] {
           {
             std::unique_lock<std::mutex> lock(mu);
             cv.wait_for(lock, std::chrono::seconds(30), [&] { return free_ran; });
             order.push_back("slow ends");
           }
           done(base::Status::OK());
         });
       }},
      {"after",
       {0},
       [&] {
         std::lock_guard<std::mutex> lock(mu);
         order.push_back("after");
         return base::Status::OK();
       }},
      {"free",
       {},
       [&] {
         std::lock_guard<std::mutex> lock(mu);
         order.push_back("free");
         free_ran = true;
         cv.notify_all();
         return base::Status::OK();
       }},
      {"after-failure", {4}, nullptr},
      {"fails-later", {}, nullptr, [](TaskDone done) { done(base::Status::Error("no")); }},
  };
  SchedulerOptions o;
  o.parallelism = 1;
  auto r = RunTasks(tasks, o);
  // Joined before the first ASSERT, since an early return would destroy a joinable std::thread and
  // end the process.
  ender.join();
  ASSERT_TRUE(r.ok());
  EXPECT_THAT(order, ElementsAre("slow", "free", "slow ends", "after"));
  EXPECT_THAT(*r,
              ElementsAre(TaskOutcome::kSucceeded, TaskOutcome::kSucceeded, TaskOutcome::kSucceeded,
                          TaskOutcome::kSkipped, TaskOutcome::kFailed));
}

TEST(Scheduler, RejectsCyclesAndBadIndexes) {
  // Each task waits for the other; the message names the tasks instead of giving their indexes and
  // repeats the first one to close the loop.
  std::vector<Task> cycle = {{"a", {1}, nullptr}, {"b", {0}, nullptr}};
  auto r = RunTasks(cycle, SchedulerOptions{});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "dependency cycle: a -> b -> a");
  // Index 5 in a list of one task is refused before any body runs.
  std::vector<Task> bad = {{"a", {5}, nullptr}};
  EXPECT_FALSE(RunTasks(bad, SchedulerOptions{}).ok());
  EXPECT_TRUE(RunTasks({}, SchedulerOptions{})->empty());
}

}  // namespace
}  // namespace devhost
