#include "toolkit/waits/wait.h"

#include <memory>
#include <mutex>
#include <utility>

#include "toolkit/waits/errors.h"

namespace waits {

namespace {

// The object a successful or retryable attempt reports: any present value
// will do, it only tells the wait that the attempt was seen.
constexpr int kPlaceholder = 42;

// The last error of the function, shared by the refresh (on the worker) and
// Retry (after the wait).
struct LastError {
  std::mutex mu;
  base::Status err;       // guarded by mu
  bool answered = false;  // guarded by mu; later attempts are not recorded
};

}  // namespace

std::optional<RetryError> RetryableError(base::Status err) {
  if (err.ok()) return std::nullopt;
  return RetryError{std::move(err), true};
}

std::optional<RetryError> NonRetryableError(base::Status err) {
  if (err.ok()) return std::nullopt;
  return RetryError{std::move(err), false};
}

base::Status Retry(Duration timeout, RetryFunc f, const WaitContext& context) {
  if (!f) return base::Status::Error("retry without a function");
  auto last = std::make_shared<LastError>();
  StateChangeConf conf;
  conf.pending = {"retryableerror"};
  conf.target = {"success"};
  conf.timeout = timeout;
  conf.min_timeout = std::chrono::milliseconds(500);
  conf.context = context;
  conf.refresh = [last, f = std::move(f)]() -> RefreshResult {
    std::optional<RetryError> r = f();
    std::lock_guard<std::mutex> g(last->mu);
    if (!r) {
      if (!last->answered) last->err = base::Status();
      return {kPlaceholder, "success", base::Status()};
    }
    base::Status err = r->err;
    if (err.ok() && !r->retryable) {
      // Giving up without saying why must not pass for success.
      err = base::Status::Error("retry function gave up without an error");
    }
    if (!last->answered) last->err = err;
    if (r->retryable) return {kPlaceholder, "retryableerror", base::Status()};
    return {std::any(), "quit", err};
  };

  base::Status last_err;
  WaitOutcome out = internal::WaitForState(conf, [&] {
    std::lock_guard<std::mutex> g(last->mu);
    last->answered = true;
    last_err = last->err;
  });
  if (out.error.detail_as<InterruptedError>() != nullptr) {
    InterruptedError e;
    e.last_error = last_err;
    e.message = "operation interrupted while retrying";
    if (!last_err.ok()) e.message += " (last error: " + last_err.message() + ")";
    return e.ToStatus();
  }
  if (!last_err.ok()) return last_err;
  return out.error;
}

}  // namespace waits
