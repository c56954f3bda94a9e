#include "base/numbers.h"

namespace base {
Result<int64_t> ParseInt(std::string_view, int, int) { return Status::Error("unimplemented"); }
Result<uint64_t> ParseUint(std::string_view, int, int) { return Status::Error("unimplemented"); }
Result<bool> ParseBool(std::string_view) { return Status::Error("unimplemented"); }
Result<double> ParseFloat(std::string_view) { return Status::Error("unimplemented"); }
}  // namespace base
