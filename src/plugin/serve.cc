/*
 * Turns provider and provisioner factories into plugins that can be served. PluginTable wraps each
 * factory in an adapter, whose Server runs the factory at each dispense and pairs the new instance
 * with the broker it was given. ServeProvider adds the handshake and starts serving.
 */
#include "plugin/serve.h"

#include "plugin/provider_server.h"
#include "plugin/provisioner_server.h"

namespace plugin {

base::Result<std::shared_ptr<serving::ServedObject>> ResourceProviderPlugin::Server(
    std::shared_ptr<serving::MuxBroker> broker) {
  // Calling an empty std::function throws, so it is tested first. A factory that returns null ends
  // in the same error as an absent one.
  std::shared_ptr<ResourceProvider> provider = provider_func_ ? provider_func_() : nullptr;
  if (provider == nullptr) return base::Status::Error(kNoProviderText);
  return std::shared_ptr<serving::ServedObject>(
      std::make_shared<ResourceProviderServer>(std::move(broker), std::move(provider)));
}

base::Result<std::shared_ptr<serving::ServedObject>> ResourceProvisionerPlugin::Server(
    std::shared_ptr<serving::MuxBroker> broker) {
  std::shared_ptr<ResourceProvisioner> provisioner =
      provisioner_func_ ? provisioner_func_() : nullptr;
  if (provisioner == nullptr) return base::Status::Error(kNoProvisionerText);
  return std::shared_ptr<serving::ServedObject>(
      std::make_shared<ResourceProvisionerServer>(std::move(broker), std::move(provisioner)));
}

serving::PluginSet PluginTable(const ServeOpts& opts) {
  serving::PluginSet table;
  table["provider"] = std::make_shared<ResourceProviderPlugin>(opts.provider_func);
  table["provisioner"] = std::make_shared<ResourceProvisionerPlugin>(opts.provisioner_func);
  return table;
}

const serving::PluginSet& PluginMap() {
  static const serving::PluginSet* const table = new serving::PluginSet(PluginTable({}));
  return *table;
}

void ServeProvider(const ServeOpts& opts) {
  serving::ServeConfig config;
  // The cast assigns just the HandshakeConfig base part of `config`.
  static_cast<serving::HandshakeConfig&>(config) = kHandshake;
  config.plugins = PluginTable(opts);
  serving::ServePlugins(config);
}

}  // namespace plugin
