// The server of the plugin table (PluginServer): the serving state shared by
// all connections of the plugin process, the per-connection serving routine
// (ServeConn) with its two output relays, and the two services of the
// control stream: "Control.Quit" and "Dispenser.Dispense". The RPC layer
// beneath, one rpc::Server per stream, is in rpc/server.h.
//
// On each connection the host opens, in this order, the control stream, the
// standard-output relay and the standard-error relay; every later stream
// belongs to the connection's broker. Dispensing a plugin builds a fresh
// object through the plugin table, hands out a broker identifier and serves
// the object as service "Plugin" on the stream the host dials to it.
//
// Threading: PluginServer fields other than done_ch_ are written at construction
// and only read afterwards; done_ch_ is guarded by `lock`. Every task the
// server starts (connections, relays, brokers, dispensed instances) runs on
// its TaskGroup; the destructor joins them, so it must not run before the
// connections and the pipes have ended. The plugin process never destroys
// its PluginServer: it ends without waiting for these tasks.
#ifndef VD_SERVING_PLUGIN_SERVER_H_
#define VD_SERVING_PLUGIN_SERVER_H_

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/log.h"
#include "base/status.h"
#include "base/conn.h"
#include "serving/broker.h"
#include "serving/listener.h"
#include "serving/service.h"
#include "serving/task_group.h"

namespace serving {

// A one-shot event: fired once, waited for by any number of threads.
class DoneSignal {
 public:
  void Fire();
  void Wait();
  bool Fired();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool fired_ = false;  // guarded by mu_
};

// The adapter of one kind of plugin in the plugin table.
class Plugin {
 public:
  virtual ~Plugin() = default;
  // Builds the object to serve as "Plugin" for one dispensed instance, over
  // the dispensing connection's broker. Called on a request thread.
  virtual base::Result<std::shared_ptr<ServedObject>> Server(std::shared_ptr<MuxBroker> broker) = 0;
};

// The plugin table: plugin name to adapter.
using PluginSet = std::map<std::string, std::shared_ptr<Plugin>, std::less<>>;

class PluginServer {
 public:
  // `stdout_reader` and `stderr_reader` are the read ends of the output
  // pipes, `done` the signal that "Control.Quit" fires. Log lines go to
  // `log`, which must outlive the server.
  PluginServer(PluginSet plugins, std::shared_ptr<base::Conn> stdout_reader,
               std::shared_ptr<base::Conn> stderr_reader, std::shared_ptr<DoneSignal> done,
               base::Logger* log, BrokerOptions broker_options = {});
  ~PluginServer();
  PluginServer(const PluginServer&) = delete;
  PluginServer& operator=(const PluginServer&) = delete;

  // The accept loop: serves each accepted connection on a task of its own
  // until accepting fails ("[ERR] plugin: plugin server: %s") or the
  // listener is closed. Blocks; `listener` must outlive the call.
  void Accept(Listener& listener);
  // Fires the done signal at most once; later calls do nothing.
  void Done();
  // Serves the connected socket `fd` (owned from here on) until its control
  // stream ends; the rest of the connection lives on until the host closes
  // it. Blocks.
  void ServeConn(int fd);

  // Starts `task` on the server's task group.
  void Spawn(std::function<void()> task) { tasks_.Spawn(std::move(task)); }
  base::Logger& log() const { return *log_; }

  // Constant after construction.
  const PluginSet plugins_;
  const std::shared_ptr<base::Conn> stdout_;
  const std::shared_ptr<base::Conn> stderr_;

 private:
  base::Logger* const log_;
  const BrokerOptions broker_options_;

  std::mutex lock_;
  std::shared_ptr<DoneSignal> done_ch_;  // guarded by lock; cleared once fired

  TaskGroup tasks_;  // last: destroyed (joined) first
};

// The services of the control stream, as ServeConn registers them:
// "Control" ("Control.Quit" fires `server`'s done signal) and "Dispenser"
// ("Dispenser.Dispense" builds instances from `server`'s plugin table and
// pairs them through `broker`). `server` must outlive the services.
rpc::Service ControlService(PluginServer* server);
rpc::Service DispenserService(PluginServer* server, std::shared_ptr<MuxBroker> broker);

// `CopyStream`: copies `source` into `destination` until the source ends.
// Any other failure, of either side, is logged as
// "[ERR] plugin: stream copy '%s' error: %s" with `name` and ends the copy.
void CopyStream(const std::string& name, base::Conn& destination, base::Conn& source,
                base::Logger& log);

}  // namespace serving

#endif  // VD_SERVING_PLUGIN_SERVER_H_
