// ResourceProviderServer: one dispensed provider instance served as RPC
// service "Plugin". Every method forwards to the provider and succeeds at
// the RPC level; the provider's error travels in the reply's Error field,
// validation results as the reply's Warnings and Errors lists.
//
// "Plugin.Input" dials the host's input callback at the broker identifier
// InputId, hands the provider a UIInput proxy over that stream and closes
// the stream's client when the call ends, whatever the outcome.
//
// Threading: the service adds no locking; calls run concurrently on the RPC
// server's request threads and the provider synchronises itself.
#ifndef VD_PLUGIN_PROVIDER_SERVER_H_
#define VD_PLUGIN_PROVIDER_SERVER_H_

#include <memory>
#include <string>

#include "plugin/provider_records.h"
#include "plugin/resource_provider.h"
#include "rpc/server.h"
#include "serving/broker.h"
#include "serving/service.h"

namespace plugin {

// The Error of "Plugin.Input" on a server without a broker (one served on
// a bare stream, outside a multiplexed connection).
inline constexpr const char kNoBrokerText[] = "no broker to dial the input callback";

class ResourceProviderServer : public serving::ServedObject,
                               public std::enable_shared_from_this<ResourceProviderServer> {
 public:
  ResourceProviderServer(std::shared_ptr<serving::MuxBroker> broker,
                         std::shared_ptr<ResourceProvider> provider)
      : broker_(std::move(broker)), provider_(std::move(provider)) {}

  // The methods of "Plugin" (name given), each holding this server.
  rpc::Service MakeService(std::string name) override;

  // The methods, callable directly (the service calls these).
  void Input(ResourceProviderInputArgs& args, ResourceProviderInputResponse* reply);
  void Validate(ResourceProviderValidateArgs& args, ResourceProviderValidateResponse* reply);
  void ValidateResource(ResourceProviderValidateResourceArgs& args,
                        ResourceProviderValidateResourceResponse* reply);
  void Configure(ResourceConfig& config, ResourceProviderConfigureResponse* reply);
  void Apply(ResourceProviderApplyArgs& args, ResourceProviderApplyResponse* reply);
  void Diff(ResourceProviderDiffArgs& args, ResourceProviderDiffResponse* reply);
  void Refresh(ResourceProviderRefreshArgs& args, ResourceProviderRefreshResponse* reply);
  void ImportState(ResourceProviderImportStateArgs& args,
                   ResourceProviderImportStateResponse* reply);
  void Resources(std::vector<ResourceType>* reply);
  void ValidateDataSource(ResourceProviderValidateResourceArgs& args,
                          ResourceProviderValidateResourceResponse* reply);
  void ReadDataDiff(ResourceProviderReadDataDiffArgs& args,
                    ResourceProviderReadDataDiffResponse* reply);
  void ReadDataApply(ResourceProviderReadDataApplyArgs& args,
                     ResourceProviderReadDataApplyResponse* reply);
  void DataSources(std::vector<DataSource>* reply);
  void Stop(ResourceProviderStopResponse* reply);

  // Constant after construction.
  const std::shared_ptr<serving::MuxBroker> broker_;
  const std::shared_ptr<ResourceProvider> provider_;
};

}  // namespace plugin

#endif  // VD_PLUGIN_PROVIDER_SERVER_H_
