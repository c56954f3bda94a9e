// Advice for large buffers that are about to be filled: the first touch of
// each 4 KiB page of fresh memory is a fault, and for a buffer of a hundred
// megabytes those faults cost more than copying the bytes in. Backed by
// 2 MiB pages the same buffer takes one fault per 2 MiB.
//
// Threading: any thread.
#ifndef VD_BASE_HUGE_PAGES_H_
#define VD_BASE_HUGE_PAGES_H_

#include <cstddef>
#include <string>

namespace base {

// Buffers from this size on are worth the advice (one system call).
inline constexpr size_t kHugePagesFrom = size_t{4} << 20;

// Asks the kernel to back the whole 2 MiB pages inside [p, p + n) with huge
// pages when they are first touched; does nothing for a range under
// kHugePagesFrom. Only advice: on a kernel without transparent huge pages,
// or when the call fails, the memory stays as it was. Pages touched already
// keep their contents either way.
void AdviseHugePages(void* p, size_t n);

// Appends the `n` bytes at `p` to `s` (nothing is zero-filled first). When
// `s` must grow, its new room holds at least `spare` bytes more, and huge
// pages are advised for the fresh part of a large room.
void AppendLarge(std::string* s, const char* p, size_t n, size_t spare);

}  // namespace base

#endif  // VD_BASE_HUGE_PAGES_H_
