/*
 * Runs each job on a thread of its own and keeps that thread for later jobs. Run takes an idle
 * worker or starts a new one, stores the job under the worker's lock and wakes Loop, which runs it
 * and sets `finished`. The ticket's Wait blocks on that flag, then passes the worker to Return,
 * which parks it in idle_ or has Retire join it. all_ owns the workers, while idle_ only points at
 * them.
 */
#include "toolkit/waits/workers.h"

#include <algorithm>
#include <utility>

namespace waits {

WorkerPool::Ticket::Ticket(Ticket&& other) noexcept
    : pool_(std::exchange(other.pool_, nullptr)), worker_(std::exchange(other.worker_, nullptr)) {}

WorkerPool::Ticket& WorkerPool::Ticket::operator=(Ticket&& other) noexcept {
  if (this != &other) {
    // The job held so far must end first, or its worker would never go back to the pool.
    Wait();
    pool_ = std::exchange(other.pool_, nullptr);
    worker_ = std::exchange(other.worker_, nullptr);
  }
  return *this;
}

WorkerPool::Ticket::~Ticket() { Wait(); }

void WorkerPool::Ticket::Wait() {
  if (worker_ == nullptr) return;
  {
    std::unique_lock<std::mutex> lock(worker_->mu);
    worker_->cv.wait(lock, [&] { return worker_->finished; });
  }
  pool_->Return(worker_);
  pool_ = nullptr;
  worker_ = nullptr;
}

WorkerPool::WorkerPool(size_t max_idle) : max_idle_(max_idle) {}

WorkerPool::~WorkerPool() {
  std::vector<std::unique_ptr<Worker>> all;
  {
    std::lock_guard<std::mutex> g(mu_);
    all.swap(all_);
    idle_.clear();
  }
  for (auto& w : all) {
    {
      std::lock_guard<std::mutex> g(w->mu);
      w->quit = true;
    }
    w->cv.notify_all();
    // A job that let go of the last owner runs on one of these threads.
    if (w->thread.get_id() == std::this_thread::get_id()) {
      w->thread.detach();
      w.release();  // the thread still uses it; it ends right after
    } else {
      w->thread.join();
    }
  }
}

WorkerPool::Ticket WorkerPool::Run(std::function<void()> job) {
  Worker* w = nullptr;
  {
    std::lock_guard<std::mutex> g(mu_);
    if (!idle_.empty()) {
      w = idle_.back();
      idle_.pop_back();
    }
  }
  if (w == nullptr) {
    auto fresh = std::make_unique<Worker>();
    // Started before it enters all_, so a failed start leaves no entry behind.
    fresh->thread = std::thread(&WorkerPool::Loop, fresh.get());  // may throw
    w = fresh.get();
    std::lock_guard<std::mutex> g(mu_);
    all_.push_back(std::move(fresh));
  }
  {
    std::lock_guard<std::mutex> g(w->mu);
    w->job = std::move(job);
    w->finished = false;
  }
  w->cv.notify_all();
  return Ticket(this, w);
}

size_t WorkerPool::ThreadCount() {
  std::lock_guard<std::mutex> g(mu_);
  return all_.size();
}

void WorkerPool::Loop(Worker* w) {
  std::unique_lock<std::mutex> lock(w->mu);
  for (;;) {
    w->cv.wait(lock, [&] { return w->job != nullptr || w->quit; });
    // Checked after the wake-up by job, not by quit, so a job already handed over still runs.
    if (w->job == nullptr) return;  // quit with nothing to do
    std::function<void()> job = std::move(w->job);
    w->job = nullptr;
    // Unlocked while the job runs and is destroyed: if that ends the pool, the destructor locks
    // this same mutex on this thread.
    lock.unlock();
    job();
    job = nullptr;  // its captures go before the ticket ends
    lock.lock();
    w->finished = true;
    w->cv.notify_all();
  }
}

void WorkerPool::Return(Worker* w) {
  {
    std::lock_guard<std::mutex> g(mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(w);
      return;
    }
  }
  Retire(w);
}

void WorkerPool::Retire(Worker* w) {
  std::unique_ptr<Worker> owned;
  {
    std::lock_guard<std::mutex> g(mu_);
    auto it = std::find_if(all_.begin(), all_.end(), [w](const auto& p) { return p.get() == w; });
    if (it == all_.end()) return;
    // Taken out of all_ under the lock, so the join below runs without mu_.
    owned = std::move(*it);
    all_.erase(it);
  }
  {
    std::lock_guard<std::mutex> g(owned->mu);
    owned->quit = true;
  }
  owned->cv.notify_all();
  owned->thread.join();
}

}  // namespace waits
