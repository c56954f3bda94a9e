// Text-to-number parsing with the rules and error texts of the host's
// platform: `strconv.ParseInt: parsing "abc": invalid syntax` and
// `... value out of range` (the input quoted as Quote does).
//
// Threading: pure functions, callable from any thread.
#ifndef VD_BASE_NUMBERS_H_
#define VD_BASE_NUMBERS_H_

#include <cstdint>
#include <string_view>

#include "base/status.h"

namespace base {

// A signed integer of `bits` bits (1..64) in `base` (2..36, or 0: "0x"/"0X"
// hexadecimal, a leading "0" octal, decimal otherwise), with an optional
// "+" or "-" sign. Underscores are not accepted.
Result<int64_t> ParseInt(std::string_view s, int base = 0, int bits = 64);
// As ParseInt for unsigned values; no sign is accepted.
Result<uint64_t> ParseUint(std::string_view s, int base = 0, int bits = 64);
// One of 1 t T TRUE true True (true) or 0 f F FALSE false False (false).
Result<bool> ParseBool(std::string_view s);
// A 64-bit float: decimal with optional fraction and exponent, hexadecimal
// ("0x1.8p3"), "inf", "infinity", "nan" in any letter case, optional sign.
// Values too large are out of range; too small ones round to zero.
Result<double> ParseFloat(std::string_view s);

}  // namespace base

#endif  // VD_BASE_NUMBERS_H_
