// Why a wait stopped without reaching its target: the records that the waits
// return as the detail of a failed base::Status, so that callers can tell a
// missing object or a deadline from other failures with
// `status.detail_as<NotFoundError>()`. Each record's text is the message of
// the Status that ToStatus makes.
//
// Threading: plain values.
#ifndef VD_TOOLKIT_WAITS_ERRORS_H_
#define VD_TOOLKIT_WAITS_ERRORS_H_

#include <any>
#include <string>
#include <vector>

#include "base/status.h"
#include "toolkit/waits/clock.h"

namespace waits {

// The object was not found as often as the wait tolerates.
struct NotFoundError final : base::ErrorDetail {
  base::Status last_error;
  std::any last_request;
  std::any last_response;
  std::string message;
  int retries = 0;

  // Message when set; else "couldn't find resource (N retries)" when Retries
  // is above 0; else "couldn't find resource".
  std::string Error() const;
  // A failed Status with Error() as its text and a copy of this record.
  base::Status ToStatus() const;
};

// The object reported a state that is neither pending nor a target.
struct UnexpectedStateError final : base::ErrorDetail {
  base::Status last_error;
  std::string state;
  std::vector<std::string> expected_state;

  // "unexpected state 'S', wanted target 'T1, T2'. last error: E", with an
  // absent last error written "<nil>".
  std::string Error() const;
  base::Status ToStatus() const;
};

// The deadline passed before the target was reached.
struct TimeoutError final : base::ErrorDetail {
  base::Status last_error;
  std::string last_state;
  Duration timeout{0};
  std::vector<std::string> expected_state;

  // "timeout while waiting for state to become 'ready' (last state:
  // 'creating', timeout: 5m0s)", or "... for resource to be gone"; the
  // details only when known, ": E" at the end when there is a last error.
  std::string Error() const;
  base::Status ToStatus() const;
};

// The provider's stop signal fired while the wait was running.
struct InterruptedError final : base::ErrorDetail {
  base::Status last_error;
  std::string last_state;
  std::vector<std::string> expected_state;
  // Replaces the text below when set (Retry words its own).
  std::string message;

  // "operation interrupted while waiting for state to become 'ready' (last
  // state: 'creating')", ": E" at the end when there is a last error.
  std::string Error() const;
  base::Status ToStatus() const;
};

}  // namespace waits

#endif  // VD_TOOLKIT_WAITS_ERRORS_H_
