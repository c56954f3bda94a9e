// A plugin executable serving the end-to-end test provider, so that the
// tests reach the schema engine through the real handshake, multiplexer and
// RPC service.
#include <unistd.h>

#include "plugin/serve.h"
#include "provider_testing.h"

int main() {
  plugin::ServeProvider(
      {.provider_func = [] { return schema_e2e::NewTestProvider(); }, .provisioner_func = nullptr});
  ::_exit(0);
}
