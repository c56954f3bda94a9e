// Turning errors into the record that carries them across the RPC boundary,
// and back.
//
// Threading: pure functions.
#ifndef VD_PLUGIN_BASIC_ERROR_H_
#define VD_PLUGIN_BASIC_ERROR_H_

#include <memory>
#include <vector>

#include "base/status.h"
#include "plugin/provider_records.h"

namespace plugin {

// Null for success, otherwise a record whose Message is the error's text
// (an error with an empty text still gives a record).
std::shared_ptr<BasicError> NewBasicError(const base::Status& error);

// `Error` of a BasicError: success for a null record, otherwise an error
// with the record's Message.
base::Status Error(const std::shared_ptr<BasicError>& error);

// One record per failed status, in order.
std::vector<std::shared_ptr<BasicError>> NewBasicErrors(const std::vector<base::Status>& errors);

}  // namespace plugin

#endif  // VD_PLUGIN_BASIC_ERROR_H_
