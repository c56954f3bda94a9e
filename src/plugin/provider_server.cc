/*
 * Serves a provider over RPC by turning each named call into one provider call. MakeService
 * registers a closure per method name; the closure picks a call shape for its member function,
 * which moves the decoded argument's fields into the provider and writes the outcome straight into
 * the reply. Because the fields are moved out, an argument object is good for one call only. The
 * member functions share nothing but the two constant pointers, so none of them depends on another
 * having run first.
 */
#include "plugin/provider_server.h"

#include <functional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/value.h"
#include "plugin/basic_error.h"
#include "plugin/provider_methods.h"
#include "plugin/ui.h"

namespace plugin {
namespace {

using S = ResourceProviderServer;

// Adds `method` calling the member `fn` of the server with the argument
// and the reply, or with the reply alone where the argument carries nothing;
// it never fails at the RPC level.
template <class M, class Fn>
void Add(rpc::Service& service, const M& method, const std::shared_ptr<S>& self, Fn fn) {
  using Arg = typename M::Arg;
  using Reply = typename M::Reply;
  // The closure copies `self`, so the server and its provider stay alive for as long as the
  // service holds the handler.
  service.Method<Arg, Reply>(std::string(method.name()), [self, fn](Arg& arg, Reply* reply) {
    // Chosen at compile time from the member's signature: `&S::Apply` takes an argument and a
    // reply and lands here, while `&S::Stop` takes only a reply and uses the other branch, leaving
    // `arg` unused. It must be `if constexpr`, as the branch not taken would not compile.
    if constexpr (std::is_invocable_v<Fn, S&, Arg&, Reply*>) {
      std::invoke(fn, *self, arg, reply);
    } else {
      std::invoke(fn, *self, reply);
    }
    return base::Status::OK();
  });
}

// Works for any reply with Warnings and Errors. OK statuses get no record, so Errors can be
// shorter than the provider's list: error, OK, error gives two records.
template <class Response>
void FillValidation(ValidateResult result, Response* reply) {
  reply->Warnings = std::move(result.warnings);
  reply->Errors = NewBasicErrors(result.errors);
}

}  // namespace

rpc::Service ResourceProviderServer::MakeService(std::string name) {
  namespace m = provider_methods;
  rpc::Service service(std::move(name));
  // Requires the server to be owned by a shared_ptr already; otherwise shared_from_this throws
  // std::bad_weak_ptr.
  auto self = shared_from_this();
  Add(service, m::kInput, self, &S::Input);
  Add(service, m::kValidate, self, &S::Validate);
  Add(service, m::kValidateResource, self, &S::ValidateResource);
  Add(service, m::kConfigure, self, &S::Configure);
  Add(service, m::kApply, self, &S::Apply);
  Add(service, m::kDiff, self, &S::Diff);
  Add(service, m::kRefresh, self, &S::Refresh);
  Add(service, m::kImportState, self, &S::ImportState);
  Add(service, m::kResources, self, &S::Resources);
  Add(service, m::kValidateDataSource, self, &S::ValidateDataSource);
  Add(service, m::kReadDataDiff, self, &S::ReadDataDiff);
  Add(service, m::kReadDataApply, self, &S::ReadDataApply);
  Add(service, m::kDataSources, self, &S::DataSources);
  Add(service, m::kStop, self, &S::Stop);
  return service;
}

void ResourceProviderServer::Input(ResourceProviderInputArgs& args,
                                   ResourceProviderInputResponse* reply) {
  // Must come before the dial, which dereferences the broker.
  if (broker_ == nullptr) {
    reply->Error = NewBasicError(base::Status::Error(kNoBrokerText));
    return;
  }
  base::Result<std::unique_ptr<DialledClient>> dialled =
      DialledClient::Dial(*broker_, args.InputId);
  if (!dialled.ok()) {
    reply->Error = NewBasicError(dialled.status());
    return;
  }
  // The proxy uses a client owned by `dialled`. Being declared later, it is destroyed first and
  // never outlives that client.
  UIInputProxy input((*dialled)->client());
  reply->Error = NewBasicError(provider_->Input(input, std::move(args.Config), &reply->Config));
}

void ResourceProviderServer::Validate(ResourceProviderValidateArgs& args,
                                      ResourceProviderValidateResponse* reply) {
  FillValidation(provider_->Validate(std::move(args.Config)), reply);
}

void ResourceProviderServer::ValidateResource(ResourceProviderValidateResourceArgs& args,
                                              ResourceProviderValidateResourceResponse* reply) {
  FillValidation(provider_->ValidateResource(std::move(args.Type), std::move(args.Config)), reply);
}

void ResourceProviderServer::Configure(ResourceConfig& config,
                                       ResourceProviderConfigureResponse* reply) {
  // The argument is the config record itself, not a wrapper holding a pointer, so its contents are
  // moved into a new shared object that the provider can keep after the call.
  reply->Error =
      NewBasicError(provider_->Configure(std::make_shared<ResourceConfig>(std::move(config))));
}

void ResourceProviderServer::Apply(ResourceProviderApplyArgs& args,
                                   ResourceProviderApplyResponse* reply) {
  // State and Error are filled independently: a failed apply still returns whatever state the
  // provider wrote.
  reply->Error = NewBasicError(provider_->Apply(std::move(args.Info), std::move(args.State),
                                                std::move(args.Diff), &reply->State));
}

void ResourceProviderServer::Diff(ResourceProviderDiffArgs& args,
                                  ResourceProviderDiffResponse* reply) {
  reply->Error = NewBasicError(provider_->Diff(std::move(args.Info), std::move(args.State),
                                               std::move(args.Config), &reply->Diff));
}

void ResourceProviderServer::Refresh(ResourceProviderRefreshArgs& args,
                                     ResourceProviderRefreshResponse* reply) {
  reply->Error =
      NewBasicError(provider_->Refresh(std::move(args.Info), std::move(args.State), &reply->State));
}

// Nulls are dropped whatever the status was, keeping the order: {a, null, b} is sent as {a, b}.
void ResourceProviderServer::ImportState(ResourceProviderImportStateArgs& args,
                                         ResourceProviderImportStateResponse* reply) {
  reply->Error = NewBasicError(
      provider_->ImportState(std::move(args.Info), std::move(args.Id), &reply->State));
  // A list element cannot be absent on the wire: a null would fail the
  // whole reply.
  std::erase(reply->State, nullptr);
}

// The reply is the bare list, with no field in which to report an error.
void ResourceProviderServer::Resources(std::vector<ResourceType>* reply) {
  *reply = provider_->Resources();
}

void ResourceProviderServer::ValidateDataSource(ResourceProviderValidateResourceArgs& args,
                                                ResourceProviderValidateResourceResponse* reply) {
  // Shares its argument and reply types with ValidateResource, so calling the wrong provider
  // method here would still compile.
  FillValidation(provider_->ValidateDataSource(std::move(args.Type), std::move(args.Config)),
                 reply);
}

void ResourceProviderServer::ReadDataDiff(ResourceProviderReadDataDiffArgs& args,
                                          ResourceProviderReadDataDiffResponse* reply) {
  reply->Error = NewBasicError(
      provider_->ReadDataDiff(std::move(args.Info), std::move(args.Config), &reply->Diff));
}

void ResourceProviderServer::ReadDataApply(ResourceProviderReadDataApplyArgs& args,
                                           ResourceProviderReadDataApplyResponse* reply) {
  reply->Error = NewBasicError(
      provider_->ReadDataApply(std::move(args.Info), std::move(args.Diff), &reply->State));
}

void ResourceProviderServer::DataSources(std::vector<DataSource>* reply) {
  *reply = provider_->DataSources();
}

void ResourceProviderServer::Stop(ResourceProviderStopResponse* reply) {
  reply->Error = NewBasicError(provider_->Stop());
}

}  // namespace plugin
