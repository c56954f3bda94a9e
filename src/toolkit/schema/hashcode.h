// Hash codes of texts for set elements: the CRC-32 (IEEE 802.3, as zlib and
// PNG compute it) of the bytes, as a non-negative integer.
//
// Threading: pure functions, callable from any thread.
#ifndef VD_TOOLKIT_SCHEMA_HASHCODE_H_
#define VD_TOOLKIT_SCHEMA_HASHCODE_H_

#include <cstdint>
#include <string_view>

namespace schema {

// The checksum of `s`: the unsigned 32-bit CRC, never negative. The result
// needs more than 32 bits of int: keep it in an int64_t.
int64_t HashCode(std::string_view s);

}  // namespace schema

#endif  // VD_TOOLKIT_SCHEMA_HASHCODE_H_
