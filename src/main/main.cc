// Process entry of the plugin: serves the provider to its host.
//
// Serving checks the host's cookie, announces the listener and answers the
// host until it quits. The process then ends at once, without waiting for
// the serving threads (in-flight calls, relays): the host does not wait for
// their replies.
#include <unistd.h>

#include "ostrelo/provider.h"
#include "plugin/serve.h"

int main() {
  plugin::ServeProvider({.provider_func = ostrelo::Provider, .provisioner_func = nullptr});
  ::_exit(0);
}
