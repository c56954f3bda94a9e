#include "plugin/serve.h"

#include "plugin/provider_server.h"
#include "plugin/provisioner_server.h"

namespace plugin {

base::Result<std::shared_ptr<serving::ServedObject>> ResourceProviderPlugin::Server(
    std::shared_ptr<serving::MuxBroker> broker) {
  std::shared_ptr<ResourceProvider> provider = F ? F() : nullptr;
  if (provider == nullptr) return base::Status::Error(kNoProviderText);
  return std::shared_ptr<serving::ServedObject>(
      std::make_shared<ResourceProviderServer>(std::move(broker), std::move(provider)));
}

base::Result<std::shared_ptr<serving::ServedObject>> ResourceProvisionerPlugin::Server(
    std::shared_ptr<serving::MuxBroker> broker) {
  std::shared_ptr<ResourceProvisioner> provisioner = F ? F() : nullptr;
  if (provisioner == nullptr) return base::Status::Error(kNoProvisionerText);
  return std::shared_ptr<serving::ServedObject>(
      std::make_shared<ResourceProvisionerServer>(std::move(broker), std::move(provisioner)));
}

serving::PluginSet PluginTable(const ServeOpts& opts) {
  serving::PluginSet table;
  table["provider"] = std::make_shared<ResourceProviderPlugin>(opts.ProviderFunc);
  table["provisioner"] = std::make_shared<ResourceProvisionerPlugin>(opts.ProvisionerFunc);
  return table;
}

const serving::PluginSet& PluginMap() {
  static const serving::PluginSet* const table = new serving::PluginSet(PluginTable({}));
  return *table;
}

void ServeProvider(const ServeOpts& opts) {
  serving::ServeConfig config;
  static_cast<serving::HandshakeConfig&>(config) = kHandshake;
  config.Plugins = PluginTable(opts);
  serving::ServePlugins(config);
}

}  // namespace plugin
