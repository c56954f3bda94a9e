// A typed client of one dispensed provider instance: every method of the
// "Plugin" service, taking the records as the host passes them and
// returning the reply record as the plugin sent it. A failure of the call
// itself (the stream ended, a reply that does not decode, an error sent at
// the RPC level) is the returned error; the provider's own error is the
// reply's Error field (plugin::Error turns it into a status).
//
// Threading: methods may be called from many threads at once; the calls go
// out concurrently on the instance's stream. A ProviderClient must not
// outlive the Connection it came from.
#ifndef VD_HOST_PROVIDER_CLIENT_H_
#define VD_HOST_PROVIDER_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "mux/stream.h"
#include "plugin/provider_records.h"
#include "plugin/resource_provider.h"
#include "rpc/client.h"

namespace host {

class Connection;

class ProviderClient {
 public:
  // A client over `stream`, already dialled to the instance's identifier.
  ProviderClient(Connection* connection, std::shared_ptr<mux::Stream> stream);
  ~ProviderClient();
  ProviderClient(const ProviderClient&) = delete;
  ProviderClient& operator=(const ProviderClient&) = delete;

  using ResourceConfig = records::ResourceConfig;
  using InstanceInfo = records::InstanceInfo;
  using InstanceState = records::InstanceState;
  using InstanceDiff = records::InstanceDiff;

  // Null pointers travel as absent records.
  base::Result<plugin::ResourceProviderValidateResponse> Validate(const ResourceConfig* config);
  base::Result<plugin::ResourceProviderValidateResourceResponse> ValidateResource(
      std::string_view type, const ResourceConfig* config);
  base::Result<plugin::ResourceProviderValidateResourceResponse> ValidateDataSource(
      std::string_view type, const ResourceConfig* config);
  base::Result<plugin::ResourceProviderConfigureResponse> Configure(const ResourceConfig& config);
  base::Result<plugin::ResourceProviderApplyResponse> Apply(const InstanceInfo* info,
                                                            const InstanceState* state,
                                                            const InstanceDiff* diff);
  base::Result<plugin::ResourceProviderDiffResponse> Diff(const InstanceInfo* info,
                                                          const InstanceState* state,
                                                          const ResourceConfig* config);
  base::Result<plugin::ResourceProviderRefreshResponse> Refresh(const InstanceInfo* info,
                                                                const InstanceState* state);
  base::Result<plugin::ResourceProviderImportStateResponse> ImportState(const InstanceInfo* info,
                                                                        std::string_view id);
  base::Result<plugin::ResourceProviderReadDataDiffResponse> ReadDataDiff(
      const InstanceInfo* info, const ResourceConfig* config);
  base::Result<plugin::ResourceProviderReadDataApplyResponse> ReadDataApply(
      const InstanceInfo* info, const InstanceDiff* diff);
  base::Result<std::vector<plugin::ResourceType>> Resources();
  base::Result<std::vector<plugin::DataSource>> DataSources();
  base::Result<plugin::ResourceProviderStopResponse> Stop();

  // Serves `input` (and `output`, when given) as the host's input callback
  // on a new broker identifier of the host side, then calls "Plugin.Input"
  // with that identifier as InputId.
  base::Result<plugin::ResourceProviderInputResponse> Input(
      std::shared_ptr<plugin::UIInput> input, const ResourceConfig* config,
      std::shared_ptr<plugin::UIOutput> output = nullptr);
  // "Plugin.Input" with `input_id` as it stands (which the host may not
  // serve at all).
  base::Result<plugin::ResourceProviderInputResponse> InputWithId(uint32_t input_id,
                                                                  const ResourceConfig* config);

  // Any method with any records, for calls the typed methods do not cover.
  template <class Arg, class Reply>
  base::Status Call(std::string_view service_method, const Arg& arg, Reply* reply) {
    return client_->Call(service_method, arg, reply);
  }
  rpc::Client& rpc() { return *client_; }

 private:
  // Calls `method` (an entry of plugin::provider_methods) with `arg`.
  template <class M>
  base::Result<typename M::Reply> Invoke(const M& method, const typename M::Arg& arg) {
    typename M::Reply reply;
    VD_RETURN_IF_ERROR(client_->Call(method.call, arg, &reply));
    return reply;
  }

  Connection* const connection_;               // constant after construction
  const std::shared_ptr<mux::Stream> stream_;  // constant after construction
  std::unique_ptr<rpc::Client> client_;        // constant after construction
};

}  // namespace host

#endif  // VD_HOST_PROVIDER_CLIENT_H_
