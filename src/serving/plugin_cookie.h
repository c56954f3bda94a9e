// The start-up cookie check of the plugin executable: the host proves it
// started the process by setting an environment variable to a shared value.
// Without it the process explains on standard error that it is a plugin and
// exits with status 1, writing nothing to standard output.
//
// Threading: call at start-up, before other threads exist (reads the
// environment).
#ifndef VD_SERVING_PLUGIN_COOKIE_H_
#define VD_SERVING_PLUGIN_COOKIE_H_

#include <string_view>

namespace serving {

// The handshake cookie shared with the host.
inline constexpr std::string_view kPluginCookieKey = "VD_PLUGIN_MAGIC_COOKIE";
inline constexpr std::string_view kPluginCookieValue =
    "07a1c1a137746324d5f09854272604c9842b312a34f1c47ef2600ecff60d6217";

// Written when the serving configuration lacks the cookie key or value.
inline constexpr std::string_view kNoCookieConfiguredText =
    "Misconfigured ServeConfig given to serve this plugin: no magic cookie\n"
    "key or value was set. Please notify the plugin author and report\n"
    "this as a bug.\n";
// Written when the variable is unset or differs from the expected value.
inline constexpr std::string_view kNotStartedByHostText =
    "This binary is a plugin. These are not meant to be executed directly.\n"
    "Please execute the program that consumes these plugins, which will\n"
    "load any plugins automatically\n";

enum class CookieVerdict {
  kAccepted,
  kNotConfigured,  // `key` or `value` empty
  kMismatch,       // variable unset or not byte-for-byte `value`
};

// Judges `actual`, the variable's value or nullptr when it is unset. The
// comparison is exact: same length, same bytes, no trimming, case-sensitive.
CookieVerdict JudgeCookie(std::string_view key, std::string_view value, const char* actual);

// Reads the variable `key` from the process environment and judges it. On
// failure writes the matching text to `err_fd` (in one piece; write errors
// are ignored) and returns false: the caller then ends the process with
// status 1.
bool CheckPluginCookie(std::string_view key, std::string_view value, int err_fd);

}  // namespace serving

#endif  // VD_SERVING_PLUGIN_COOKIE_H_
