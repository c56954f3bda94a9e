// The send side's coordination between the session's producers and its send
// thread: who owns the socket for writing, and the queue of frames waiting
// for it.
//
// A producer that finds nothing queued and nobody writing takes the writer
// role and writes its frame itself, straight from its own buffers; anything
// else queues. Frames therefore reach the socket in the order they were
// submitted, and a header and its payload are never split by another frame.
// The send thread writes the queued frames whenever it can take the role.
//
// A queued item (SendReady) owns its header and a copy of its payload, so a
// frame that is still queued when its producer gave up with the write timeout
// is written later from the item's own bytes, never from the caller's buffer.
// Each item carries its own completion; a producer that gave up simply stops
// looking at it, and no late outcome can reach a later frame's producer.
//
// Ping replies travel in a separate small lane, so the receive thread never
// waits to answer a ping.
//
// Threading: all members are thread-safe. Push/Wait/TryAcquire/Release/
// Handoff/Fail are called by producers, PopBatch/EndBatch/Complete by the
// send thread only.
#ifndef VD_MUX_SEND_QUEUE_H_
#define VD_MUX_SEND_QUEUE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

#include "base/status.h"
#include "mux/frame.h"
#include "mux/sync.h"

namespace mux {

// A payload copy; storage is recycled through SendQueue.
struct Payload {
  std::unique_ptr<char[]> data;
  size_t capacity = 0;
  size_t size = 0;
};

struct SendReady {
  Header hdr;
  Payload body;  // the payload copy; empty for control frames
  // Bytes of header and payload already on the wire: a producer that ran out
  // of time halfway through its own write hands the rest over this way.
  size_t skip = 0;
  // Completion: `outcome` is written before `done` is set.
  base::Status outcome;
  std::atomic<bool> done{false};
  std::condition_variable cv;  // waited on under SendQueue's mutex
};
using SendItemPtr = std::shared_ptr<SendReady>;

class SendQueue {
 public:
  static constexpr size_t kCapacity = 64;
  static constexpr size_t kPongCapacity = 1024;

  // Takes the writer role when nothing is queued and nobody writes; the
  // caller then writes one frame and gives the role back with Release,
  // Handoff or Fail. False otherwise (also once shut down or failed).
  bool TryAcquire();
  // Gives the writer role back; wakes the send thread when frames wait.
  void Release();
  // Gives the writer role back with the unwritten rest of the caller's frame
  // (`rest->skip` bytes are out): the send thread writes it before anything
  // else. Never fails; after Shutdown the rest is dropped.
  void Handoff(SendItemPtr rest);
  // The writer role's holder hit a socket error: nobody writes again, and
  // the send thread ends the session with `err`.
  void Fail(base::Status err);

  // Places `item`; waits for room until `deadline`. OK,
  // ErrConnectionWriteTimeout or ErrSessionShutdown.
  base::Status Push(SendItemPtr item, SteadyTime deadline);
  // Waits for the outcome of a pushed item until `deadline`. The outcome,
  // ErrConnectionWriteTimeout or ErrSessionShutdown.
  base::Status Wait(SendReady& item, SteadyTime deadline);
  // Queues a ping reply without waiting. ErrSessionShutdown after Shutdown,
  // ErrConnectionWriteTimeout when the lane is full.
  base::Status PushPong(uint32_t ping_id);

  // Send thread: waits until work is queued and the writer role is free,
  // takes the role, then moves every queued item into `batch` and every ping
  // reply into `pongs`. False once shut down, or after Fail with its error
  // in `*failure`.
  bool PopBatch(std::vector<SendItemPtr>* batch, std::vector<uint32_t>* pongs,
                base::Status* failure);
  // Send thread: gives the writer role back after writing a batch.
  void EndBatch();
  // Send thread: posts the outcome of one item.
  void Complete(SendReady& item, const base::Status& outcome);

  // Wakes every waiter; queued items complete with ErrSessionShutdown and
  // later pushes fail with it.
  void Shutdown();
  bool IsShutdown() const { return shutdown_flag_.load(); }

  // Payload buffers are recycled, so large frames do not hit the allocator.
  // Returns storage for n bytes (size set to n, contents undefined).
  Payload TakeBuffer(size_t n);
  void GiveBuffer(Payload buf);

 private:
  // A producer waiting for room, in line; the send thread moves its item
  // into the queue and sets `admitted`.
  struct SpaceWaiter {
    SendItemPtr item;
    bool admitted = false;
    std::condition_variable cv;
  };

  // Called with mu_ held after the role was given back.
  void WakeSenderLocked();

  std::mutex mu_;
  std::condition_variable work_cv_;         // the send thread waiting for work
  std::deque<SendItemPtr> items_;           // guarded by mu_
  std::deque<uint32_t> pongs_;              // guarded by mu_
  std::vector<Payload> free_buffers_;       // guarded by mu_
  bool shutdown_ = false;                   // guarded by mu_
  bool writing_ = false;                    // guarded by mu_; someone holds the writer role
  bool sender_sleeping_ = false;            // guarded by mu_
  base::Status failure_;                    // guarded by mu_; set by Fail
  std::deque<SpaceWaiter*> space_waiters_;  // guarded by mu_; oldest first
  std::atomic<bool> shutdown_flag_{false};
  // Whether producers waiting for their queued frame to go out spin first.
  SpinGate wait_gate_;
};

}  // namespace mux

#endif  // VD_MUX_SEND_QUEUE_H_
