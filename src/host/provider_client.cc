#include "host/provider_client.h"

#include <chrono>
#include <utility>

#include "base/value.h"
#include "host/connection.h"
#include "plugin/ui.h"

namespace host {
namespace {

// `record` itself (or null) in the shared form the argument records hold,
// owning nothing. An argument is only read, and only while it is encoded,
// which ends inside the call: a copy would double the memory of a large
// configuration for nothing.
template <class T>
std::shared_ptr<T> Borrow(const T* record) {
  return std::shared_ptr<T>(std::shared_ptr<T>(), const_cast<T*>(record));
}

}  // namespace

ProviderClient::ProviderClient(Connection* connection, std::shared_ptr<mux::Stream> stream)
    : connection_(connection),
      stream_(stream),
      client_(std::make_unique<rpc::Client>(std::move(stream))) {}

ProviderClient::~ProviderClient() {
  static_cast<void>(client_->Close());
  // Our close ends only our half of the stream; expiring the read lets the
  // client's reader stop without waiting for the plugin's half.
  static_cast<void>(stream_->SetReadDeadline(std::chrono::steady_clock::now()));
  client_.reset();
}

base::Result<plugin::ResourceProviderValidateResponse> ProviderClient::Validate(
    const ResourceConfig* config) {
  plugin::ResourceProviderValidateArgs args;
  args.Config = Borrow(config);
  return Invoke<plugin::ResourceProviderValidateResponse>("Plugin.Validate", args);
}

base::Result<plugin::ResourceProviderValidateResourceResponse> ProviderClient::ValidateResource(
    std::string_view type, const ResourceConfig* config) {
  plugin::ResourceProviderValidateResourceArgs args;
  args.Config = Borrow(config);
  args.Type = std::string(type);
  return Invoke<plugin::ResourceProviderValidateResourceResponse>("Plugin.ValidateResource", args);
}

base::Result<plugin::ResourceProviderValidateResourceResponse> ProviderClient::ValidateDataSource(
    std::string_view type, const ResourceConfig* config) {
  plugin::ResourceProviderValidateResourceArgs args;
  args.Config = Borrow(config);
  args.Type = std::string(type);
  return Invoke<plugin::ResourceProviderValidateResourceResponse>("Plugin.ValidateDataSource",
                                                                  args);
}

base::Result<plugin::ResourceProviderConfigureResponse> ProviderClient::Configure(
    const ResourceConfig& config) {
  return Invoke<plugin::ResourceProviderConfigureResponse>("Plugin.Configure", config);
}

base::Result<plugin::ResourceProviderApplyResponse> ProviderClient::Apply(
    const InstanceInfo* info, const InstanceState* state, const InstanceDiff* diff) {
  plugin::ResourceProviderApplyArgs args;
  args.Info = Borrow(info);
  args.State = Borrow(state);
  args.Diff = Borrow(diff);
  return Invoke<plugin::ResourceProviderApplyResponse>("Plugin.Apply", args);
}

base::Result<plugin::ResourceProviderDiffResponse> ProviderClient::Diff(
    const InstanceInfo* info, const InstanceState* state, const ResourceConfig* config) {
  plugin::ResourceProviderDiffArgs args;
  args.Info = Borrow(info);
  args.State = Borrow(state);
  args.Config = Borrow(config);
  return Invoke<plugin::ResourceProviderDiffResponse>("Plugin.Diff", args);
}

base::Result<plugin::ResourceProviderRefreshResponse> ProviderClient::Refresh(
    const InstanceInfo* info, const InstanceState* state) {
  plugin::ResourceProviderRefreshArgs args;
  args.Info = Borrow(info);
  args.State = Borrow(state);
  return Invoke<plugin::ResourceProviderRefreshResponse>("Plugin.Refresh", args);
}

base::Result<plugin::ResourceProviderImportStateResponse> ProviderClient::ImportState(
    const InstanceInfo* info, std::string_view id) {
  plugin::ResourceProviderImportStateArgs args;
  args.Info = Borrow(info);
  args.Id = std::string(id);
  return Invoke<plugin::ResourceProviderImportStateResponse>("Plugin.ImportState", args);
}

base::Result<plugin::ResourceProviderReadDataDiffResponse> ProviderClient::ReadDataDiff(
    const InstanceInfo* info, const ResourceConfig* config) {
  plugin::ResourceProviderReadDataDiffArgs args;
  args.Info = Borrow(info);
  args.Config = Borrow(config);
  return Invoke<plugin::ResourceProviderReadDataDiffResponse>("Plugin.ReadDataDiff", args);
}

base::Result<plugin::ResourceProviderReadDataApplyResponse> ProviderClient::ReadDataApply(
    const InstanceInfo* info, const InstanceDiff* diff) {
  plugin::ResourceProviderReadDataApplyArgs args;
  args.Info = Borrow(info);
  args.Diff = Borrow(diff);
  return Invoke<plugin::ResourceProviderReadDataApplyResponse>("Plugin.ReadDataApply", args);
}

base::Result<std::vector<plugin::ResourceType>> ProviderClient::Resources() {
  return Invoke<std::vector<plugin::ResourceType>>("Plugin.Resources", base::Value());
}

base::Result<std::vector<plugin::DataSource>> ProviderClient::DataSources() {
  return Invoke<std::vector<plugin::DataSource>>("Plugin.DataSources", base::Value());
}

base::Result<plugin::ResourceProviderStopResponse> ProviderClient::Stop() {
  return Invoke<plugin::ResourceProviderStopResponse>("Plugin.Stop", base::Value());
}

base::Result<plugin::ResourceProviderInputResponse> ProviderClient::Input(
    std::shared_ptr<plugin::UIInput> input, const ResourceConfig* config,
    std::shared_ptr<plugin::UIOutput> output) {
  const uint32_t id = connection_->broker().NextId();
  auto server = std::make_shared<plugin::UIInputServer>(std::move(input), std::move(output));
  connection_->Spawn(
      [broker = connection_->shared_broker(), id, server] { broker->AcceptAndServe(id, server); });
  return InputWithId(id, config);
}

base::Result<plugin::ResourceProviderInputResponse> ProviderClient::InputWithId(
    uint32_t input_id, const ResourceConfig* config) {
  plugin::ResourceProviderInputArgs args;
  args.InputId = input_id;
  args.Config = Borrow(config);
  return Invoke<plugin::ResourceProviderInputResponse>("Plugin.Input", args);
}

}  // namespace host
