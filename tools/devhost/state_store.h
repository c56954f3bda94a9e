// The state of one run in memory, written to the state file after every
// change, so that whatever happens next nothing already done is lost.
//
// One writer thread writes the file whenever there are changes it has not
// written: the changes that arrive while a write runs are carried together
// by the next one, so many parallel applies cost a few writes, not one
// each. A change is told it is on disk through its callback (PutThen,
// RemoveThen) or by the return of Put and Remove; a caller that does not
// need to wait (an apply whose slot should go to the next call) uses the
// callback form and reports its resource from there.
//
// Each resource's text is kept as it was last encoded and is encoded again
// only when the resource changes, so a write costs one copy of the file's
// text, not its encoding.
//
// Threading: all members are thread-safe. Writes run on the writer thread
// (started through the clock, joined by the destructor), outside the
// mutex, one at a time and in order. Callbacks run on the writer thread, in
// the order of their changes, with no lock held; they must not wait for a
// write themselves (Put, Remove, Flush), but may make further changes.
#ifndef VD_TOOLS_DEVHOST_STATE_STORE_H_
#define VD_TOOLS_DEVHOST_STATE_STORE_H_

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "toolkit/waits/clock.h"
#include "state_file.h"

namespace devhost {

class StateStore {
 public:
  // Called once a write holding the change is on disk (OK) or has failed
  // (its error).
  using Written = std::function<void(const base::Status&)>;

  // `file` may be null: the state is then kept in memory only (plan), and
  // every change counts as written at once. `clock` (null: the machine's)
  // starts the writer thread; both must outlive the store.
  StateStore(StateFile* file, State state, waits::Clock* clock = nullptr);
  // Waits for the changes already made to be written, then ends the writer.
  ~StateStore();
  StateStore(const StateStore&) = delete;
  StateStore& operator=(const StateStore&) = delete;

  State Snapshot();
  // The instance at `address`, if the state has one.
  std::optional<records::InstanceState> Get(const std::string& address);
  // Sets (or adds) the instance at `address`; returns once it is written.
  // `sensitive` names attributes the plugin marked sensitive for it; they
  // are added to those already recorded, which stay while the instance does.
  base::Status Put(const std::string& address, const std::string& type,
                   const std::vector<std::string>& depends_on,
                   const records::InstanceState& instance,
                   const std::vector<std::string>& sensitive = {});
  // Put that returns at once; `written` (may be null) follows the write.
  void PutThen(const std::string& address, const std::string& type,
               const std::vector<std::string>& depends_on, const records::InstanceState& instance,
               Written written, const std::vector<std::string>& sensitive = {});
  // Forgets the instance at `address`; returns once that is written.
  base::Status Remove(const std::string& address);
  // Remove that returns at once; `written` (may be null) follows the write.
  void RemoveThen(const std::string& address, Written written);
  // Sets the recorded dependencies without writing; true when they changed.
  bool SetDependsOn(const std::string& address, const std::vector<std::string>& depends_on);
  // Writes the file now; returns once every change made so far is written.
  base::Status Flush();

 private:
  struct Pending {
    uint64_t change;  // the change it waits for
    Written written;
  };

  // Records change number ++changes_ and wakes the writer; `written` (may
  // be null) is queued for it.
  void CommitLocked(Written written);
  // Waits for the write that holds every change made so far.
  base::Status WaitAll(std::unique_lock<std::mutex>& lock);
  void WriterLoop();

  StateFile* const file_;                          // constant after construction
  waits::Clock* clock_;                         // constant after construction
  std::shared_ptr<waits::Clock> system_clock_;  // constant after construction

  std::mutex mu_;
  std::condition_variable writer_cv_;  // the writer waits for changes or quit_
  std::condition_variable done_cv_;    // Put/Remove/Flush wait for writes
  State state_;                        // guarded by mu_
  // Each resource's text as EncodeResource gives it, for the resources of
  // state_ (same keys). Shared so that a write can use them unlocked.
  std::map<std::string, std::shared_ptr<const std::string>, std::less<>> encoded_;  // mu_
  std::deque<Pending> pending_;  // guarded by mu_; in change order
  uint64_t changes_ = 0;         // guarded by mu_; changes made so far
  uint64_t attempted_ = 0;       // guarded by mu_; changes the last finished write covered
  uint64_t durable_ = 0;         // guarded by mu_; changes known to be on disk
  base::Status last_error_;      // guarded by mu_; of the last failed write
  bool quit_ = false;            // guarded by mu_
  std::thread writer_;           // last: started once the fields above exist
};

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_STATE_STORE_H_
