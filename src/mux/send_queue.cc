#include "mux/send_queue.h"

#include <algorithm>
#include <utility>

namespace mux {

bool SendQueue::TryAcquire() {
  std::lock_guard<std::mutex> lock(mu_);
  if (shutdown_ || writing_ || !items_.empty() || !pongs_.empty() || !space_waiters_.empty()) {
    return false;
  }
  writing_ = true;
  return true;
}

void SendQueue::WakeSenderLocked() {
  if (sender_sleeping_ && (!items_.empty() || !pongs_.empty())) work_cv_.notify_one();
}

void SendQueue::Release() {
  std::lock_guard<std::mutex> lock(mu_);
  writing_ = false;
  WakeSenderLocked();
}

void SendQueue::Handoff(SendItemPtr rest) {
  std::lock_guard<std::mutex> lock(mu_);
  writing_ = false;
  if (shutdown_) return;
  // Ahead of everything: the socket already carries the first part of it.
  items_.push_front(std::move(rest));
  WakeSenderLocked();
}

void SendQueue::Fail(base::Status err) {
  std::lock_guard<std::mutex> lock(mu_);
  // The role is never given back: a frame cut short leaves the byte stream
  // unusable for anything after it.
  if (failure_.ok()) failure_ = std::move(err);
  work_cv_.notify_all();
}

base::Status SendQueue::Push(SendItemPtr item, SteadyTime deadline) {
  std::unique_lock<std::mutex> lock(mu_);
  if (shutdown_) return ErrSessionShutdown();
  if (space_waiters_.empty() && items_.size() < kCapacity) {
    items_.push_back(std::move(item));
    if (!writing_) WakeSenderLocked();
    return base::Status::OK();
  }
  // The queue is full: wait in line. The send thread admits waiting items
  // in arrival order, so no producer (a ping, a window update) starves
  // behind busier ones.
  SpaceWaiter me;
  me.item = std::move(item);
  space_waiters_.push_back(&me);
  while (!me.admitted && !shutdown_) {
    if (me.cv.wait_until(lock, deadline) == std::cv_status::timeout && !me.admitted && !shutdown_) {
      space_waiters_.erase(std::find(space_waiters_.begin(), space_waiters_.end(), &me));
      return ErrConnectionWriteTimeout();
    }
  }
  if (me.admitted) return base::Status::OK();
  space_waiters_.erase(std::find(space_waiters_.begin(), space_waiters_.end(), &me));
  return ErrSessionShutdown();
}

base::Status SendQueue::Wait(SendReady& item, SteadyTime deadline) {
  auto done = [&item] { return item.done.load(std::memory_order_acquire); };
  if (done()) return item.outcome;
  GateTimer timed(wait_gate_);
  if (!SpinUntilWithSlot([&] { return done() || shutdown_flag_.load(); }, wait_gate_)) {
    std::unique_lock<std::mutex> lock(mu_);
    while (!done() && !shutdown_) {
      if (item.cv.wait_until(lock, deadline) == std::cv_status::timeout && !done() && !shutdown_) {
        return ErrConnectionWriteTimeout();
      }
    }
  }
  if (done()) return item.outcome;
  return ErrSessionShutdown();
}

base::Status SendQueue::PushPong(uint32_t ping_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (shutdown_) return ErrSessionShutdown();
  if (pongs_.size() >= kPongCapacity) return ErrConnectionWriteTimeout();
  pongs_.push_back(ping_id);
  if (!writing_) WakeSenderLocked();
  return base::Status::OK();
}

bool SendQueue::PopBatch(std::vector<SendItemPtr>* batch, std::vector<uint32_t>* pongs,
                         base::Status* failure) {
  batch->clear();
  pongs->clear();
  std::unique_lock<std::mutex> lock(mu_);
  // The send thread does not spin: producers write for themselves while the
  // socket is idle, so it only has work when they contend, and then a
  // sleeping send thread costs one wake-up per batch, not per frame.
  while (!shutdown_ && failure_.ok() && (writing_ || (items_.empty() && pongs_.empty()))) {
    sender_sleeping_ = true;
    work_cv_.wait(lock);
    sender_sleeping_ = false;
  }
  if (!failure_.ok()) {
    *failure = failure_;
    return false;
  }
  if (shutdown_) return false;
  writing_ = true;
  pongs->assign(pongs_.begin(), pongs_.end());
  pongs_.clear();
  while (!items_.empty()) {
    batch->push_back(std::move(items_.front()));
    items_.pop_front();
  }
  while (!space_waiters_.empty() && items_.size() < kCapacity) {
    SpaceWaiter* w = space_waiters_.front();
    space_waiters_.pop_front();
    items_.push_back(std::move(w->item));
    w->admitted = true;
    w->cv.notify_one();
  }
  return true;
}

void SendQueue::EndBatch() {
  std::lock_guard<std::mutex> lock(mu_);
  writing_ = false;
}

void SendQueue::Complete(SendReady& item, const base::Status& outcome) {
  std::lock_guard<std::mutex> lock(mu_);
  if (item.done.load(std::memory_order_relaxed)) return;
  item.outcome = outcome;
  item.done.store(true, std::memory_order_release);
  item.cv.notify_all();
}

void SendQueue::Shutdown() {
  std::deque<SendItemPtr> dropped;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (shutdown_) return;
    shutdown_ = true;
    shutdown_flag_.store(true);
    dropped.swap(items_);
    for (auto& item : dropped) {
      item->outcome = ErrSessionShutdown();
      item->done.store(true, std::memory_order_release);
      item->cv.notify_all();
    }
    pongs_.clear();
    for (SpaceWaiter* w : space_waiters_) w->cv.notify_one();
    work_cv_.notify_all();
  }
}

Payload SendQueue::TakeBuffer(size_t n) {
  Payload buf;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!free_buffers_.empty()) {
      buf = std::move(free_buffers_.back());
      free_buffers_.pop_back();
    }
  }
  if (buf.capacity < n) {
    buf.data.reset(new char[n]);
    buf.capacity = n;
  }
  buf.size = n;
  return buf;
}

void SendQueue::GiveBuffer(Payload buf) {
  // Keep a few buffers of useful size; small ones are cheap to allocate.
  if (buf.capacity < 4096) return;
  std::lock_guard<std::mutex> lock(mu_);
  if (free_buffers_.size() < 16) free_buffers_.push_back(std::move(buf));
}

}  // namespace mux
