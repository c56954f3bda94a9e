/*
 * Collects failures in order and renders them as one Status whose detail holds a copy of the list,
 * so the ErrorList can keep growing afterwards.
 */
#include "base/errors.h"

#include <memory>

#include "base/format.h"

namespace base {

void ErrorList::Add(const Status& err) {
  if (err.ok()) return;
  // Entries come from the detail, never from splitting the text, so messages containing line
  // breaks survive.
  if (const auto* list = err.detail_as<ErrorListDetail>()) {
    errors_.insert(errors_.end(), list->errors().begin(), list->errors().end());
    return;
  }
  errors_.push_back(err);
}

Status ErrorList::ToStatus() const {
  if (errors_.empty()) return Status::OK();
  return Status::Error(ErrorListText(errors_), std::make_shared<ErrorListDetail>(errors_));
}

std::string ErrorListText(std::span<const Status> errors) {
  std::string out = Format("%d error(s) occurred:\n\n", errors.size());
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) out += '\n';
    out += "* ";
    out += errors[i].message();
  }
  return out;
}

Status AppendError(const Status& list, const Status& err) {
  ErrorList l;
  l.Add(list);
  l.Add(err);
  return l.ToStatus();
}

}  // namespace base
