#include "base/duration.h"

namespace base {
Result<int64_t> ParseDuration(std::string_view) { return Status::Error("unimplemented"); }
std::string FormatDuration(int64_t) { return "0s"; }
}  // namespace base
