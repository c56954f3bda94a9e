#include "plugin/provider_server.h"

#include <utility>

#include "base/value.h"
#include "plugin/basic_error.h"
#include "plugin/ui.h"

namespace plugin {
namespace {

// Adds "Plugin.<method>" calling `fn(server, arg, reply)`; it never fails.
template <class Arg, class Reply, class Fn>
void Add(rpc::Service& service, const char* method,
         const std::shared_ptr<ResourceProviderServer>& self, Fn fn) {
  service.Method<Arg, Reply>(method, [self, fn](Arg& arg, Reply* reply) {
    fn(*self, arg, reply);
    return base::Status::OK();
  });
}

template <class Response>
void FillValidation(ValidateResult result, Response* reply) {
  reply->Warnings = std::move(result.Warnings);
  reply->Errors = NewBasicErrors(result.Errors);
}

}  // namespace

rpc::Service ResourceProviderServer::MakeService(std::string name) {
  using S = ResourceProviderServer;
  rpc::Service service(std::move(name));
  auto self = shared_from_this();
  Add<ResourceProviderInputArgs, ResourceProviderInputResponse>(
      service, "Input", self, [](S& s, auto& a, auto* r) { s.Input(a, r); });
  Add<ResourceProviderValidateArgs, ResourceProviderValidateResponse>(
      service, "Validate", self, [](S& s, auto& a, auto* r) { s.Validate(a, r); });
  Add<ResourceProviderValidateResourceArgs, ResourceProviderValidateResourceResponse>(
      service, "ValidateResource", self, [](S& s, auto& a, auto* r) { s.ValidateResource(a, r); });
  Add<ResourceConfig, ResourceProviderConfigureResponse>(
      service, "Configure", self, [](S& s, auto& a, auto* r) { s.Configure(a, r); });
  Add<ResourceProviderApplyArgs, ResourceProviderApplyResponse>(
      service, "Apply", self, [](S& s, auto& a, auto* r) { s.Apply(a, r); });
  Add<ResourceProviderDiffArgs, ResourceProviderDiffResponse>(
      service, "Diff", self, [](S& s, auto& a, auto* r) { s.Diff(a, r); });
  Add<ResourceProviderRefreshArgs, ResourceProviderRefreshResponse>(
      service, "Refresh", self, [](S& s, auto& a, auto* r) { s.Refresh(a, r); });
  Add<ResourceProviderImportStateArgs, ResourceProviderImportStateResponse>(
      service, "ImportState", self, [](S& s, auto& a, auto* r) { s.ImportState(a, r); });
  Add<base::Value, std::vector<ResourceType>>(service, "Resources", self,
                                              [](S& s, auto&, auto* r) { s.Resources(r); });
  Add<ResourceProviderValidateResourceArgs, ResourceProviderValidateResourceResponse>(
      service, "ValidateDataSource", self,
      [](S& s, auto& a, auto* r) { s.ValidateDataSource(a, r); });
  Add<ResourceProviderReadDataDiffArgs, ResourceProviderReadDataDiffResponse>(
      service, "ReadDataDiff", self, [](S& s, auto& a, auto* r) { s.ReadDataDiff(a, r); });
  Add<ResourceProviderReadDataApplyArgs, ResourceProviderReadDataApplyResponse>(
      service, "ReadDataApply", self, [](S& s, auto& a, auto* r) { s.ReadDataApply(a, r); });
  Add<base::Value, std::vector<DataSource>>(service, "DataSources", self,
                                            [](S& s, auto&, auto* r) { s.DataSources(r); });
  Add<base::Value, ResourceProviderStopResponse>(service, "Stop", self,
                                                 [](S& s, auto&, auto* r) { s.Stop(r); });
  return service;
}

void ResourceProviderServer::Input(ResourceProviderInputArgs& args,
                                   ResourceProviderInputResponse* reply) {
  if (Broker == nullptr) {
    reply->Error = NewBasicError(base::Status::Error(kNoBrokerText));
    return;
  }
  base::Result<std::unique_ptr<DialledClient>> dialled = DialledClient::Dial(*Broker, args.InputId);
  if (!dialled.ok()) {
    reply->Error = NewBasicError(dialled.status());
    return;
  }
  UIInputProxy input((*dialled)->client());
  reply->Error = NewBasicError(Provider->Input(input, std::move(args.Config), &reply->Config));
}

void ResourceProviderServer::Validate(ResourceProviderValidateArgs& args,
                                      ResourceProviderValidateResponse* reply) {
  FillValidation(Provider->Validate(std::move(args.Config)), reply);
}

void ResourceProviderServer::ValidateResource(ResourceProviderValidateResourceArgs& args,
                                              ResourceProviderValidateResourceResponse* reply) {
  FillValidation(Provider->ValidateResource(std::move(args.Type), std::move(args.Config)), reply);
}

void ResourceProviderServer::Configure(ResourceConfig& config,
                                       ResourceProviderConfigureResponse* reply) {
  reply->Error =
      NewBasicError(Provider->Configure(std::make_shared<ResourceConfig>(std::move(config))));
}

void ResourceProviderServer::Apply(ResourceProviderApplyArgs& args,
                                   ResourceProviderApplyResponse* reply) {
  reply->Error = NewBasicError(Provider->Apply(std::move(args.Info), std::move(args.State),
                                               std::move(args.Diff), &reply->State));
}

void ResourceProviderServer::Diff(ResourceProviderDiffArgs& args,
                                  ResourceProviderDiffResponse* reply) {
  reply->Error = NewBasicError(Provider->Diff(std::move(args.Info), std::move(args.State),
                                              std::move(args.Config), &reply->Diff));
}

void ResourceProviderServer::Refresh(ResourceProviderRefreshArgs& args,
                                     ResourceProviderRefreshResponse* reply) {
  reply->Error =
      NewBasicError(Provider->Refresh(std::move(args.Info), std::move(args.State), &reply->State));
}

void ResourceProviderServer::ImportState(ResourceProviderImportStateArgs& args,
                                         ResourceProviderImportStateResponse* reply) {
  reply->Error =
      NewBasicError(Provider->ImportState(std::move(args.Info), std::move(args.Id), &reply->State));
  // A list element cannot be absent on the wire: a null would fail the
  // whole reply.
  std::erase(reply->State, nullptr);
}

void ResourceProviderServer::Resources(std::vector<ResourceType>* reply) {
  *reply = Provider->Resources();
}

void ResourceProviderServer::ValidateDataSource(ResourceProviderValidateResourceArgs& args,
                                                ResourceProviderValidateResourceResponse* reply) {
  FillValidation(Provider->ValidateDataSource(std::move(args.Type), std::move(args.Config)), reply);
}

void ResourceProviderServer::ReadDataDiff(ResourceProviderReadDataDiffArgs& args,
                                          ResourceProviderReadDataDiffResponse* reply) {
  reply->Error = NewBasicError(
      Provider->ReadDataDiff(std::move(args.Info), std::move(args.Config), &reply->Diff));
}

void ResourceProviderServer::ReadDataApply(ResourceProviderReadDataApplyArgs& args,
                                           ResourceProviderReadDataApplyResponse* reply) {
  reply->Error = NewBasicError(
      Provider->ReadDataApply(std::move(args.Info), std::move(args.Diff), &reply->State));
}

void ResourceProviderServer::DataSources(std::vector<DataSource>* reply) {
  *reply = Provider->DataSources();
}

void ResourceProviderServer::Stop(ResourceProviderStopResponse* reply) {
  reply->Error = NewBasicError(Provider->Stop());
}

}  // namespace plugin
