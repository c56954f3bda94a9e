/*
 * Decides whether the host started this process by comparing an environment variable with an
 * expected value. JudgeCookie is the bare comparison and works on its arguments alone;
 * CheckPluginCookie fetches the variable and turns a refusal into text on the given descriptor.
 */
#include "serving/plugin_cookie.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "base/write_all.h"

namespace serving {
CookieVerdict JudgeCookie(std::string_view key, std::string_view value, const char* actual) {
  // Tested before the comparison, so an empty expected value cannot be matched by a variable that
  // is set but empty.
  if (key.empty() || value.empty()) return CookieVerdict::kNotConfigured;
  if (actual == nullptr || std::string_view(actual) != value) return CookieVerdict::kMismatch;
  return CookieVerdict::kAccepted;
}

bool CheckPluginCookie(std::string_view key, std::string_view value, int err_fd) {
  // The key is copied because getenv needs a terminated string, which a string_view does not
  // promise.
  const char* actual = key.empty() ? nullptr : std::getenv(std::string(key).c_str());
  switch (JudgeCookie(key, value, actual)) {
    case CookieVerdict::kAccepted:
      return true;
    case CookieVerdict::kNotConfigured:
      (void)base::WriteAll(err_fd, kNoCookieConfiguredText);
      return false;
    case CookieVerdict::kMismatch:
      (void)base::WriteAll(err_fd, kNotStartedByHostText);
      return false;
  }
  return false;
}

}  // namespace serving
