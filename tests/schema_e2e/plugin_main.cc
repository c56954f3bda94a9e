// A plugin executable serving the end-to-end test provider, so that the
// tests reach the schema engine through the real handshake, multiplexer and
// RPC service.
#include <unistd.h>

#include "plugin/serve.h"
#include "provider_testing.h"

int main() {
  plugin::ServeProvider(
      {.ProviderFunc = [] { return schema_e2e::NewTestProvider(); }, .ProvisionerFunc = nullptr});
  ::_exit(0);
}
