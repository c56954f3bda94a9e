// One host connection to a plugin process, driven the way the host drives
// it: the multiplexer's client role over the TCP connection, the control
// stream, the standard-output relay and the standard-error relay opened in
// that order, the "Control" and "Dispenser" services called on the control
// stream, and a broker of the host's own for extra streams.
//
// Threading: all members are safe from any thread. The destructor closes
// the session, which ends every stream of the connection, and joins the
// connection's threads; clients made from the connection must not outlive
// it.
#ifndef VD_HOST_CONNECTION_H_
#define VD_HOST_CONNECTION_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "base/status.h"
#include "host/child_process.h"
#include "mux/session.h"
#include "mux/stream.h"
#include "rpc/client.h"
#include "serving/broker.h"
#include "serving/task_group.h"

namespace host {

class ProviderClient;

struct ConnectionOptions {
  // The host side's broker (how long its input callbacks wait to be dialled).
  serving::BrokerOptions broker;
  // Open the control and relay streams (off: a bare session, for tests of
  // a host that misbehaves).
  bool open_streams = true;
};

class Connection {
 public:
  // Connects to the plugin at `address` ("127.0.0.1:PORT").
  static base::Result<std::unique_ptr<Connection>> Open(std::string_view address,
                                                        ConnectionOptions options = {});
  // The same over a connected socket `fd` (owned from here on), e.g. one
  // end of a socket pair whose other end a plugin serves in-process.
  static base::Result<std::unique_ptr<Connection>> OverSocket(int fd,
                                                              ConnectionOptions options = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // "Dispenser.Dispense" with `name`: the broker identifier of the new
  // instance.
  base::Result<uint32_t> Dispense(std::string_view name);
  // Dials the plugin's broker identifier `id` (preamble and acknowledgement).
  base::Result<std::shared_ptr<mux::Stream>> Dial(uint32_t id);
  // Dispenses "provider" and dials it: a client of the new instance, valid
  // while this connection lives.
  base::Result<std::unique_ptr<ProviderClient>> DispenseProvider();
  // "Control.Quit" with true. The plugin may end before it replies, so a
  // call that ends with the connection counts as success; only an error
  // sent by the plugin is returned.
  base::Status Quit();
  // Closes the session (the TCP connection) now.
  void Close();

  // What the plugin's relays carried so far.
  TextCollector& StdoutRelay() { return stdout_relay_; }
  TextCollector& StderrRelay() { return stderr_relay_; }
  // Log lines of the host side (its broker and multiplexer).
  TextCollector& HostLog() { return host_log_; }

  rpc::Client& control() { return *control_; }
  serving::MuxBroker& broker() { return *broker_; }
  const std::shared_ptr<serving::MuxBroker>& shared_broker() { return broker_; }
  mux::Session& session() { return *session_; }
  // Starts `task` on the connection's threads (joined by the destructor).
  void Spawn(std::function<void()> task) { tasks_.Spawn(std::move(task)); }

 private:
  Connection() = default;
  base::Status Start(int fd, const ConnectionOptions& options);

  serving::TaskGroup tasks_;  // first: joined after everything else is closed
  TextCollector host_log_;
  base::Logger log_{[this](std::string_view line) { host_log_.Append(line); }};
  TextCollector stdout_relay_;
  TextCollector stderr_relay_;
  std::shared_ptr<mux::Session> session_;
  std::shared_ptr<mux::Stream> control_stream_;
  std::unique_ptr<rpc::Client> control_;
  std::shared_ptr<serving::MuxBroker> broker_;
};

}  // namespace host

#endif  // VD_HOST_CONNECTION_H_
