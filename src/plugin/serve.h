// The provider-level serving entry: the plugin table ("provider" and
// "provisioner") with their adapters, the program's handshake settings, and
// ServeProvider, which hands both to the framework-level serving routine.
//
// Threading: ServeProvider runs on the main thread (see serving/serve.h); the
// adapters' Server is called on request threads.
#ifndef VD_PLUGIN_SERVE_H_
#define VD_PLUGIN_SERVE_H_

#include <memory>

#include "serving/plugin_cookie.h"
#include "plugin/resource_provider.h"
#include "serving/plugin_server.h"
#include "serving/serve.h"

namespace plugin {

// The provider RPC protocol version of this program.
inline constexpr unsigned kProtocolVersion = 4;

// `kHandshake`: the program's one handshake configuration, shared with the
// host.
inline constexpr serving::HandshakeConfig kHandshake{kProtocolVersion, serving::kPluginCookieKey,
                                                    serving::kPluginCookieValue};

struct ServeOpts {
  plugin::ProviderFunc provider_func;
  plugin::ProvisionerFunc provisioner_func;  // absent in this program
};

// Builds a fresh provider per dispense through `provider_func_`, served by a
// ResourceProviderServer. Never fails while provider_func_ is present.
class ResourceProviderPlugin : public serving::Plugin {
 public:
  explicit ResourceProviderPlugin(plugin::ProviderFunc f) : provider_func_(std::move(f)) {}
  base::Result<std::shared_ptr<serving::ServedObject>> Server(
      std::shared_ptr<serving::MuxBroker> broker) override;

  const plugin::ProviderFunc provider_func_;
};

// Builds a fresh provisioner per dispense through `provisioner_func_`. Without a factory the
// dispense fails with kNoProvisionerText and nothing else happens.
class ResourceProvisionerPlugin : public serving::Plugin {
 public:
  explicit ResourceProvisionerPlugin(plugin::ProvisionerFunc f) : provisioner_func_(std::move(f)) {}
  base::Result<std::shared_ptr<serving::ServedObject>> Server(
      std::shared_ptr<serving::MuxBroker> broker) override;

  const plugin::ProvisionerFunc provisioner_func_;
};

inline constexpr const char kNoProviderText[] = "this plugin serves no provider";
inline constexpr const char kNoProvisionerText[] = "this plugin serves no provisioner";

// The two-entry plugin table over the given factories (either may be
// absent; both entries exist regardless).
serving::PluginSet PluginTable(const ServeOpts& opts);

// `PluginMap`: the table with absent factories, for the host side. Built on
// first use; lives for the whole process.
const serving::PluginSet& PluginMap();

// Serves `opts` with kHandshake until the host quits (see serving::ServePlugins).
void ServeProvider(const ServeOpts& opts);

}  // namespace plugin

#endif  // VD_PLUGIN_SERVE_H_
