/*
 * Delegates parsing to base::ParseUint and formatting to std::to_string, both in decimal.
 */
#include "ostrelo/ids.h"

#include "base/numbers.h"

namespace ostrelo {

base::Result<uint64_t> ParseNumericId(std::string_view id) { return base::ParseUint(id, 10, 64); }

std::string FormatNumber(uint64_t n) { return std::to_string(n); }

}  // namespace ostrelo
