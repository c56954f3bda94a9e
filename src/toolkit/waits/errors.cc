/*
 * Turns the records of failed waits into message text and into statuses. Each Error() builds its
 * text from the fields that are set, and each ToStatus() passes that text and a copy of the record
 * to MakeStatus. Timeouts and interruptions share the helpers for the expected target and the
 * bracketed details, so their wording stays alike.
 */
#include "toolkit/waits/errors.h"

#include <memory>

#include "base/duration.h"

namespace waits {

namespace {

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

// What the wait was waiting for: the target states, or the object's absence.
std::string Expectation(const std::vector<std::string>& expected) {
  if (expected.empty()) return "resource to be gone";
  return "state to become '" + Join(expected, ", ") + "'";
}

// " (a, b)" around the known details, or nothing.
std::string DetailSuffix(const std::vector<std::string>& details) {
  if (details.empty()) return "";
  return " (" + Join(details, ", ") + ")";
}

// The copy lives on the heap under shared ownership, so the status stays valid after the record,
// often a local variable, is gone.
template <class Record>
base::Status MakeStatus(const Record& r) {
  return base::Status::Error(r.Error(), std::make_shared<Record>(r));
}

}  // namespace

std::string NotFoundError::Error() const {
  if (!message.empty()) return message;
  // The count includes the miss that ended the wait: with 20 tolerated, Poll in state.cc gives up
  // on the 21st and reports 21 retries.
  if (retries > 0) return "couldn't find resource (" + std::to_string(retries) + " retries)";
  return "couldn't find resource";
}

base::Status NotFoundError::ToStatus() const { return MakeStatus(*this); }

std::string UnexpectedStateError::Error() const {
  return "unexpected state '" + state + "', wanted target '" + Join(expected_state, ", ") +
         "'. last error: " + (last_error.ok() ? std::string("<nil>") : last_error.message());
}

base::Status UnexpectedStateError::ToStatus() const { return MakeStatus(*this); }

std::string TimeoutError::Error() const {
  std::vector<std::string> details;
  if (!last_state.empty()) details.push_back("last state: '" + last_state + "'");
  // A zero or negative timeout is left out of the text, though the record keeps it.
  if (timeout > Duration::zero()) {
    details.push_back("timeout: " + base::FormatDuration(timeout.count()));
  }
  std::string text =
      "timeout while waiting for " + Expectation(expected_state) + DetailSuffix(details);
  if (!last_error.ok()) text += ": " + last_error.message();
  return text;
}

base::Status TimeoutError::ToStatus() const { return MakeStatus(*this); }

std::string InterruptedError::Error() const {
  // A set message replaces the whole text, so the last state and last error are then not shown.
  if (!message.empty()) return message;
  std::vector<std::string> details;
  if (!last_state.empty()) details.push_back("last state: '" + last_state + "'");
  std::string text = "operation interrupted while waiting for " + Expectation(expected_state) +
                     DetailSuffix(details);
  if (!last_error.ok()) text += ": " + last_error.message();
  return text;
}

base::Status InterruptedError::ToStatus() const { return MakeStatus(*this); }

}  // namespace waits
