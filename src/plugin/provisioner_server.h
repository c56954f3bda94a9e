// ResourceProvisionerServer: one dispensed provisioner instance served as
// RPC service "Plugin" ("Plugin.Apply", "Plugin.Validate", "Plugin.Stop"),
// by the same rules as the provider's service. "Plugin.Apply" dials the
// host's output callback at OutputId for the provisioner's UIOutput.
//
// Threading: as ResourceProviderServer.
#ifndef VD_PLUGIN_PROVISIONER_SERVER_H_
#define VD_PLUGIN_PROVISIONER_SERVER_H_

#include <memory>
#include <string>

#include "plugin/provider_records.h"
#include "plugin/resource_provider.h"
#include "rpc/server.h"
#include "serving/broker.h"
#include "serving/service.h"

namespace plugin {

class ResourceProvisionerServer : public serving::ServedObject,
                                  public std::enable_shared_from_this<ResourceProvisionerServer> {
 public:
  ResourceProvisionerServer(std::shared_ptr<serving::MuxBroker> broker,
                            std::shared_ptr<ResourceProvisioner> provisioner)
      : broker_(std::move(broker)), provisioner_(std::move(provisioner)) {}

  rpc::Service MakeService(std::string name) override;

  void Apply(ResourceProvisionerApplyArgs& args, ResourceProvisionerApplyResponse* reply);
  void Validate(ResourceProvisionerValidateArgs& args, ResourceProvisionerValidateResponse* reply);
  void Stop(ResourceProvisionerStopResponse* reply);

  // Constant after construction.
  const std::shared_ptr<serving::MuxBroker> broker_;
  const std::shared_ptr<ResourceProvisioner> provisioner_;
};

}  // namespace plugin

#endif  // VD_PLUGIN_PROVISIONER_SERVER_H_
