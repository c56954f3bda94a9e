/*
 * Turns typed provider calls into RPCs on one stream. Apart from Configure and the calls without
 * arguments, a method fills an argument record and passes it to Invoke with an entry of
 * provider_methods, which fixes the argument and reply types. Records given by pointer are
 * borrowed for the length of the call and stay the caller's. Input also works in the other
 * direction: it starts a server for the plugin's questions under a broker identifier, then sends
 * that identifier with its own call.
 */
#include "host/provider_client.h"

#include <chrono>
#include <utility>

#include "base/value.h"
#include "host/connection.h"
#include "plugin/provider_methods.h"
#include "plugin/ui.h"

namespace host {
namespace {

namespace provider_methods = plugin::provider_methods;

// `record` itself (or null) in the shared form the argument records hold,
// owning nothing. An argument is only read, and only while it is encoded,
// which ends inside the call: a copy would double the memory of a large
// configuration for nothing.
template <class T>
std::shared_ptr<T> Borrow(const T* record) {
  // The aliasing constructor with an empty owner makes a pointer without a control block, so
  // nothing is deleted when the argument record goes. The cast only fits the field's non-const
  // type; the record must not be written through it.
  return std::shared_ptr<T>(std::shared_ptr<T>(), const_cast<T*>(record));
}

}  // namespace

// Both stream_ and client_ refer to the same stream, so the destructor can still set a deadline on
// it. The copy into stream_ comes before the move because members are initialised in the order of
// their declaration.
ProviderClient::ProviderClient(Connection* connection, std::shared_ptr<mux::Stream> stream)
    : connection_(connection),
      stream_(stream),
      client_(std::make_unique<rpc::Client>(std::move(stream))) {}

ProviderClient::~ProviderClient() {
  static_cast<void>(client_->Close());
  // Our close ends only our half of the stream; expiring the read lets the
  // client's reader stop without waiting for the plugin's half.
  static_cast<void>(stream_->SetReadDeadline(std::chrono::steady_clock::now()));
  // Has to follow the deadline, or stopping the reader could wait for the plugin.
  client_.reset();
}

base::Result<plugin::ResourceProviderValidateResponse> ProviderClient::Validate(
    const ResourceConfig* config) {
  // Must not be kept beyond this call: its Config points at the caller's record without keeping it
  // alive.
  plugin::ResourceProviderValidateArgs args;
  args.Config = Borrow(config);
  return Invoke(provider_methods::kValidate, args);
}

base::Result<plugin::ResourceProviderValidateResourceResponse> ProviderClient::ValidateResource(
    std::string_view type, const ResourceConfig* config) {
  plugin::ResourceProviderValidateResourceArgs args;
  args.Config = Borrow(config);
  args.Type = std::string(type);
  return Invoke(provider_methods::kValidateResource, args);
}

// Uses the same argument and reply records as ValidateResource; only the method entry tells the
// two calls apart.
base::Result<plugin::ResourceProviderValidateResourceResponse> ProviderClient::ValidateDataSource(
    std::string_view type, const ResourceConfig* config) {
  plugin::ResourceProviderValidateResourceArgs args;
  args.Config = Borrow(config);
  args.Type = std::string(type);
  return Invoke(provider_methods::kValidateDataSource, args);
}

// The configuration is itself the argument, with no record around it, hence a reference where the
// other methods take a pointer that may be null.
base::Result<plugin::ResourceProviderConfigureResponse> ProviderClient::Configure(
    const ResourceConfig& config) {
  return Invoke(provider_methods::kConfigure, config);
}

// A reply can carry both Error and State, so a caller has to look at the state even when the apply
// failed.
base::Result<plugin::ResourceProviderApplyResponse> ProviderClient::Apply(
    const InstanceInfo* info, const InstanceState* state, const InstanceDiff* diff) {
  plugin::ResourceProviderApplyArgs args;
  args.Info = Borrow(info);
  args.State = Borrow(state);
  args.Diff = Borrow(diff);
  return Invoke(provider_methods::kApply, args);
}

base::Result<plugin::ResourceProviderDiffResponse> ProviderClient::Diff(
    const InstanceInfo* info, const InstanceState* state, const ResourceConfig* config) {
  plugin::ResourceProviderDiffArgs args;
  args.Info = Borrow(info);
  args.State = Borrow(state);
  args.Config = Borrow(config);
  return Invoke(provider_methods::kDiff, args);
}

base::Result<plugin::ResourceProviderRefreshResponse> ProviderClient::Refresh(
    const InstanceInfo* info, const InstanceState* state) {
  plugin::ResourceProviderRefreshArgs args;
  args.Info = Borrow(info);
  args.State = Borrow(state);
  return Invoke(provider_methods::kRefresh, args);
}

base::Result<plugin::ResourceProviderImportStateResponse> ProviderClient::ImportState(
    const InstanceInfo* info, std::string_view id) {
  plugin::ResourceProviderImportStateArgs args;
  args.Info = Borrow(info);
  args.Id = std::string(id);
  return Invoke(provider_methods::kImportState, args);
}

base::Result<plugin::ResourceProviderReadDataDiffResponse> ProviderClient::ReadDataDiff(
    const InstanceInfo* info, const ResourceConfig* config) {
  plugin::ResourceProviderReadDataDiffArgs args;
  args.Info = Borrow(info);
  args.Config = Borrow(config);
  return Invoke(provider_methods::kReadDataDiff, args);
}

base::Result<plugin::ResourceProviderReadDataApplyResponse> ProviderClient::ReadDataApply(
    const InstanceInfo* info, const InstanceDiff* diff) {
  plugin::ResourceProviderReadDataApplyArgs args;
  args.Info = Borrow(info);
  args.Diff = Borrow(diff);
  return Invoke(provider_methods::kReadDataApply, args);
}

base::Result<std::vector<plugin::ResourceType>> ProviderClient::Resources() {
  // The method takes no argument; a default base::Value fills the place that the RPC has for one.
  return Invoke(provider_methods::kResources, base::Value());
}

base::Result<std::vector<plugin::DataSource>> ProviderClient::DataSources() {
  return Invoke(provider_methods::kDataSources, base::Value());
}

base::Result<plugin::ResourceProviderStopResponse> ProviderClient::Stop() {
  return Invoke(provider_methods::kStop, base::Value());
}

base::Result<plugin::ResourceProviderInputResponse> ProviderClient::Input(
    std::shared_ptr<plugin::UIInput> input, const ResourceConfig* config,
    std::shared_ptr<plugin::UIOutput> output) {
  const uint32_t id = connection_->broker().NextId();
  auto server = std::make_shared<plugin::UIInputServer>(std::move(input), std::move(output));
  // Started before the call below, because the provider asks its questions while "Plugin.Input" is
  // still pending and this thread is waiting for the reply. The task holds the broker and the
  // server by shared pointers and not `this`, so it may outlast this frame.
  connection_->Spawn(
      [broker = connection_->shared_broker(), id, server] { broker->AcceptAndServe(id, server); });
  return InputWithId(id, config);
}

base::Result<plugin::ResourceProviderInputResponse> ProviderClient::InputWithId(
    uint32_t input_id, const ResourceConfig* config) {
  plugin::ResourceProviderInputArgs args;
  args.InputId = input_id;
  args.Config = Borrow(config);
  return Invoke(provider_methods::kInput, args);
}

}  // namespace host
