// Helpers of the fault tests: the stand-in service in this process, a
// StallProxy in front of it, and the built plugin started as the host
// starts it with OSTRELO_API_URL pointing at the proxy, so that a test can
// make the service answer with an error, drop a connection, or stall. The
// host's steps (plan, apply, refresh) go to a chosen dispensed provider.
//
// Threading: one harness per test. The host steps may be called from
// several threads at once (the host library's clients allow it); set-up and
// tear-down belong to the test's thread.
#ifndef VD_TESTS_E2E_E2E_HARNESS_H_
#define VD_TESTS_E2E_E2E_HARNESS_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/value.h"
#include "host/plugin_process.h"
#include "host/provider_client.h"
#include "ostrelo/sandbox_fixture.h"
#include "plugin/basic_error.h"
#include "records/records.h"
#include "stall_proxy.h"

namespace e2e {

using ostrelo::testsupport::Json;
using ostrelo::testsupport::kEmail;
using ostrelo::testsupport::kToken;
using StatePtr = std::shared_ptr<records::InstanceState>;

inline const std::string kPlugin = VD_PLUGIN_EXE;

// What a host step answered: the state (or diff) and the provider's error.
struct Applied {
  bool call_ok = false;  // the RPC call itself went through
  StatePtr state;
  base::Status error;
};
struct Planned {
  bool call_ok = false;
  std::shared_ptr<records::InstanceDiff> diff;
  base::Status error;
};

inline records::ResourceConfig Config(base::ValueMap m) {
  records::ResourceConfig c;
  c.Raw = m;
  c.Config = std::move(m);
  return c;
}

inline records::InstanceInfo Info(const std::string& type) {
  records::InstanceInfo info;
  info.Id = type + ".test";
  info.Type = type;
  return info;
}

inline std::string Attr(const StatePtr& s, const std::string& key) {
  if (!s || !s->Attributes) return "";
  auto it = s->Attributes->find(key);
  return it == s->Attributes->end() ? "" : it->second;
}

// A number field of /proc/PID/status ("VmRSS", "Threads"), -1 when absent.
inline long ProcStatus(pid_t pid, const std::string& field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}
// The plugin's resident memory in kB.
inline long RssKb(pid_t pid) { return ProcStatus(pid, "VmRSS"); }

struct HarnessOptions {
  // More NAME=value entries of the plugin's environment, after (and so over)
  // the harness's own OSTRELO_API_URL.
  std::vector<std::string> env;
  // Dispense and configure the first provider.
  bool configure = true;
};

class Harness : public ostrelo::testsupport::ServiceFixture {
 public:
  explicit Harness(HarnessOptions options = {})
      : proxy_(std::make_unique<StallProxy>(ServicePort())) {
    if (proxy_->port() == 0) {
      ADD_FAILURE() << "the stall proxy cannot listen";
      return;
    }
    host::StartOptions start;
    start.env = {"OSTRELO_API_URL=" + ProxiedUrl()};
    start.env.insert(start.env.end(), options.env.begin(), options.env.end());
    auto plugin = host::PluginProcess::Start(kPlugin, start);
    if (!plugin.ok()) {
      ADD_FAILURE() << plugin.status().message();
      return;
    }
    plugin_ = std::move(*plugin);
    if (options.configure) provider_ = Dispense();
  }
  ~Harness() {
    provider_.reset();
    if (plugin_) plugin_->Stop();
    plugin_.reset();
    proxy_.reset();  // closes what the plugin left open, so the service stops at once
    ServiceFixture::Stop();
  }

  host::PluginProcess& plugin() { return *plugin_; }
  host::ProviderClient& provider() { return *provider_; }
  StallProxy& proxy() { return *proxy_; }
  // The service's base URL as the plugin sees it (through the proxy).
  std::string ProxiedUrl() const {
    return "http://127.0.0.1:" + std::to_string(proxy_->port()) + "/v1/";
  }

  // Another provider instance of the plugin, configured; null on failure.
  std::unique_ptr<host::ProviderClient> Dispense(host::Connection* on = nullptr) {
    auto p = on ? on->DispenseProvider() : plugin_->DispenseProvider();
    if (!p.ok()) {
      ADD_FAILURE() << p.status().message();
      return nullptr;
    }
    auto reply = (*p)->Configure(Config({{"email", kEmail}, {"token", kToken}}));
    EXPECT_TRUE(reply.ok() && plugin::Error(reply->Error).ok()) << "configure failed";
    return std::move(*p);
  }

  // --- The host's steps, on `p` (the first provider when null).

  Planned Plan(const std::string& type, const StatePtr& state, const base::ValueMap& config,
               host::ProviderClient* p = nullptr) {
    const records::InstanceInfo info = Info(type);
    const records::ResourceConfig c = Config(config);
    auto reply = On(p).Diff(&info, state.get(), &c);
    if (!reply.ok()) return Planned{false, nullptr, reply.status()};
    return Planned{true, reply->Diff, plugin::Error(reply->Error)};
  }
  Applied Apply(const std::string& type, const StatePtr& state,
                const std::shared_ptr<records::InstanceDiff>& diff,
                host::ProviderClient* p = nullptr) {
    const records::InstanceInfo info = Info(type);
    auto reply = On(p).Apply(&info, state.get(), diff.get());
    if (!reply.ok()) return Applied{false, nullptr, reply.status()};
    return Applied{true, reply->State, plugin::Error(reply->Error)};
  }
  Applied Refresh(const std::string& type, const StatePtr& state,
                  host::ProviderClient* p = nullptr) {
    const records::InstanceInfo info = Info(type);
    auto reply = On(p).Refresh(&info, state.get());
    if (!reply.ok()) return Applied{false, nullptr, reply.status()};
    return Applied{true, reply->State, plugin::Error(reply->Error)};
  }
  // Plan and apply `config` over `state`.
  Applied Change(const std::string& type, const StatePtr& state, const base::ValueMap& config,
                 host::ProviderClient* p = nullptr) {
    Planned planned = Plan(type, state, config, p);
    if (!planned.call_ok || !planned.error.ok()) {
      return Applied{planned.call_ok, nullptr, planned.error};
    }
    EXPECT_NE(planned.diff, nullptr) << "nothing planned for " << type;
    return Apply(type, state, planned.diff, p);
  }
  Applied Destroy(const std::string& type, const StatePtr& state,
                  host::ProviderClient* p = nullptr) {
    auto diff = std::make_shared<records::InstanceDiff>();
    diff->Destroy = true;
    return Apply(type, state, diff, p);
  }

  // Everything the plugin logged so far.
  std::string Logs() {
    return plugin_->child().Stderr().Text() + plugin_->connection().StderrRelay().Text();
  }

 private:
  host::ProviderClient& On(host::ProviderClient* p) { return p ? *p : *provider_; }
  // The service's port, from the base URL the fixture gives.
  int ServicePort() const {
    const std::string url = BaseUrl();  // http://127.0.0.1:PORT/v1/
    const size_t colon = url.rfind(':');
    return std::stoi(url.substr(colon + 1));
  }

  std::unique_ptr<StallProxy> proxy_;
  std::unique_ptr<host::PluginProcess> plugin_;
  std::unique_ptr<host::ProviderClient> provider_;
};

}  // namespace e2e

#endif  // VD_TESTS_E2E_E2E_HARNESS_H_
