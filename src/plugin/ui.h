// The user-interface callbacks over the RPC boundary. The proxies are what a
// provider (or provisioner) receives: each forwards to the host's input
// callback service over an RPC client on a dialled broker stream. The
// servers are what the side owning the user interface (the host) serves as
// service "Plugin" on a broker identifier of its own.
//
// Threading: a proxy is used by the one operation it was made for; its
// client is safe to call from several threads. The servers' methods run on
// request threads and forward concurrently.
#ifndef VD_PLUGIN_UI_H_
#define VD_PLUGIN_UI_H_

#include <memory>
#include <string>

#include "plugin/resource_provider.h"
#include "rpc/client.h"
#include "rpc/server.h"
#include "serving/broker.h"
#include "serving/service.h"

namespace plugin {

// Calls "Plugin.Input" on `Client` (not owned; must outlive the proxy).
class UIInputProxy : public UIInput {
 public:
  explicit UIInputProxy(rpc::Client* client) : client_(client) {}
  // An RPC failure comes back unchanged; an answer with Error set as an
  // error with its Message; otherwise the answer's Value.
  base::Result<std::string> Input(const InputOpts& opts) override;

  rpc::Client* const client_;
};

// Calls "Plugin.Output" on `Client` (not owned); failures are ignored.
class UIOutputProxy : public UIOutput {
 public:
  explicit UIOutputProxy(rpc::Client* client) : client_(client) {}
  void Output(const std::string& text) override;

  rpc::Client* const client_;
};

// Serves "Plugin.Input" (and "Plugin.Output" when an output is given) for
// the user interface `input`.
class UIInputServer : public serving::ServedObject,
                      public std::enable_shared_from_this<UIInputServer> {
 public:
  explicit UIInputServer(std::shared_ptr<plugin::UIInput> input,
                         std::shared_ptr<plugin::UIOutput> output = nullptr)
      : ui_input_(std::move(input)), ui_output_(std::move(output)) {}
  rpc::Service MakeService(std::string name) override;

  const std::shared_ptr<plugin::UIInput> ui_input_;
  const std::shared_ptr<plugin::UIOutput> ui_output_;
};

// Serves "Plugin.Output" for `output`.
class UIOutputServer : public serving::ServedObject,
                       public std::enable_shared_from_this<UIOutputServer> {
 public:
  explicit UIOutputServer(std::shared_ptr<plugin::UIOutput> output)
      : ui_output_(std::move(output)) {}
  rpc::Service MakeService(std::string name) override;

  const std::shared_ptr<plugin::UIOutput> ui_output_;
};

// An RPC client over a stream dialled to a broker identifier of the other
// side, closed (stream included) when it goes away, on every way out of the
// call that made it.
class DialledClient {
 public:
  // Dials `id` on `broker`.
  static base::Result<std::unique_ptr<DialledClient>> Dial(serving::MuxBroker& broker, uint32_t id);
  ~DialledClient();
  DialledClient(const DialledClient&) = delete;
  DialledClient& operator=(const DialledClient&) = delete;

  rpc::Client* client() { return client_.get(); }

 private:
  DialledClient(std::shared_ptr<mux::Stream> stream);
  std::shared_ptr<mux::Stream> stream_;  // constant after construction
  std::unique_ptr<rpc::Client> client_;  // constant after construction
};

}  // namespace plugin

#endif  // VD_PLUGIN_UI_H_
