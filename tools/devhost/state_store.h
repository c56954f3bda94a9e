// The state of one run in memory, written to the state file after every
// change, so that whatever happens next nothing already done is lost.
//
// Threading: all members are thread-safe (one mutex; file writes happen
// under it, so they are never concurrent and never out of order).
#ifndef VD_TOOLS_DEVHOST_STATE_STORE_H_
#define VD_TOOLS_DEVHOST_STATE_STORE_H_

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
  base::Status WriteLocked();

  StateFile* const file_;  // constant after construction
  std::mutex mu_;
  State state_;  // guarded by mu_
};

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_STATE_STORE_H_
