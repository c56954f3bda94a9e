// Numeric instance IDs: the service names its objects by unsigned 64-bit
// numbers, which the instance ID and the id attribute hold as decimal text.
//
// Threading: pure functions, callable from any thread.
#ifndef VD_OSTRELO_IDS_H_
#define VD_OSTRELO_IDS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace ostrelo {

// The instance ID as an unsigned 64-bit decimal number, or the number
// parser's error unchanged (users see it as the host shows it).
base::Result<uint64_t> ParseNumericId(std::string_view id);

// The instance number in decimal, as IDs and the id attribute hold it.
std::string FormatNumber(uint64_t n);

}  // namespace ostrelo

#endif  // VD_OSTRELO_IDS_H_
