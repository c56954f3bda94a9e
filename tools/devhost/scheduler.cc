#include "scheduler.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/format.h"
#include "graph.h"

namespace devhost {
namespace {

base::Status CheckGraph(const std::vector<Task>& tasks) {
  DependencyGraph g;
  for (size_t i = 0; i < tasks.size(); ++i) {
    const std::string self = std::to_string(i);
    g.AddNode(self);
    for (size_t a : tasks[i].after) {
      if (a >= tasks.size()) {
        return base::Status::Error(
            base::Format("task %s waits for a task that does not exist", tasks[i].name));
      }
      g.AddEdge(self, std::to_string(a));
    }
  }
  std::vector<std::string> cycle = g.FindCycle();
  if (cycle.empty()) return base::Status::OK();
  for (std::string& c : cycle) c = tasks[std::stoul(c)].name;
  return base::Status::Error("dependency cycle: " + CycleText(cycle));
}

class Run {
 public:
  Run(const std::vector<Task>& tasks, const SchedulerOptions& options)
      : tasks_(tasks),
        options_(options),
        outcome_(tasks.size(), TaskOutcome::kNotStarted),
        state_(tasks.size(), kWaiting),
        waiting_for_(tasks.size(), 0),
        dependents_(tasks.size()) {
    for (size_t i = 0; i < tasks.size(); ++i) {
      std::set<size_t> unique(tasks[i].after.begin(), tasks[i].after.end());
      waiting_for_[i] = unique.size();
      for (size_t a : unique) dependents_[a].push_back(i);
    }
    for (size_t i = 0; i < tasks.size(); ++i) {
      if (waiting_for_[i] == 0) ready_.insert(i);
    }
  }

  std::vector<TaskOutcome> Go() {
    waits::Clock& clock = *clock_;
    const size_t workers =
        std::min(tasks_.size(), static_cast<size_t>(std::max(1, options_.parallelism)));
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (size_t i = 0; i < workers; ++i) threads.push_back(clock.StartThread([this] { Work(); }));
    for (std::thread& t : threads) t.join();
    // Tasks begun through `start` may still be ending on other threads.
    std::unique_lock<std::mutex> lock(mu_);
    clock.WaitUntil(lock, cv_, waits::kNever, [&] { return unfinished_ == 0; });
    return outcome_;
  }

 private:
  enum State { kWaiting, kRunning, kDone };

  bool Stopped() const { return options_.stopped && options_.stopped(); }

  // Worker loop: take the first ready task, run its body, and go on.
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      // Idle workers wait through the clock, so that virtual time knows
      // they are blocked. With nothing ready and nothing unfinished, nothing
      // can become ready any more.
      clock_->WaitUntil(lock, cv_, waits::kNever,
                        [&] { return !ready_.empty() || unfinished_ == 0 || Stopped(); });
      if (Stopped() || ready_.empty()) {
        cv_.notify_all();
        return;
      }
      const size_t i = *ready_.begin();
      ready_.erase(ready_.begin());
      state_[i] = kRunning;
      ++unfinished_;
      lock.unlock();
      const Task& task = tasks_[i];
      if (task.start) {
        task.start([this, i](base::Status st) { End(i, st, false); });
      } else {
        End(i, task.run ? task.run() : base::Status::OK(), true);
      }
      lock.lock();
    }
  }

  // Records the end of task `i` and wakes one idle worker per task it made
  // ready (`from_worker`: the calling worker takes one of them itself).
  void End(size_t i, const base::Status& st, bool from_worker) {
    std::lock_guard<std::mutex> lock(mu_);
    --unfinished_;
    state_[i] = kDone;
    outcome_[i] = st.ok() ? TaskOutcome::kSucceeded : TaskOutcome::kFailed;
    size_t woken = 0;
    if (st.ok()) {
      for (size_t d : dependents_[i]) {
        if (--waiting_for_[d] == 0 && state_[d] == kWaiting) {
          ready_.insert(d);
          ++woken;
        }
      }
    } else {
      Skip(i);
    }
    if (unfinished_ == 0 && (ready_.empty() || Stopped())) {
      // The run is over (or stopping): every worker and Go must see it.
      cv_.notify_all();
      return;
    }
    if (Stopped()) {
      cv_.notify_all();
      return;
    }
    if (from_worker && woken > 0) --woken;
    for (size_t k = 0; k < woken; ++k) cv_.notify_one();
  }

  // Marks everything downstream of `i` as skipped.
  void Skip(size_t i) {
    for (size_t d : dependents_[i]) {
      if (state_[d] != kWaiting) continue;
      state_[d] = kDone;
      outcome_[d] = TaskOutcome::kSkipped;
      ready_.erase(d);
      Skip(d);
    }
  }

  const std::vector<Task>& tasks_;
  const SchedulerOptions& options_;
  const std::shared_ptr<waits::Clock> system_clock_ = waits::SystemClock();
  waits::Clock* const clock_ = options_.clock ? options_.clock : system_clock_.get();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TaskOutcome> outcome_;             // guarded by mu_
  std::vector<State> state_;                     // guarded by mu_
  std::vector<size_t> waiting_for_;              // guarded by mu_
  std::vector<std::vector<size_t>> dependents_;  // constant after construction
  std::set<size_t> ready_;                       // guarded by mu_
  size_t unfinished_ = 0;                        // guarded by mu_; tasks begun and not yet ended
};

}  // namespace

base::Result<std::vector<TaskOutcome>> RunTasks(const std::vector<Task>& tasks,
                                                const SchedulerOptions& options) {
  VD_RETURN_IF_ERROR(CheckGraph(tasks));
  if (tasks.empty()) return std::vector<TaskOutcome>{};
  return Run(tasks, options).Go();
}

}  // namespace devhost
