#include "toolkit/schema/hashcode.h"

#include <zlib.h>

namespace schema {

int64_t HashCode(std::string_view s) {
  // zlib takes the length as uInt; feed long texts in pieces.
  uLong crc = crc32(0L, Z_NULL, 0);
  const auto* p = reinterpret_cast<const Bytef*>(s.data());
  size_t left = s.size();
  while (left > 0) {
    const uInt n = left > (1u << 30) ? (1u << 30) : static_cast<uInt>(left);
    crc = crc32(crc, p, n);
    p += n;
    left -= n;
  }
  return static_cast<int64_t>(static_cast<uint32_t>(crc));
}

}  // namespace schema
