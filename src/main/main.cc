// Process entry of the plugin: serves the provider to its host.
//
// Serving starts with the cookie check: only the host, which sets the
// cookie in the environment, may run this program. The rest of serving
// (listener, handshake line, connections) follows the check.
#include <unistd.h>

#include "base/log.h"
#include "base/plugin_cookie.h"

int main() {
  if (!base::CheckPluginCookie(base::kPluginCookieKey, base::kPluginCookieValue, STDERR_FILENO)) {
    return 1;
  }
  // Serving the provider is not part of this build yet.
  base::ProcessLogger().Log("[ERR] plugin: serving is not available in this build");
  return 1;
}
