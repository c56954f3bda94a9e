#include "plugin/basic_error.h"

namespace plugin {

std::shared_ptr<BasicError> NewBasicError(const base::Status& error) {
  if (error.ok()) return nullptr;
  auto record = std::make_shared<BasicError>();
  record->Message = error.message();
  return record;
}

base::Status Error(const std::shared_ptr<BasicError>& error) {
  if (error == nullptr) return base::Status::OK();
  return base::Status::Error(error->Message);
}

std::vector<std::shared_ptr<BasicError>> NewBasicErrors(const std::vector<base::Status>& errors) {
  std::vector<std::shared_ptr<BasicError>> records;
  records.reserve(errors.size());
  // A success in the list is no error; a null entry could not be sent.
  for (const base::Status& e : errors) {
    if (!e.ok()) records.push_back(NewBasicError(e));
  }
  return records;
}

}  // namespace plugin
