// The broker of one multiplexed connection: it pairs streams with numeric
// broker identifiers so that either side can set up extra RPC connections on
// demand. The side that dials an identifier opens a stream and writes the
// identifier as a 4-byte little-endian preamble; the side that handed the
// identifier out accepts the stream and echoes the 4 bytes as
// acknowledgement. Each side hands out its own identifiers (1, 2, ...) and
// only accepts those.
//
// Streams that arrive wait in a pending table until an Accept for their
// identifier takes them; a stream nobody takes within the accept timeout is
// closed, and an Accept that sees no stream in that time fails.
//
// Threading: every member is safe from any thread. The pending table is
// guarded by mu_; all waits happen outside it, each on its own entry. Tasks
// (Run is started by the owner; TimeoutWait and serving tasks by the broker)
// run on the TaskGroup given at construction, which must outlive the broker's
// tasks; each task holds a reference to the broker.
#ifndef VD_SERVING_BROKER_H_
#define VD_SERVING_BROKER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "base/log.h"
#include "base/status.h"
#include "mux/session.h"
#include "mux/stream.h"
#include "serving/service.h"
#include "serving/task_group.h"

namespace serving {

struct BrokerOptions {
  // How long Accept waits for the stream of its identifier, and how long an
  // arrived stream waits for its Accept.
  std::chrono::nanoseconds accept_timeout = std::chrono::seconds(5);
};

// One identifier being paired. ch holds at most one stream (a queue of
// capacity 1); done_ch fires when an accepter has taken it.
struct MuxBrokerPending {
  std::mutex mu;
  std::condition_variable cv;       // signalled on every change below
  std::shared_ptr<mux::Stream> ch;  // guarded by mu
  bool done_ch = false;              // guarded by mu
  bool shutdown = false;            // guarded by mu; the broker stopped receiving
};

class MuxBroker : public std::enable_shared_from_this<MuxBroker> {
 public:
  // A broker over `session`, starting tasks on `tasks` and logging to `log`
  // (both must outlive every task of the broker). Run is not started.
  static std::shared_ptr<MuxBroker> New(std::shared_ptr<mux::Session> session, TaskGroup* tasks,
                                        base::Logger* log, BrokerOptions options = {});

  MuxBroker(const MuxBroker&) = delete;
  MuxBroker& operator=(const MuxBroker&) = delete;

  // The next identifier of this side: 1, 2, ... Never reused.
  uint32_t NextId();
  // Waits for the stream dialled to `id`, acknowledges it and returns it;
  // "timeout waiting for accept" when none arrives within the timeout.
  base::Result<std::shared_ptr<mux::Stream>> Accept(uint32_t id);
  // Accept, then serve `object` as service "Plugin" on the stream until it
  // ends. An accept failure is logged as
  // "[ERR] plugin: plugin acceptAndServe error: %s". Blocks.
  void AcceptAndServe(uint32_t id, const std::shared_ptr<ServedObject>& object);
  // Opens a stream to the other side's identifier `id`, writes the preamble
  // and waits for the acknowledgement ("bad ack: %d (expected %d)" when it
  // differs; the stream's "i/o deadline reached" when none comes within
  // twice the accept timeout).
  base::Result<std::shared_ptr<mux::Stream>> Dial(uint32_t id);
  // Receives the other side's broker streams until the session ends; a
  // stream whose preamble does not arrive within the accept timeout is
  // closed. Blocks; the owner runs it on a task of its own.
  void Run();
  // Closes the multiplexer session (which ends Run).
  base::Status Close();

  // Identifiers in the pending table (for tests and diagnostics).
  size_t PendingCount();
  const std::shared_ptr<mux::Session>& session() const { return session_; }

 private:
  MuxBroker(std::shared_ptr<mux::Session> session, TaskGroup* tasks, base::Logger* log,
            BrokerOptions options);

  // The entry for `id`, created when missing. Takes mu_.
  std::shared_ptr<MuxBrokerPending> GetStream(uint32_t id);
  // Removes `id` from the table when it still maps to `entry`. Takes mu_.
  void Forget(uint32_t id, const std::shared_ptr<MuxBrokerPending>& entry);
  // Waits until `entry` is taken or the timeout passes, then removes it and
  // closes any stream left in it.
  void TimeoutWait(uint32_t id, std::shared_ptr<MuxBrokerPending> entry);
  // Wakes every waiting TimeoutWait after the session ended.
  void ShutdownPending();

  // Constant after construction.
  const std::shared_ptr<mux::Session> session_;
  TaskGroup* const tasks_;
  base::Logger* const log_;
  const BrokerOptions options_;

  std::atomic<uint32_t> next_id_{0};

  std::mutex mu_;  // guards streams_ and stopped_
  std::map<uint32_t, std::shared_ptr<MuxBrokerPending>> streams_;
  bool stopped_ = false;  // Run has ended; new entries start shut down
};

}  // namespace serving

#endif  // VD_SERVING_BROKER_H_
