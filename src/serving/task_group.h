// A set of threads that one owner starts and, at its end, joins. Threads
// that finish early are joined by the next Spawn or by Join, so a long-lived
// owner that starts many short tasks does not collect finished threads.
//
// Threading: Spawn and Join may be called from any thread, but not from a
// task of the same group (a task cannot join itself). The destructor joins.
#ifndef VD_SERVING_TASK_GROUP_H_
#define VD_SERVING_TASK_GROUP_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace serving {

class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Join(); }

  // Runs `task` on a new thread owned by the group.
  void Spawn(std::function<void()> task);
  // Waits until every task has finished, including tasks spawned meanwhile.
  void Join();
  // Number of tasks still running.
  size_t Running();

 private:
  void Finish(uint64_t id);
  void ReapLocked(std::vector<std::thread>* out);

  std::mutex mu_;
  std::condition_variable idle_;             // signalled when running_ empties
  uint64_t next_id_ = 0;                     // guarded by mu_
  std::map<uint64_t, std::thread> running_;  // guarded by mu_
  std::vector<std::thread> finished_;        // guarded by mu_; to be joined
};

}  // namespace serving

#endif  // VD_SERVING_TASK_GROUP_H_
