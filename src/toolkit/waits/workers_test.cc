#include "toolkit/waits/workers.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace waits {
namespace {

// Holds every job that waits on it until Open, so that jobs run at once.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
  }
  void AwaitWaiting(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(WorkerPoolTest, JobsOneAfterAnotherShareOneThread) {
  WorkerPool pool;
  std::set<std::thread::id> ran_on;
  for (int i = 0; i < 5; ++i) {
    std::thread::id id;
    pool.Run([&id] { id = std::this_thread::get_id(); }).Wait();
    ran_on.insert(id);
  }
  EXPECT_EQ(ran_on.size(), 1u);
  EXPECT_EQ(pool.ThreadCount(), 1u);
  EXPECT_EQ(ran_on.count(std::this_thread::get_id()), 0u);
}

// Jobs at once each get a thread; once they end, the pool keeps max_idle of
// them and ends the rest.
TEST(WorkerPoolTest, BusyThreadsAreAddedAndIdleOnesKeptUpToTheLimit) {
  WorkerPool pool(/*max_idle=*/2);
  Gate gate;
  std::vector<WorkerPool::Ticket> tickets;
  for (int i = 0; i < 4; ++i) tickets.push_back(pool.Run([&gate] { gate.Pass(); }));
  gate.AwaitWaiting(4);  // all four run at once
  EXPECT_EQ(pool.ThreadCount(), 4u);
  gate.Open();
  for (auto& t : tickets) t.Wait();
  EXPECT_EQ(pool.ThreadCount(), 2u);
  // The kept threads serve the next jobs.
  pool.Run([] {}).Wait();
  EXPECT_EQ(pool.ThreadCount(), 2u);
}

// Nothing of a job outlives its ticket: what it captured is destroyed
// before Wait returns, and a ticket left alone waits when it goes.
TEST(WorkerPoolTest, TicketEndsAfterTheJobAndItsCaptures) {
  WorkerPool pool;
  for (bool explicit_wait : {true, false}) {
    SCOPED_TRACE(explicit_wait ? "Wait" : "destructor");
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    bool ran = false;
    Gate gate;
    // Lets the job end only once it runs, so the ticket may well be waited
    // for while the job still holds its captures.
    std::thread opener([&gate] {
      gate.AwaitWaiting(1);
      gate.Open();
    });
    {
      WorkerPool::Ticket t = pool.Run([held = std::move(held), &ran, &gate] {
        gate.Pass();
        ran = *held == 7;
      });
      if (explicit_wait) t.Wait();
    }
    EXPECT_TRUE(ran);
    EXPECT_TRUE(watch.expired());
    opener.join();
  }
}

// A pool goes with its idle threads; a moved ticket is waited for once.
TEST(WorkerPoolTest, MovedTicketAndPoolEndCleanly) {
  auto pool = std::make_unique<WorkerPool>();
  Gate gate;
  WorkerPool::Ticket a = pool->Run([&gate] { gate.Pass(); });
  WorkerPool::Ticket b = std::move(a);
  a.Wait();  // nothing to wait for: it was moved
  gate.Open();
  b.Wait();
  b.Wait();  // once is enough
  pool.reset();
}

}  // namespace
}  // namespace waits
