// Threads for the workers of state-change waits, kept between waits: a
// provider confirms every create and delete with a wait, and starting (and
// tearing down) a thread for each of them costs more than the wait's own
// work. A WorkerPool hands each job to an idle thread, or to a new one when
// all are busy, and keeps at most `max_idle` threads waiting for the next.
//
// Threading: Run and Ticket::Wait may be called from any thread. The pool's
// owner holds it by shared_ptr; the destructor joins every thread, so every
// ticket must have been waited for before the last owner lets go.
#ifndef VD_TOOLKIT_WAITS_WORKERS_H_
#define VD_TOOLKIT_WAITS_WORKERS_H_

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace waits {

class WorkerPool {
  struct Worker;

 public:
  // Ends when its job has ended; a ticket must be waited for once.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(Ticket&& other) noexcept;
    Ticket& operator=(Ticket&& other) noexcept;
    ~Ticket();  // waits, if nobody did

    // Blocks until the job has returned and everything it captured is
    // destroyed, then gives its thread back to the pool.
    void Wait();

   private:
    friend class WorkerPool;
    Ticket(WorkerPool* pool, Worker* worker) : pool_(pool), worker_(worker) {}
    WorkerPool* pool_ = nullptr;
    Worker* worker_ = nullptr;
  };

  explicit WorkerPool(size_t max_idle = kDefaultMaxIdle);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Starts `job` on a thread of the pool. Throws std::system_error when a
  // new thread is needed and the system cannot start one.
  [[nodiscard]] Ticket Run(std::function<void()> job);

  // Threads the pool has now, busy or idle (for tests).
  size_t ThreadCount();

  // More than the host's calls at once (10) leave idle together.
  static constexpr size_t kDefaultMaxIdle = 16;

 private:
  struct Worker {
    std::mutex mu;
    std::condition_variable cv;
    std::function<void()> job;  // guarded by mu; set by Run, taken by the thread
    bool finished = true;       // guarded by mu; the last job and its captures are gone
    bool quit = false;          // guarded by mu
    std::thread thread;         // set once at the start, joined by the pool
  };

  static void Loop(Worker* w);
  // Gives a finished worker back: kept idle, or ended when enough are idle.
  void Return(Worker* w);
  void Retire(Worker* w);

  const size_t max_idle_;
  std::mutex mu_;
  std::vector<std::unique_ptr<Worker>> all_;  // guarded by mu_
  std::vector<Worker*> idle_;                 // guarded by mu_
};

}  // namespace waits

#endif  // VD_TOOLKIT_WAITS_WORKERS_H_
