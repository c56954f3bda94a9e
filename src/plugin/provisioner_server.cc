/*
 * Puts one provisioner behind an RPC service: MakeService binds three method names to handlers,
 * and these pass the decoded arguments to Apply, Validate and Stop. What the provisioner reports
 * goes into the reply's Error or Errors field while the handler itself returns OK, so the caller
 * can tell a provisioner's failure from a failed RPC. Apply also calls back to the host for output
 * text, over a connection dialled for that one call.
 */
#include "plugin/provisioner_server.h"

#include <utility>

#include "base/value.h"
#include "plugin/basic_error.h"
#include "plugin/ui.h"

namespace plugin {

rpc::Service ResourceProvisionerServer::MakeService(std::string name) {
  rpc::Service service(std::move(name));
  // Each handler holds a shared reference, so the server lives as long as its handlers do. The
  // object must already be owned by a shared_ptr when this runs.
  auto self = shared_from_this();
  service.Method<ResourceProvisionerApplyArgs, ResourceProvisionerApplyResponse>(
      "Apply", [self](ResourceProvisionerApplyArgs& a, ResourceProvisionerApplyResponse* r) {
        self->Apply(a, r);
        return base::Status::OK();
      });
  service.Method<ResourceProvisionerValidateArgs, ResourceProvisionerValidateResponse>(
      "Validate",
      [self](ResourceProvisionerValidateArgs& a, ResourceProvisionerValidateResponse* r) {
        self->Validate(a, r);
        return base::Status::OK();
      });
  service.Method<base::Value, ResourceProvisionerStopResponse>(
      "Stop", [self](base::Value&, ResourceProvisionerStopResponse* r) {
        self->Stop(r);
        return base::Status::OK();
      });
  return service;
}

void ResourceProvisionerServer::Apply(ResourceProvisionerApplyArgs& args,
                                      ResourceProvisionerApplyResponse* reply) {
  if (broker_ == nullptr) {
    reply->Error = NewBasicError(base::Status::Error("no broker to dial the output callback"));
    return;
  }
  base::Result<std::unique_ptr<DialledClient>> dialled =
      DialledClient::Dial(*broker_, args.OutputId);
  if (!dialled.ok()) {
    reply->Error = NewBasicError(dialled.status());
    return;
  }
  // The proxy borrows the client, so `dialled` has to stay in scope until the provisioner's Apply
  // returns; the connection closes on leaving.
  UIOutputProxy output((*dialled)->client());
  reply->Error =
      NewBasicError(provisioner_->Apply(output, std::move(args.State), std::move(args.Config)));
}

void ResourceProvisionerServer::Validate(ResourceProvisionerValidateArgs& args,
                                         ResourceProvisionerValidateResponse* reply) {
  ValidateResult result = provisioner_->Validate(std::move(args.Config));
  reply->Warnings = std::move(result.warnings);
  reply->Errors = NewBasicErrors(result.errors);
}

void ResourceProvisionerServer::Stop(ResourceProvisionerStopResponse* reply) {
  reply->Error = NewBasicError(provisioner_->Stop());
}

}  // namespace plugin
