/*
 * Supplies the non-template parts of JSON decoding: recording the first type mismatch with the
 * path to it, comparing keys without regard to ASCII case, and turning number literals into 64-bit
 * integers, where the signed parser builds on the unsigned one.
 */
#include "client/codec.h"

namespace client::codec_internal {

void DecodeState::TypeError(const std::string& what, const std::string& type) {
  if (!first_error.ok()) return;
  if (record.empty() || fields.empty()) {
    first_error = base::Status::Error(
        base::Format("json: cannot unmarshal %s into value of type %s", what, type));
    return;
  }
  std::string path = record;
  for (const std::string& f : fields) path += "." + f;
  first_error = base::Status::Error(
      base::Format("json: cannot unmarshal %s into field %s of type %s", what, path, type));
}

bool EqualFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Number literals reach here already checked by the JSON grammar; an
// unsigned field takes only plain digits (no sign, fraction or exponent)
// that fit in 64 bits.
bool ParseUintLiteral(std::string_view s, uint64_t* out) {
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tested before multiplying, so v * 10 + d cannot wrap: at v = 1844674407370955161 a digit 5
    // passes, while for 6 the bound drops to 1844674407370955160 and the literal is refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

bool ParseIntLiteral(std::string_view s, int64_t* out) {
  const bool negative = !s.empty() && s[0] == '-';
  uint64_t magnitude = 0;
  if (!ParseUintLiteral(negative ? s.substr(1) : s, &magnitude)) return false;
  // The negative side reaches one further: -9223372036854775808 fits, 9223372036854775808 does
  // not. Negating as unsigned avoids signed overflow there.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return false;
  *out = negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
  return true;
}

}  // namespace client::codec_internal
