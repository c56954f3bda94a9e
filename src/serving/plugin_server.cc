/*
 * Runs the plugin's side of host connections. Accept gives each socket a task; ServeConn turns the
 * socket into a multiplexed session, takes its first three streams for control and output, hands
 * the session to a broker and answers calls on the control stream until that ends. A Dispense call
 * starts a further task that serves the new object on a broker stream. These tasks share one task
 * group, plugin table and log.
 */
#include "serving/plugin_server.h"

#include <unistd.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "base/format.h"
#include "mux/frame.h"
#include "mux/session.h"
#include "mux/stream.h"
#include "rpc/gob.h"
#include "rpc/server.h"

namespace serving {

void DoneSignal::Fire() {
  {
    // The flag changes under the mutex so that a waiter which has just found it false cannot miss
    // the notification that follows.
    std::lock_guard<std::mutex> lock(mu_);
    fired_ = true;
  }
  cv_.notify_all();
}

void DoneSignal::Wait() {
  std::unique_lock<std::mutex> lock(mu_);
  // The flag is never reset, so a wait that begins after Fire returns at once; the predicate also
  // covers spurious wake-ups.
  cv_.wait(lock, [this] { return fired_; });
}

bool DoneSignal::Fired() {
  std::lock_guard<std::mutex> lock(mu_);
  return fired_;
}

PluginServer::PluginServer(PluginSet plugins, std::shared_ptr<base::Conn> stdout_reader,
                           std::shared_ptr<base::Conn> stderr_reader,
                           std::shared_ptr<DoneSignal> done, base::Logger* log,
                           BrokerOptions broker_options)
    : plugins_(std::move(plugins)),
      stdout_(std::move(stdout_reader)),
      stderr_(std::move(stderr_reader)),
      log_(log),
      broker_options_(broker_options),
      done_ch_(std::move(done)) {}

PluginServer::~PluginServer() { tasks_.Join(); }

void PluginServer::Done() {
  std::lock_guard<std::mutex> guard(lock_);
  if (done_ch_ != nullptr) {
    done_ch_->Fire();
    // Clearing the pointer under the lock makes checking and firing one step, so two simultaneous
    // Quit calls fire the signal once.
    done_ch_ = nullptr;
  }
}

void PluginServer::Accept(Listener& listener) {
  for (;;) {
    base::Result<int> fd = listener.Accept();
    if (!fd.ok()) {
      // After Close the loop just ends: serving is over, nothing failed.
      if (fd.status().detail_as<ListenerClosed>() == nullptr) {
        log_->Logf(base::LogLevel::kErr, "plugin: plugin server: %s", fd.status());
      }
      return;
    }
    // The descriptor is copied into the task, since the loop's own `fd` is gone by the next round.
    tasks_.Spawn([this, fd = *fd] { ServeConn(fd); });
  }
}

void CopyStream(const std::string& name, base::Conn& destination, base::Conn& source,
                base::Logger& log) {
  // Up to 32 KiB move per round, and whatever a read returns is passed on at once, so short output
  // is not held back until the buffer fills.
  std::vector<char> buf(32 * 1024);
  for (;;) {
    base::Result<size_t> n = source.Read(buf.data(), buf.size());
    if (!n.ok()) {
      log.Logf(base::LogLevel::kErr, "plugin: stream copy '%s' error: %s", name, n.status());
      return;
    }
    // A read of zero bytes is the normal end of the source and is not logged.
    if (*n == 0) return;
    if (base::Status st = destination.Write(buf.data(), *n); !st.ok()) {
      log.Logf(base::LogLevel::kErr, "plugin: stream copy '%s' error: %s", name, st);
      return;
    }
  }
}

// "Control": lets the host end serving.
rpc::Service ControlService(PluginServer* server) {
  rpc::Service service("Control");
  // The request's bool is ignored: a call with false ends serving too.
  service.Method<bool, rpc::Empty>("Quit", [server](bool&, rpc::Empty*) {
    server->Done();
    return base::Status::OK();
  });
  return service;
}

// "Dispenser": builds a fresh instance of a named plugin and serves it on
// the broker stream of the identifier it replies with.
rpc::Service DispenserService(PluginServer* server, std::shared_ptr<MuxBroker> broker) {
  rpc::Service service("Dispenser");
  service.Method<std::string, uint32_t>(
      "Dispense", [server, broker](std::string& name, uint32_t* reply) -> base::Status {
        auto it = server->plugins_.find(name);
        if (it == server->plugins_.end()) {
          return base::Status::Error(base::Format("unknown plugin type: %s", name));
        }
        base::Result<std::shared_ptr<ServedObject>> object = it->second->Server(broker);
        // A fresh error of the same text: the adapter's detail stays here.
        if (!object.ok()) return base::Status::Error(object.status().message());
        // Taken only after the object was built, so an unknown name or a failing adapter uses up
        // no identifier.
        const uint32_t id = broker->NextId();
        *reply = id;
        // The wait for the host's stream runs on a task of its own, because the host normally
        // learns the identifier from this call's reply; waiting here would hold that reply back.
        // The captured shared pointers keep the broker and the object alive after the handler
        // returns.
        server->Spawn([server, broker, id, name, object = std::move(object).value()] {
          base::Result<std::shared_ptr<mux::Stream>> stream = broker->Accept(id);
          if (!stream.ok()) {
            server->log().Logf(base::LogLevel::kErr, "dockline: plugin dispense error: %s: %s",
                               name, stream.status());
            return;
          }
          ServeObject(**stream, "Plugin", object, server->log());
        });
        return base::Status::OK();
      });
  return service;
}

void PluginServer::ServeConn(int fd) {
  base::Result<std::shared_ptr<mux::Session>> created = mux::Server(fd);
  if (!created.ok()) {
    ::close(fd);
    log_->Logf(base::LogLevel::kErr, "plugin: error creating quillex server: %s", created.status());
    return;
  }
  std::shared_ptr<mux::Session> session = std::move(created).value();

  base::Result<std::shared_ptr<mux::Stream>> control = session->AcceptStream();
  if (!control.ok()) {
    static_cast<void>(session->Close());
    // A host that closes the session before opening a stream is an ordinary departure; other
    // failures are logged.
    if (!mux::IsEndOfStream(control.status())) {
      log_->Logf(base::LogLevel::kErr, "plugin: error accepting control connection: %s",
                 control.status());
    }
    return;
  }

  // The streams are told apart by arrival order alone: index 0 is standard output, index 1
  // standard error, and the log line below uses the same numbers.
  std::shared_ptr<mux::Stream> relays[2];
  for (int i = 0; i < 2; ++i) {
    base::Result<std::shared_ptr<mux::Stream>> relay = session->AcceptStream();
    if (!relay.ok()) {
      static_cast<void>(session->Close());
      log_->Logf(base::LogLevel::kErr, "plugin: accepting stream %d: %s", i, relay.status());
      return;
    }
    relays[i] = std::move(relay).value();
  }
  // Relays start only when both streams have arrived. Each task holds its stream by shared
  // pointer, so it can outlast this call.
  tasks_.Spawn([this, out = relays[0]] { CopyStream("stdout", *out, *stdout_, *log_); });
  tasks_.Spawn([this, err = relays[1]] { CopyStream("stderr", *err, *stderr_, *log_); });

  // The broker's receive task holds the broker, and the broker the session:
  // the connection lives on after the control stream until the host closes
  // it.
  std::shared_ptr<MuxBroker> broker = MuxBroker::New(session, &tasks_, log_, broker_options_);
  tasks_.Spawn([broker] { broker->Run(); });

  // One RPC server per connection, because its Dispenser is tied to this connection's broker.
  rpc::Server server(rpc::GobOptions{}, log_);
  // Registration can fail only for a duplicate or empty name.
  static_cast<void>(server.Register(ControlService(this)));
  static_cast<void>(server.Register(DispenserService(this, broker)));
  // Blocks until the control stream ends. The tasks started above keep their own references, so
  // returning does not cut them off.
  static_cast<void>(server.ServeConn(**control));
}

}  // namespace serving
