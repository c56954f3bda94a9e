#include "base/huge_pages.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>

namespace base {
namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

}  // namespace

void AdviseHugePages(void* p, size_t n) {
  if (n < kHugePagesFrom) return;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + n) & ~(kHugePage - 1);
  if (end <= begin) return;
  // Advice only: a failure leaves ordinary pages, which work the same.
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void AppendLarge(std::string* s, const char* p, size_t n, size_t spare) {
  const size_t size = s->size();
  if (size + n > s->capacity()) {
    // Geometric growth, as append's own; the room past the kept bytes is
    // fresh and untouched until the copy below.
    s->reserve(std::max(size + n + spare, 2 * s->capacity()));
    AdviseHugePages(s->data() + size, s->capacity() - size);
  }
  s->append(p, n);
}

}  // namespace base
