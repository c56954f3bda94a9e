// libFuzzer target for the text-to-number parsers that read configuration
// and stored state: ParseInt, ParseUint, ParseFloat, ParseBool and
// ParseDuration. Besides never crashing, each answer is checked:
// - an integer fits the asked width, and its decimal text parses back to it;
//   plain decimal input agrees with the C library's strtoll/strtoull;
// - a finite float comes back bit for bit from each of its text forms, and
//   plain decimal input agrees with strtod (correctly rounded in glibc);
// - a bool is accepted for exactly the twelve spellings;
// - a duration comes back from its FormatDuration text;
// - every failure carries a message.
//
// Input: byte 0 picks the parser, byte 1 the base (also invalid ones, which
// must fail), byte 2 the bit width; the rest is the text.
#include "base/numbers.h"

#include <cerrno>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/format.h"

namespace {

[[noreturn]] void Fail(const char* what, std::string_view input) {
  std::fprintf(stderr, "numbers_fuzz: %s for input \"%.*s\"\n", what,
               static_cast<int>(input.size()), input.data());
  std::abort();
}

void CheckError(const base::Status& st, std::string_view s) {
  if (st.message().empty()) Fail("error without message", s);
}

bool IsDecimalInteger(std::string_view s, bool allow_sign) {
  size_t i = 0;
  if (allow_sign && !s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
  if (i == s.size()) return false;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// [+-] (digits [. digits*] | . digits) [(e|E) [+-] digits]
bool IsDecimalFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  return i == s.size();
}

bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

void FuzzInt(std::string_view s, int base, int bits) {
  base::Result<int64_t> r = base::ParseInt(s, base, bits);
  if (r.ok() && (base == 1 || base > 36)) Fail("ParseInt accepts an invalid base", s);
  if (!r.ok()) {
    CheckError(r.status(), s);
  } else {
    const int64_t v = *r;
    if (bits < 64) {
      const int64_t hi = (int64_t{1} << (bits - 1)) - 1;
      if (v > hi || v < -hi - 1) Fail("ParseInt result outside the bit width", s);
    }
    base::Result<int64_t> again = base::ParseInt(std::to_string(v), 10, bits);
    if (!again.ok() || *again != v) Fail("ParseInt does not read its own decimal text", s);
  }
  if (base == 10 && bits == 64 && IsDecimalInteger(s, true)) {
    const std::string text(s);
    errno = 0;
    char* end = nullptr;
    const long long c = std::strtoll(text.c_str(), &end, 10);
    const bool c_ok = errno == 0 && *end == '\0';
    if (c_ok != r.ok() || (c_ok && c != *r)) Fail("ParseInt disagrees with strtoll", s);
  }
}

void FuzzUint(std::string_view s, int base, int bits) {
  base::Result<uint64_t> r = base::ParseUint(s, base, bits);
  if (r.ok() && (base == 1 || base > 36)) Fail("ParseUint accepts an invalid base", s);
  if (!r.ok()) {
    CheckError(r.status(), s);
  } else {
    if (bits < 64 && *r >> bits != 0) Fail("ParseUint result outside the bit width", s);
    base::Result<uint64_t> again = base::ParseUint(std::to_string(*r), 10, bits);
    if (!again.ok() || *again != *r) Fail("ParseUint does not read its own decimal text", s);
  }
  if (base == 10 && bits == 64 && IsDecimalInteger(s, false)) {
    const std::string text(s);
    errno = 0;
    char* end = nullptr;
    const unsigned long long c = std::strtoull(text.c_str(), &end, 10);
    const bool c_ok = errno == 0 && *end == '\0';
    if (c_ok != r.ok() || (c_ok && c != *r)) Fail("ParseUint disagrees with strtoull", s);
  }
}

void CheckFloatText(double v, const std::string& text, std::string_view s) {
  base::Result<double> back = base::ParseFloat(text);
  if (!back.ok() || !SameBits(*back, v))
    Fail(("float text does not parse back: " + text).c_str(), s);
}

void FuzzFloat(std::string_view s) {
  base::Result<double> r = base::ParseFloat(s);
  if (!r.ok()) {
    CheckError(r.status(), s);
  } else if (std::isfinite(*r)) {
    CheckFloatText(*r, base::FormatFloatG(*r), s);
    CheckFloatText(*r, base::FormatFloatE(*r), s);
    CheckFloatText(*r, base::FormatFloatPlain(*r), s);
    CheckFloatText(*r, base::FormatFloatJSON(*r), s);
    static_cast<void>(base::FormatFloatFixed(*r, 6));
  } else {
    static_cast<void>(base::FormatFloatG(*r));
  }
  if (IsDecimalFloat(s) && s.size() < 4096) {
    const std::string text(s);
    const double c = std::strtod(text.c_str(), nullptr);
    if (std::isinf(c)) {
      if (r.ok()) Fail("ParseFloat accepts a value beyond the double range", s);
    } else if (!r.ok() || !SameBits(c, *r)) {
      Fail("ParseFloat disagrees with strtod", s);
    }
  }
}

void FuzzBool(std::string_view s) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  int expected = -1;
  for (std::string_view t : kTrue) expected = s == t ? 1 : expected;
  for (std::string_view f : kFalse) expected = s == f ? 0 : expected;
  base::Result<bool> r = base::ParseBool(s);
  if (!r.ok()) CheckError(r.status(), s);
  if (r.ok() != (expected >= 0) || (r.ok() && *r != (expected == 1))) Fail("ParseBool", s);
}

void FuzzDuration(std::string_view s) {
  base::Result<int64_t> r = base::ParseDuration(s);
  if (!r.ok()) {
    CheckError(r.status(), s);
    return;
  }
  const std::string text = base::FormatDuration(*r);
  base::Result<int64_t> back = base::ParseDuration(text);
  if (!back.ok() || *back != *r) Fail(("duration text does not parse back: " + text).c_str(), s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const std::string_view s(reinterpret_cast<const char*>(data) + 3, size - 3);
  const int base = data[1] % 40;  // 0 and 2..36 are valid; 1 and 37..39 must fail
  const int bits = data[2] % 64 + 1;
  switch (data[0] % 5) {
    case 0:
      FuzzInt(s, base, bits);
      break;
    case 1:
      FuzzUint(s, base, bits);
      break;
    case 2:
      FuzzFloat(s);
      break;
    case 3:
      FuzzBool(s);
      break;
    default:
      FuzzDuration(s);
      break;
  }
  return 0;
}
