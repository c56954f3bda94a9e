// Runs a graph of tasks with at most N at a time: a task starts once every
// task it comes after has succeeded; a task after one that failed (or was
// skipped, or never started) is skipped; once a stop is requested no new
// task starts and the running ones are waited for. Among the tasks that are
// free to start, the one listed first goes first.
//
// A task holds one of the N places only while its body runs. A task started
// through `start` may end later, from any thread, by calling its TaskDone:
// its place is free again as soon as `start` returns (so a task waiting for
// its state to reach the disk does not keep the next call from starting),
// and what comes after it starts once it has ended.
//
// Threading: Run blocks its caller until every started task has ended;
// bodies run on worker threads started through the clock (so that virtual
// time in tests sees them), each body on one thread. `stopped` is polled
// from worker threads. A wake-up goes to one idle worker per task that
// became free to start, never to all of them.
#ifndef VD_TOOLS_DEVHOST_SCHEDULER_H_
#define VD_TOOLS_DEVHOST_SCHEDULER_H_

#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "toolkit/waits/clock.h"

namespace devhost {

// Ends a task begun by Task::start; must be called exactly once, from any
// thread, at any time (also before `start` returns).
using TaskDone = std::function<void(base::Status)>;

struct Task {
  std::string name;           // for messages
  std::vector<size_t> after;  // indexes of the tasks this one waits for
  // The body, ending with the task (null: an empty task that succeeds).
  std::function<base::Status()> run;
  // Used instead of `run` when set: the body, which hands the task's end to
  // `done`.
  std::function<void(TaskDone done)> start = nullptr;
};

enum class TaskOutcome {
  kSucceeded,
  kFailed,
  kSkipped,     // a task it waited for did not succeed
  kNotStarted,  // a stop came before it could start
};

struct SchedulerOptions {
  int parallelism = 10;              // at least 1
  waits::Clock* clock = nullptr;  // null: the system clock
  // True once the run should stop starting tasks.
  std::function<bool()> stopped;
};

// Runs `tasks`; the outcome of each by index. Fails without running
// anything when an index is out of range or the tasks wait in a cycle.
base::Result<std::vector<TaskOutcome>> RunTasks(const std::vector<Task>& tasks,
                                                const SchedulerOptions& options);

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_SCHEDULER_H_
