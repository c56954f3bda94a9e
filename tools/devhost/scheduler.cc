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
    resource::Clock& clock = *clock_;
    const size_t workers =
        std::min(tasks_.size(), static_cast<size_t>(std::max(1, options_.parallelism)));
    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (size_t i = 0; i < workers; ++i) threads.push_back(clock.StartThread([this] { Work(); }));
    for (std::thread& t : threads) t.join();
    return outcome_;
  }

 private:
  enum State { kWaiting, kRunning, kDone };

  bool Stopped() const { return options_.stopped && options_.stopped(); }

  // Worker loop: take the first ready task, run it, release its dependents.
  void Work() {
    std::unique_lock<std::mutex> lock(mu_);
    while (true) {
      // Idle workers wait through the clock, so that virtual time knows
      // they are blocked.
      clock_->WaitUntil(lock, cv_, resource::kNever,
                        [&] { return !ready_.empty() || running_ == 0 || Stopped(); });
      if (Stopped() || ready_.empty()) {
        if (running_ == 0 || Stopped()) {
          cv_.notify_all();
          return;
        }
        continue;
      }
      const size_t i = *ready_.begin();
      ready_.erase(ready_.begin());
      state_[i] = kRunning;
      ++running_;
      lock.unlock();
      base::Status st = tasks_[i].run ? tasks_[i].run() : base::Status::OK();
      lock.lock();
      --running_;
      state_[i] = kDone;
      outcome_[i] = st.ok() ? TaskOutcome::kSucceeded : TaskOutcome::kFailed;
      if (st.ok()) {
        for (size_t d : dependents_[i]) {
          if (--waiting_for_[d] == 0 && state_[d] == kWaiting) ready_.insert(d);
        }
      } else {
        Skip(i);
      }
      cv_.notify_all();
    }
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
  const std::shared_ptr<resource::Clock> system_clock_ = resource::SystemClock();
  resource::Clock* const clock_ = options_.clock ? options_.clock : system_clock_.get();
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TaskOutcome> outcome_;             // guarded by mu_
  std::vector<State> state_;                     // guarded by mu_
  std::vector<size_t> waiting_for_;              // guarded by mu_
  std::vector<std::vector<size_t>> dependents_;  // constant after construction
  std::set<size_t> ready_;                       // guarded by mu_
  size_t running_ = 0;                           // guarded by mu_
};

}  // namespace

base::Result<std::vector<TaskOutcome>> RunTasks(const std::vector<Task>& tasks,
                                                const SchedulerOptions& options) {
  VD_RETURN_IF_ERROR(CheckGraph(tasks));
  if (tasks.empty()) return std::vector<TaskOutcome>{};
  return Run(tasks, options).Go();
}

}  // namespace devhost
