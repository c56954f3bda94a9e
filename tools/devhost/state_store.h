// The state of one run in memory, written to the state file after every
// change, so that whatever happens next nothing already done is lost: Put
// and Remove return once a write that holds their change is on disk.
//
// Writes are grouped: while one write runs, the changes that arrive wait
// and the next write carries them all, so many parallel applies cost a few
// writes, not one each.
//
// Threading: all members are thread-safe. One write runs at a time, outside
// the mutex, from a snapshot taken under it; writes never go out of order.
#ifndef VD_TOOLS_DEVHOST_STATE_STORE_H_
#define VD_TOOLS_DEVHOST_STATE_STORE_H_

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state_file.h"

namespace devhost {

class StateStore {
 public:
  // `file` may be null: the state is then kept in memory only (plan).
  StateStore(StateFile* file, State state);

  State Snapshot();
  // The instance at `address`, if the state has one.
  std::optional<records::InstanceState> Get(const std::string& address);
  // Sets (or adds) the instance at `address` and writes the file.
  base::Status Put(const std::string& address, const std::string& type,
                   const std::vector<std::string>& depends_on,
                   const records::InstanceState& instance);
  // Forgets the instance at `address` and writes the file.
  base::Status Remove(const std::string& address);
  // Sets the recorded dependencies without writing; true when they changed.
  bool SetDependsOn(const std::string& address, const std::vector<std::string>& depends_on);
  // Writes the file now.
  base::Status Flush();

 private:
  // Records a change and returns once it is written (or its write failed).
  base::Status Commit(std::unique_lock<std::mutex>& lock);

  StateFile* const file_;  // constant after construction
  std::mutex mu_;
  std::condition_variable cv_;
  State state_;              // guarded by mu_
  uint64_t changes_ = 0;     // guarded by mu_; changes made so far
  uint64_t attempted_ = 0;   // guarded by mu_; changes the last finished write covered
  uint64_t durable_ = 0;     // guarded by mu_; changes known to be on disk
  bool writing_ = false;     // guarded by mu_
  base::Status last_error_;  // guarded by mu_; of the last failed write
};

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_STATE_STORE_H_
