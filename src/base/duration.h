// Durations as 64-bit counts of nanoseconds: parsing of configuration texts
// ("10m", "1h30m", "1.5h", "-2s", "300ms", "1µs") and the text form of
// messages ("1m0s", "1.5s", "500ms", "0s").
//
// Threading: pure functions, callable from any thread.
#ifndef VD_BASE_DURATION_H_
#define VD_BASE_DURATION_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace base {

inline constexpr int64_t kNanosecond = 1;
inline constexpr int64_t kMicrosecond = 1000 * kNanosecond;
inline constexpr int64_t kMillisecond = 1000 * kMicrosecond;
inline constexpr int64_t kSecond = 1000 * kMillisecond;
inline constexpr int64_t kMinute = 60 * kSecond;
inline constexpr int64_t kHour = 60 * kMinute;

// A sequence of decimal numbers with optional fraction and a unit each (ns,
// us, µs, μs, ms, s, m, h), with an optional sign in front; "0" alone is
// zero. Errors: `time: invalid duration "x"`, `time: missing unit in
// duration "10"`, `time: unknown unit "d" in duration "1d"`.
Result<int64_t> ParseDuration(std::string_view s);
// The text form: "72h3m0.5s", "1m0s", "1.5s", "500ms", "1.5µs", "0s"; a
// negative duration starts with "-".
std::string FormatDuration(int64_t nanos);

}  // namespace base

#endif  // VD_BASE_DURATION_H_
