// The plugin harness of the end-to-end tests: the stand-in service in this
// process (behind a StallProxy where a test wants to make it stall), the
// built plugin started as the host starts it (with OSTRELO_API_URL pointing
// at the service or the proxy), one dispensed and configured provider, and
// the host's steps over the RPC connection. The plugin's log is its standard
// error, collected here; whatever a test did, the token never reaches it.
//
// A step whose call itself fails (the stream ended, a reply that does not
// decode) fails the test, unless the harness was made for faults: then the
// step reports it in `call_ok` and the test judges it.
//
// Threading: one harness per test. The host steps may be called from several
// threads at once (the host library's clients allow it); set-up and tear-down
// belong to the test's thread.
#ifndef VD_TESTS_SUPPORT_PLUGIN_TESTING_H_
#define VD_TESTS_SUPPORT_PLUGIN_TESTING_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/value.h"
#include "host/plugin_process.h"
#include "host/provider_client.h"
#include "plugin/basic_error.h"
#include "records/records.h"
#include "support/service_testing.h"
#include "support/stall_proxy_testing.h"

namespace plugin_testing {

using ostrelo::testsupport::Json;
using ostrelo::testsupport::kEmail;
using ostrelo::testsupport::kToken;

using StatePtr = std::shared_ptr<records::InstanceState>;

inline const std::string kPlugin = VD_PLUGIN_EXE;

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

class PluginHarness : public ostrelo::testsupport::ServiceFixture {
 public:
  struct Options {
    sandbox::Options service{};
    // More NAME=value entries of the plugin's environment, after (and so
    // over) the harness's own OSTRELO_API_URL.
    std::vector<std::string> env{};
    // Configure the first provider.
    bool configure = true;
    // A StallProxy between the plugin and the service, and steps whose
    // failed calls the test judges (see the file comment).
    bool faults = false;
  };

  PluginHarness() : PluginHarness(Options{}) {}
  explicit PluginHarness(Options options)
      : ServiceFixture(options.service), faults_(options.faults) {
    if (faults_) {
      proxy_ = std::make_unique<StallProxy>(Port());
      if (proxy_->port() == 0) {
        ADD_FAILURE() << "the stall proxy cannot listen";
        return;
      }
    }
    host::StartOptions start;
    start.env = {"OSTRELO_API_URL=" + (faults_ ? ProxiedUrl() : BaseUrl())};
    start.env.insert(start.env.end(), options.env.begin(), options.env.end());
    auto plugin = host::PluginProcess::Start(kPlugin, start);
    if (!plugin.ok()) {
      ADD_FAILURE() << plugin.status().message();
      return;
    }
    plugin_ = std::move(*plugin);
    provider_ = Dispense();
    if (provider_ && options.configure) {
      base::Status err = Configure(kEmail, kToken);
      EXPECT_TRUE(err.ok()) << err.message();
    }
  }
  ~PluginHarness() {
    if (plugin_) ExpectLogsHide({});
    provider_.reset();
    if (plugin_) plugin_->Stop();
    plugin_.reset();
    proxy_.reset();  // closes what the plugin left open, so the service stops at once
    ServiceFixture::Stop();
  }

  host::PluginProcess& plugin() { return *plugin_; }
  host::ProviderClient& provider() { return *provider_; }
  StallProxy& proxy() { return *proxy_; }
  // The service's base URL as the plugin sees it through the proxy.
  std::string ProxiedUrl() const {
    return "http://127.0.0.1:" + std::to_string(proxy_->port()) + "/v1/";
  }

  // Another provider instance of the plugin (on connection `on`, or on the
  // plugin's first), not configured; null on failure.
  std::unique_ptr<host::ProviderClient> Dispense(host::Connection* on = nullptr) {
    auto p = on ? on->DispenseProvider() : plugin_->DispenseProvider();
    if (!p.ok()) {
      ADD_FAILURE() << p.status().message();
      return nullptr;
    }
    return std::move(*p);
  }
  // The same, configured with the service's credentials.
  std::unique_ptr<host::ProviderClient> DispenseConfigured(host::Connection* on = nullptr) {
    std::unique_ptr<host::ProviderClient> p = Dispense(on);
    if (p) {
      EXPECT_TRUE(Configure(kEmail, kToken, p.get()).ok()) << "configure failed";
    }
    return p;
  }

  static records::ResourceConfig Config(base::ValueMap m) {
    records::ResourceConfig c;
    c.Raw = m;
    c.Config = std::move(m);
    return c;
  }
  static records::InstanceInfo Info(const std::string& type) {
    records::InstanceInfo info;
    info.Id = type + ".test";
    info.Type = type;
    return info;
  }

  base::Status Configure(const std::string& email, const std::string& token,
                         host::ProviderClient* on = nullptr) {
    auto reply = On(on).Configure(Config({{"email", email}, {"token", token}}));
    if (!reply.ok()) return reply.status();
    return plugin::Error(reply->Error);
  }

  // --- The host's steps, on `on` (the first provider when null).

  struct Planned {
    std::shared_ptr<records::InstanceDiff> diff;
    base::Status error;
    bool call_ok = true;  // the RPC call itself went through
  };
  struct Applied {
    StatePtr state;
    base::Status error;
    bool call_ok = true;
  };

  std::vector<std::string> ValidateResource(const std::string& type, const base::ValueMap& config) {
    const records::ResourceConfig c = Config(config);
    return Errors(provider_->ValidateResource(type, &c));
  }
  Planned Plan(const std::string& type, const StatePtr& state, const base::ValueMap& config,
               host::ProviderClient* on = nullptr) {
    const records::InstanceInfo info = Info(type);
    const records::ResourceConfig c = Config(config);
    auto reply = On(on).Diff(&info, state.get(), &c);
    if (!CallOk(reply)) return Planned{nullptr, reply.status(), false};
    return Planned{reply->Diff, plugin::Error(reply->Error)};
  }
  Applied Apply(const std::string& type, const StatePtr& state,
                const std::shared_ptr<records::InstanceDiff>& diff,
                host::ProviderClient* on = nullptr) {
    const records::InstanceInfo info = Info(type);
    auto reply = On(on).Apply(&info, state.get(), diff.get());
    if (!CallOk(reply)) return Applied{nullptr, reply.status(), false};
    return Applied{reply->State, plugin::Error(reply->Error)};
  }
  Applied Refresh(const std::string& type, const StatePtr& state,
                  host::ProviderClient* on = nullptr) {
    const records::InstanceInfo info = Info(type);
    auto reply = On(on).Refresh(&info, state.get());
    if (!CallOk(reply)) return Applied{nullptr, reply.status(), false};
    return Applied{reply->State, plugin::Error(reply->Error)};
  }
  // Plan and apply `config` over `state`.
  Applied Change(const std::string& type, const StatePtr& state, const base::ValueMap& config,
                 host::ProviderClient* on = nullptr) {
    Planned p = Plan(type, state, config, on);
    if (!p.call_ok || !p.error.ok()) return Applied{nullptr, p.error, p.call_ok};
    EXPECT_NE(p.diff, nullptr) << "nothing planned for " << type;
    return Apply(type, state, p.diff, on);
  }
  Applied Create(const std::string& type, const base::ValueMap& config) {
    return Change(type, nullptr, config);
  }
  Applied Destroy(const std::string& type, const StatePtr& state,
                  host::ProviderClient* on = nullptr) {
    auto diff = std::make_shared<records::InstanceDiff>();
    diff->Destroy = true;
    return Apply(type, state, diff, on);
  }
  // Refresh, then a plan against the same configuration, which must be empty.
  Applied RefreshExpectingNoChanges(const std::string& type, const StatePtr& state,
                                    const base::ValueMap& config) {
    Applied refreshed = Refresh(type, state);
    EXPECT_TRUE(refreshed.error.ok()) << refreshed.error.message();
    EXPECT_NE(refreshed.state, nullptr);
    if (refreshed.state == nullptr) return refreshed;
    EXPECT_TRUE(refreshed.state->Attributes == state->Attributes) << "before:\n"
                                                                  << state->String() << "after:\n"
                                                                  << refreshed.state->String();
    Planned p = Plan(type, refreshed.state, config);
    EXPECT_TRUE(p.error.ok()) << p.error.message();
    EXPECT_EQ(p.diff, nullptr) << p.diff->GoString();
    return refreshed;
  }

  // --- Import and data sources, as the host calls them.

  struct Imported {
    std::vector<StatePtr> states;
    base::Status error;
  };
  Imported ImportState(const std::string& type, const std::string& id) {
    const records::InstanceInfo info = Info(type);
    auto reply = provider_->ImportState(&info, id);
    if (!CallOk(reply)) return Imported{{}, reply.status()};
    return Imported{reply->State, plugin::Error(reply->Error)};
  }
  // The host's import: ImportState, then the refresh of the one instance
  // it gives, which fills the attributes.
  Applied Import(const std::string& type, const std::string& id) {
    Imported imported = ImportState(type, id);
    if (!imported.error.ok()) return Applied{nullptr, imported.error};
    EXPECT_THAT(imported.states, ::testing::SizeIs(1));
    if (imported.states.size() != 1) return Applied{nullptr, base::Status::OK()};
    return Refresh(type, imported.states[0]);
  }
  std::vector<std::string> ValidateDataSource(const std::string& type,
                                              const base::ValueMap& config) {
    const records::ResourceConfig c = Config(config);
    return Errors(provider_->ValidateDataSource(type, &c));
  }
  Planned PlanData(const std::string& type, const base::ValueMap& config) {
    const records::InstanceInfo info = Info(type);
    const records::ResourceConfig c = Config(config);
    auto reply = provider_->ReadDataDiff(&info, &c);
    if (!CallOk(reply)) return Planned{nullptr, reply.status(), false};
    return Planned{reply->Diff, plugin::Error(reply->Error)};
  }
  // A data source's plan, then its read.
  Applied ReadData(const std::string& type, const base::ValueMap& config) {
    Planned p = PlanData(type, config);
    if (!p.error.ok()) return Applied{nullptr, p.error, p.call_ok};
    const records::InstanceInfo info = Info(type);
    auto reply = provider_->ReadDataApply(&info, p.diff.get());
    if (!CallOk(reply)) return Applied{nullptr, reply.status(), false};
    return Applied{reply->State, plugin::Error(reply->Error)};
  }

  static StatePtr StateWithId(const std::string& id, base::StringMap attributes = {}) {
    auto s = std::make_shared<records::InstanceState>();
    s->ID = id;
    s->Attributes = std::move(attributes);
    return s;
  }

  // Everything the plugin logged so far: its own standard error and what
  // the standard-error relay carried.
  std::string Logs() {
    return plugin_->child().Stderr().Text() + plugin_->connection().StderrRelay().Text();
  }
  // Whether the plugin logged `line`. The log travels through a pipe read
  // by another thread, so a line written before a reply may arrive after
  // it: wait for it a while before answering no.
  bool Logged(const std::string& line) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Logs().find(" " + line + "\n") == std::string::npos) {
      if (std::chrono::steady_clock::now() > give_up) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  // Every log line ever written must be free of credentials and of the
  // given secrets.
  void ExpectLogsHide(const std::vector<std::string>& secrets) {
    const std::string logs = Logs();
    EXPECT_EQ(logs.find(kToken), std::string::npos) << logs;
    for (const std::string& s : secrets) EXPECT_EQ(logs.find(s), std::string::npos) << s;
  }

 private:
  host::ProviderClient& On(host::ProviderClient* on) { return on ? *on : *provider_; }
  // Whether the call itself went through; outside a harness for faults a
  // failed call fails the test.
  template <class Reply>
  bool CallOk(const base::Result<Reply>& reply) {
    if (!faults_) {
      EXPECT_TRUE(reply.ok()) << reply.status().message();
    }
    return reply.ok();
  }
  // The messages of a validation's errors.
  template <class Reply>
  std::vector<std::string> Errors(const base::Result<Reply>& reply) {
    std::vector<std::string> errors;
    if (!CallOk(reply)) return errors;
    for (const auto& e : reply->Errors) errors.push_back(plugin::Error(e).message());
    return errors;
  }

  const bool faults_;
  std::unique_ptr<StallProxy> proxy_;
  std::unique_ptr<host::PluginProcess> plugin_;
  std::unique_ptr<host::ProviderClient> provider_;
};

// The harness of the fault tests: the service behind a StallProxy, and
// failed calls left to the test to judge.
class FaultHarness : public PluginHarness {
 public:
  explicit FaultHarness(Options options = {}) : PluginHarness(ForFaults(std::move(options))) {}

 private:
  static Options ForFaults(Options options) {
    options.faults = true;
    return options;
  }
};

inline std::string StateAttr(const StatePtr& s, const std::string& key) {
  if (!s || !s->Attributes) return "";
  auto it = s->Attributes->find(key);
  return it == s->Attributes->end() ? "" : it->second;
}

}  // namespace plugin_testing

#endif  // VD_TESTS_SUPPORT_PLUGIN_TESTING_H_
