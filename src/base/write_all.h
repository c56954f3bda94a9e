// Writing a whole text to a file descriptor: the loop that every writer of
// standard error, pipes and files needs, retried across interrupted calls and
// short writes.
//
// Threading: any thread; concurrent writers to one descriptor must take their
// own lock if their texts must not interleave.
#ifndef VD_BASE_WRITE_ALL_H_
#define VD_BASE_WRITE_ALL_H_

#include <string_view>

#include "base/status.h"

namespace base {

// Writes every byte of `text` to `fd`, retrying after EINTR and short writes.
// On failure the Status names the system error, and errno still holds it, so
// a caller may phrase its own message.
Status WriteAll(int fd, std::string_view text);

}  // namespace base

#endif  // VD_BASE_WRITE_ALL_H_
