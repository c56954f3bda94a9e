/*
 * Calls write until the whole view is consumed; empty text returns OK without a call.
 */
#include "base/write_all.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace base {

Status WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      const int saved = errno;
      Status failed = Status::Error(std::string("write: ") + std::strerror(saved));
      // Building the message can change errno, so it is put back.
      errno = saved;
      return failed;
    }
    if (n == 0) {
      // A zero count would otherwise loop forever.
      errno = EIO;
      return Status::Error("write: no progress");
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
  return Status::OK();
}

}  // namespace base
