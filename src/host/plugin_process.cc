#include "host/plugin_process.h"

#include <thread>
#include <utility>

#include "base/format.h"

namespace host {

base::Result<std::unique_ptr<PluginProcess>> PluginProcess::Start(const std::string& path,
                                                                  StartOptions options) {
  std::vector<std::string> env =
      options.inherit_env ? CurrentEnvironment() : std::vector<std::string>{};
  SetEnv(&env, serving::kPluginCookieKey, options.cookie);
  SetEnv(&env, "PLUGIN_MIN_PORT", options.min_port);
  SetEnv(&env, "PLUGIN_MAX_PORT", options.max_port);
  for (const std::string& e : options.env) {
    const size_t eq = e.find('=');
    SetEnv(&env, std::string_view(e).substr(0, eq),
           eq == e.npos ? std::nullopt : std::optional<std::string>(e.substr(eq + 1)));
  }

  std::unique_ptr<PluginProcess> p(new PluginProcess());
  VD_ASSIGN_OR_RETURN(p->child_, ChildProcess::Spawn(path, env, options.spawn));

  // One line, or the end of the output (the child has exited).
  TextCollector& out = p->child_->Stdout();
  const bool ready =
      out.WaitUntil([](std::string_view t, bool ended) { return ended || t.find('\n') != t.npos; },
                    options.handshake_timeout);
  const std::string text = out.Text();
  const size_t nl = text.find('\n');
  if (!ready || nl == text.npos) {
    const std::optional<int> status = p->child_->Wait(std::chrono::milliseconds(ready ? 1000 : 0));
    // All of its standard error, once it has ended.
    if (status) p->child_->Stderr().WaitForEnd(std::chrono::milliseconds(1000));
    const std::string why =
        status ? base::Format("plugin exited before the handshake (status %d)", *status)
               : std::string("no handshake line from the plugin in time");
    return base::Status::Error(
        base::Format("%s; its standard error: %q", why, p->child_->Stderr().Text()));
  }
  p->line_ = text.substr(0, nl + 1);
  VD_ASSIGN_OR_RETURN(p->handshake_, ParseHandshake(p->line_));
  if (options.connect) {
    VD_ASSIGN_OR_RETURN(p->connection_,
                        Connection::Open(p->handshake_.address, options.connection));
  }
  return p;
}

PluginProcess::~PluginProcess() {
  connection_.reset();
  child_.reset();
}

base::Result<std::unique_ptr<Connection>> PluginProcess::Connect(ConnectionOptions options) {
  return Connection::Open(handshake_.address, options);
}

base::Result<std::unique_ptr<ProviderClient>> PluginProcess::DispenseProvider() {
  return connection_->DispenseProvider();
}

base::Status PluginProcess::Quit() { return connection_->Quit(); }

int PluginProcess::Stop(std::chrono::milliseconds grace) {
  if (connection_ != nullptr && child_->Running()) {
    // "Control.Quit" waits for its answer like any call: a plugin that does
    // not answer is ended when the grace is over, and the connection closed
    // with it, so that the call ends whoever holds the other end.
    std::thread guard([this, grace] {
      if (child_->Wait(grace)) return;
      connection_->Close();
      child_->Kill();
    });
    static_cast<void>(Quit());
    guard.join();
  }
  if (std::optional<int> status = child_->Wait(grace)) return *status;
  return child_->Kill();
}

}  // namespace host
