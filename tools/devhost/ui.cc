#include "ui.h"

#include <unistd.h>

#include <cerrno>

namespace devhost {

Ui::Ui(Sink out, Sink err, bool color)
    : out_(std::move(out)), err_(std::move(err)), color_(color) {}

void Ui::Out(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (out_) out_(text);
}

void Ui::Err(std::string_view text) {
  std::lock_guard<std::mutex> lock(mu_);
  if (err_) err_(text);
}

Ui::Sink Ui::FdSink(int fd) {
  return [fd](std::string_view text) {
    while (!text.empty()) {
      const ssize_t n = write(fd, text.data(), text.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      text.remove_prefix(static_cast<size_t>(n));
    }
  };
}

}  // namespace devhost
