// The error list: several errors joined into one, as validation of a whole
// provider reports them. Its text is "%d error(s) occurred:\n\n" followed by
// one "* %s" line per error, the lines joined by "\n". The Status it becomes
// carries the list as its detail, so adding that Status to another list
// flattens it instead of nesting the text.
//
// Threading: values; not synchronised.
#ifndef VD_BASE_ERRORS_H_
#define VD_BASE_ERRORS_H_

#include <span>
#include <string>
#include <vector>

#include "base/status.h"

namespace base {

// The detail of a Status made by ErrorList::ToStatus: its errors, none of
// which is itself a list.
class ErrorListDetail final : public ErrorDetail {
 public:
  explicit ErrorListDetail(std::vector<Status> errors) : errors_(std::move(errors)) {}
  const std::vector<Status>& errors() const { return errors_; }

 private:
  std::vector<Status> errors_;
};

class ErrorList {
 public:
  ErrorList() = default;

  // Adds `err`; an OK status is ignored and a list (a Status with an
  // ErrorListDetail) adds its errors one by one.
  void Add(const Status& err);
  // Adds Status::Error(message).
  void Add(std::string message) { Add(Status::Error(std::move(message))); }

  bool empty() const { return errors_.empty(); }
  size_t size() const { return errors_.size(); }
  const std::vector<Status>& errors() const { return errors_; }

  // OK when empty, else one failed Status with the list's text and detail.
  Status ToStatus() const;

 private:
  std::vector<Status> errors_;
};

// The list text for `errors` (their messages as they stand).
std::string ErrorListText(std::span<const Status> errors);

// `list` (an error list, a single error or OK) with `err` added, flattened;
// OK when both are OK.
Status AppendError(const Status& list, const Status& err);

}  // namespace base

#endif  // VD_BASE_ERRORS_H_
