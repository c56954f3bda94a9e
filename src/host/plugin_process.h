// Starting a plugin executable and driving it as the host does: the cookie
// and a port range in its environment, the handshake line read from its
// standard output and checked, a connection to the announced address (see
// connection.h), and at the end "Control.Quit" or, for a child that does
// not exit, a kill.
//
//   auto plugin = host::PluginProcess::Start(path);
//   auto provider = (*plugin)->DispenseProvider();
//   auto reply = (*provider)->Validate(&config);
//   int status = (*plugin)->Stop();
//
// Threading: all members are safe from any thread. Clients made from the
// process must not outlive it. The destructor closes the connection and
// kills the child if it still runs.
#ifndef VD_HOST_PLUGIN_PROCESS_H_
#define VD_HOST_PLUGIN_PROCESS_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serving/plugin_cookie.h"
#include "base/status.h"
#include "host/child_process.h"
#include "host/connection.h"
#include "host/handshake.h"
#include "host/provider_client.h"

namespace host {

struct StartOptions {
  // Start from this process's environment (as the host does) or from none.
  bool inherit_env = true;
  // Further "NAME=value" entries; they replace inherited ones.
  std::vector<std::string> env;
  // The cookie, the port range ("PLUGIN_MIN_PORT", "PLUGIN_MAX_PORT") as
  // decimal texts; an absent value leaves the variable unset.
  std::optional<std::string> cookie = std::string(serving::kPluginCookieValue);
  std::optional<std::string> min_port = "10000";
  std::optional<std::string> max_port = "25000";
  // How long to wait for the handshake line.
  std::chrono::milliseconds handshake_timeout{10000};
  // Connect after the handshake (off: only the handshake is read).
  bool connect = true;
  ConnectionOptions connection;
  SpawnOptions spawn;
};

class PluginProcess {
 public:
  // Starts the executable at `path`, reads and checks its handshake line
  // and (unless options.connect is off) connects. A child that exits or
  // stays silent before the handshake fails the start with its exit status
  // and standard error in the message.
  static base::Result<std::unique_ptr<PluginProcess>> Start(const std::string& path,
                                                            StartOptions options = {});
  ~PluginProcess();
  PluginProcess(const PluginProcess&) = delete;
  PluginProcess& operator=(const PluginProcess&) = delete;

  ChildProcess& child() { return *child_; }
  // The handshake line exactly as read, line feed included, and its fields.
  const std::string& handshake_line() const { return line_; }
  const Handshake& handshake() const { return handshake_; }

  // The connection made by Start. Precondition: options.connect was on.
  Connection& connection() { return *connection_; }
  // A further connection to the same plugin.
  base::Result<std::unique_ptr<Connection>> Connect(ConnectionOptions options = {});
  // connection().DispenseProvider().
  base::Result<std::unique_ptr<ProviderClient>> DispenseProvider();

  // "Control.Quit" on the connection (see Connection::Quit).
  base::Status Quit();
  // The exit status once the child has ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout) { return child_->Wait(timeout); }
  // Quit, wait up to `grace` for the answer and the exit, then kill (and
  // close the connection, which ends an unanswered Quit); the exit status.
  int Stop(std::chrono::milliseconds grace = std::chrono::milliseconds(5000));

 private:
  PluginProcess() = default;

  std::unique_ptr<ChildProcess> child_;
  std::string line_;
  Handshake handshake_;
  std::unique_ptr<Connection> connection_;  // destroyed before child_
};

}  // namespace host

#endif  // VD_HOST_PLUGIN_PROCESS_H_
