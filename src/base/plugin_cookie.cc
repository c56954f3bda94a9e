/*
 * Compares the environment variable named by key with the expected value and, unless they match,
 * writes one of two fixed texts to err_fd and returns false.
 */
#include "base/plugin_cookie.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace base {
namespace {

// A write may take only part of the text, so the rest is retried; an error other than EINTR
// silently drops it.
void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

CookieVerdict JudgeCookie(std::string_view key, std::string_view value, const char* actual) {
  if (key.empty() || value.empty()) return CookieVerdict::kNotConfigured;
  if (actual == nullptr || std::string_view(actual) != value) return CookieVerdict::kMismatch;
  return CookieVerdict::kAccepted;
}

bool CheckPluginCookie(std::string_view key, std::string_view value, int err_fd) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy.
  const char* actual = key.empty() ? nullptr : std::getenv(std::string(key).c_str());
  switch (JudgeCookie(key, value, actual)) {
    case CookieVerdict::kAccepted:
      return true;
    case CookieVerdict::kNotConfigured:
      WriteAll(err_fd, kNoCookieConfiguredText);
      return false;
    case CookieVerdict::kMismatch:
      WriteAll(err_fd, kNotStartedByHostText);
      return false;
  }
  return false;
}

}  // namespace base
