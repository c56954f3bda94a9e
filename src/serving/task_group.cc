/*
 * A thread cannot join itself, so each moves its own handle from running_ to finished_ as its last
 * step; later calls collect those handles under mu_ and join them once it is released.
 */
#include "serving/task_group.h"

#include <utility>

namespace serving {

void TaskGroup::Spawn(std::function<void()> task) {
  std::vector<std::thread> reaped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    ReapLocked(&reaped);
    const uint64_t id = next_id_++;
    // The thread is filed before it can finish: it blocks on mu_ in Finish
    // until this block has released the lock.
    running_.emplace(id, std::thread([this, id, task = std::move(task)] {
                       task();
                       Finish(id);
                     }));
  }
  for (std::thread& t : reaped) t.join();
}

void TaskGroup::Finish(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = running_.find(id);
  // Erasing a handle that is still joinable would terminate the process, so it is moved out first.
  finished_.push_back(std::move(it->second));
  running_.erase(it);
  if (running_.empty()) idle_.notify_all();
}

void TaskGroup::ReapLocked(std::vector<std::thread>* out) {
  for (std::thread& t : finished_) out->push_back(std::move(t));
  finished_.clear();
}

void TaskGroup::Join() {
  std::vector<std::thread> reaped;
  {
    std::unique_lock<std::mutex> lock(mu_);
    // The last handle is in finished_ before running_ empties, so the reap below misses none.
    idle_.wait(lock, [this] { return running_.empty(); });
    ReapLocked(&reaped);
  }
  for (std::thread& t : reaped) t.join();
}

size_t TaskGroup::Running() {
  std::lock_guard<std::mutex> lock(mu_);
  // Finished threads still awaiting their join are not counted.
  return running_.size();
}

}  // namespace serving
