// A plugin executable that serves the echo provider through the same
// serving code as the real plugin, so that end-to-end tests can make the
// provider write to its standard output and standard error, log, and
// answer from its arguments.
#include <unistd.h>

#include "host/echo_provider.h"
#include "plugin/serve.h"

int main() {
  plugin::ServeProvider({.provider_func = [] { return std::make_shared<host::EchoProvider>(); },
                         .provisioner_func = nullptr});
  ::_exit(0);
}
