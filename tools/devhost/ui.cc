/*
 * Passes each text to its sink under one mutex shared by both, so output and errors going to one
 * terminal do not mix; an empty sink drops its text.
 */
#include "ui.h"

#include <unistd.h>

#include <cerrno>

#include "base/write_all.h"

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
  return [fd](std::string_view text) { (void)base::WriteAll(fd, text); };
}

}  // namespace devhost
