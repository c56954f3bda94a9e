// Retrying a function until it stops asking to be retried, against a
// deadline: the function is called at once and then after pauses of 0.5, 1,
// 2, 4 and 8 seconds and every 10 seconds after that.
//
// Threading: Retry blocks the calling thread; the function runs on the wait's
// worker thread, one call at a time, and never after Retry has returned.
#ifndef VD_TOOLKIT_WAITS_WAIT_H_
#define VD_TOOLKIT_WAITS_WAIT_H_

#include <functional>
#include <optional>

#include "base/status.h"
#include "toolkit/waits/clock.h"
#include "toolkit/waits/state.h"

namespace waits {

// A failed attempt: try again (retryable) or give up with err.
struct RetryError {
  base::Status err;
  bool retryable = false;
};

// One attempt: nullopt on success.
using RetryFunc = std::function<std::optional<RetryError>()>;

// A retryable failure with `err`; nullopt (success) when `err` is OK.
std::optional<RetryError> RetryableError(base::Status err);
// A failure that ends the retries with `err`; nullopt when `err` is OK.
std::optional<RetryError> NonRetryableError(base::Status err);

// Calls `f` until it succeeds or gives up, or until `timeout` has passed.
// Answers OK after a success; the function's own error when it gave up, or
// its last retryable error when the deadline passed (a TimeoutError only
// when no call finished before the deadline and the grace period); an
// InterruptedError when the context's stop signal fired.
base::Status Retry(Duration timeout, RetryFunc f, const WaitContext& context = {});

}  // namespace waits

#endif  // VD_TOOLKIT_WAITS_WAIT_H_
