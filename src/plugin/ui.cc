/*
 * Carries questions and output text over RPC. The proxies turn a local call into "Plugin.Input" or
 * "Plugin.Output", and the servers turn those requests back into calls on the real user interface.
 * DialledClient owns the connection whose client a proxy can borrow.
 */
#include "plugin/ui.h"

#include <chrono>
#include <utility>

#include "base/value.h"
#include "plugin/basic_error.h"

namespace plugin {

base::Result<std::string> UIInputProxy::Input(const InputOpts& opts) {
  UIInputInputResponse resp;
  // An RPC failure returns here, before the reply is looked at; a refusal by the user interface
  // arrives in resp.Error instead.
  VD_RETURN_IF_ERROR(client_->Call("Plugin.Input", opts, &resp));
  if (resp.Error != nullptr) return base::Status::Error(resp.Error->Message);
  return std::move(resp.Value);
}

void UIOutputProxy::Output(const std::string& text) {
  base::Value ignored;
  static_cast<void>(client_->Call("Plugin.Output", text, &ignored));
}

rpc::Service UIInputServer::MakeService(std::string name) {
  rpc::Service service(std::move(name));
  auto self = shared_from_this();
  service.Method<InputOpts, UIInputInputResponse>(
      "Input", [self](InputOpts& opts, UIInputInputResponse* reply) {
        base::Result<std::string> answer = self->ui_input_->Input(opts);
        if (answer.ok()) {
          reply->Value = std::move(answer).value();
        } else {
          reply->Error = NewBasicError(answer.status());
        }
        return base::Status::OK();
      });
  service.Method<std::string, base::Value>("Output", [self](std::string& text, base::Value*) {
    // The method is registered even without an output: the text is then dropped and the caller
    // sees success.
    if (self->ui_output_ != nullptr) self->ui_output_->Output(text);
    return base::Status::OK();
  });
  return service;
}

rpc::Service UIOutputServer::MakeService(std::string name) {
  rpc::Service service(std::move(name));
  auto self = shared_from_this();
  service.Method<std::string, base::Value>("Output", [self](std::string& text, base::Value*) {
    self->ui_output_->Output(text);
    return base::Status::OK();
  });
  return service;
}

base::Result<std::unique_ptr<DialledClient>> DialledClient::Dial(serving::MuxBroker& broker,
                                                                 uint32_t id) {
  VD_ASSIGN_OR_RETURN(std::shared_ptr<mux::Stream> stream, broker.Dial(id));
  // The constructor is private, so make_unique could not call it.
  return std::unique_ptr<DialledClient>(new DialledClient(std::move(stream)));
}

// Members are initialised in declaration order, so stream_ takes its copy before `stream` is moved
// into the client. The destructor needs that copy to set the deadline.
DialledClient::DialledClient(std::shared_ptr<mux::Stream> stream)
    : stream_(stream), client_(std::make_unique<rpc::Client>(std::move(stream))) {}

DialledClient::~DialledClient() {
  static_cast<void>(client_->Close());
  // Closing a stream only ends our half; the client's reader would wait for
  // the other side's end. Expiring the read ends it now.
  static_cast<void>(stream_->SetReadDeadline(std::chrono::steady_clock::now()));
  client_.reset();
}

}  // namespace plugin
