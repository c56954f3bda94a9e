// Waiting for a remote object to reach a state: WaitForState polls a refresh
// function on a worker thread with a growing pause until the object reports
// a target state (or, with no targets, until it is gone), and a deadline
// timer in the calling thread bounds the wait however long a refresh takes.
//
// Results of a refresh are carried as std::any: a resource returns the API
// record it read (a client::Space, say) and gets it back from WaitForState
// with std::any_cast; an empty std::any means "not found".
//
// Threading: WaitForState blocks the calling thread; Refresh runs on the
// worker thread (a thread of the context's pool, or one started for the
// wait), one call at a time, so whatever it shares with the caller
// must be safe for that. The settings must not change during the wait.
// Before WaitForState returns, the worker has ended (it is joined): a refresh
// that is still running when the answer is known is told to end (its
// thread's refresh cancel fires, see stop.h), its result is dropped, and
// nothing of the wait outlives the call. A refresh that blocks on something
// else than the service client must watch CurrentRefreshCancel itself.
#ifndef VD_TOOLKIT_WAITS_STATE_H_
#define VD_TOOLKIT_WAITS_STATE_H_

#include <any>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "toolkit/waits/clock.h"
#include "toolkit/waits/workers.h"
#include "base/stop.h"

namespace waits {

// What one refresh saw: the object (empty when not found), its state, and an
// error that ends the wait at once.
struct RefreshResult {
  std::any result;
  std::string state;
  base::Status error;
};

using StateRefreshFunc = std::function<RefreshResult()>;

// Receives one log line: its level tag and text, without the stamp.
using LogLineFunc = std::function<void(std::string_view line)>;

// Where a wait takes its time, its stop signal and its log from.
struct WaitContext {
  // Empty: the machine's steady clock.
  std::shared_ptr<Clock> clock;
  // Empty: the wait is never interrupted. Once it fires, the wait answers an
  // InterruptedError at once; the refresh in progress (if any) is cut short.
  std::shared_ptr<base::StopSignal> stop;
  // Empty: the process logger.
  LogLineFunc log;
  // Where the wait's worker runs when the wait is on the machine's clock.
  // Empty, or on another clock (whose time must see the thread start): a
  // thread of the wait's own.
  std::shared_ptr<WorkerPool> workers;
};

// The answer of a wait: the object of the refresh that reached the target,
// or an error (possibly with the last refresh's object beside it).
struct WaitOutcome {
  std::any result;
  base::Status error;
};

// How long a timed-out wait still listens for the refresh in progress.
inline constexpr Duration kRefreshGracePeriod = std::chrono::seconds(30);

struct StateChangeConf {
  // Pause before the first refresh.
  Duration delay{0};
  // States in which the wait goes on; empty tolerates any non-target state.
  std::vector<std::string> pending;
  // Reads the current state (required).
  StateRefreshFunc refresh;
  // States that end the wait; empty waits for the object to be gone.
  std::vector<std::string> target;
  // Deadline from the start of the wait; zero means it has passed at once.
  Duration timeout{0};
  // Smallest pause between refreshes.
  Duration min_timeout{0};
  // Fixed pause between refreshes when above 0 and below 180 seconds.
  Duration poll_interval{0};
  // Consecutive not-found results tolerated; 0 becomes 20.
  int not_found_checks = 0;
  // How often in a row a target must be seen; 0 becomes 1.
  int continuous_target_occurence = 0;

  // Time, stop signal and log of the wait.
  WaitContext context;

  // Waits as the file comment says and answers the target's object, the
  // refresh's own error (with its object), a NotFoundError,
  // UnexpectedStateError, TimeoutError or InterruptedError. Writes the
  // defaults of not_found_checks and continuous_target_occurence back here.
  WaitOutcome WaitForState();
};

namespace internal {

// WaitForState, calling `answered` (when set) on the calling thread once the
// answer is fixed but before the worker is joined, so that Retry can read
// its last error as of that moment.
WaitOutcome WaitForState(StateChangeConf& conf, const std::function<void()>& answered);

}  // namespace internal

}  // namespace waits

#endif  // VD_TOOLKIT_WAITS_STATE_H_
