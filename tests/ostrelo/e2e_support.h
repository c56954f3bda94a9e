// Helpers of the provider's end-to-end tests: the stand-in service in this
// process, the built plugin started as the host starts it (with
// OSTRELO_API_URL pointing at the service), one dispensed and configured
// provider, and the host's plan, apply and refresh steps over the RPC
// connection. The plugin's log is its standard error, collected here.
//
// Threading: one harness per test, used from the test's thread (Stop may
// come from another).
#ifndef VD_TESTS_OSTRELO_E2E_SUPPORT_H_
#define VD_TESTS_OSTRELO_E2E_SUPPORT_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/value.h"
#include "host/plugin_process.h"
#include "host/provider_client.h"
#include "ostrelo/sandbox_fixture.h"
#include "plugin/basic_error.h"
#include "records/records.h"

namespace ostrelo_e2e {

using ostrelo::testsupport::Json;
using ostrelo::testsupport::kEmail;
using ostrelo::testsupport::kToken;

inline const std::string kPlugin = VD_PLUGIN_EXE;

class PluginHarness : public ostrelo::testsupport::ServiceFixture {
 public:
  struct Options {
    sandbox::Options service;
    bool configure = true;
  };

  PluginHarness() : PluginHarness(Options{}) {}
  explicit PluginHarness(Options options) : ServiceFixture(options.service) {
    host::StartOptions start;
    start.env = {"OSTRELO_API_URL=" + BaseUrl()};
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
    // Whatever a test did, the token never reaches the plugin's log.
    if (plugin_) ExpectLogsHide({});
    provider_.reset();
    if (plugin_) plugin_->Stop();
    ServiceFixture::Stop();
  }

  host::PluginProcess& plugin() { return *plugin_; }
  host::ProviderClient& provider() { return *provider_; }

  // Another provider instance of the same plugin process.
  std::unique_ptr<host::ProviderClient> Dispense() {
    auto p = plugin_->DispenseProvider();
    if (!p.ok()) {
      ADD_FAILURE() << p.status().message();
      return nullptr;
    }
    return std::move(*p);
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
    auto reply =
        (on ? on : provider_.get())->Configure(Config({{"email", email}, {"token", token}}));
    if (!reply.ok()) return reply.status();
    return plugin::Error(reply->Error);
  }

  // --- The host's steps; a failed call itself fails the test.

  struct Planned {
    std::shared_ptr<records::InstanceDiff> diff;
    base::Status error;
  };
  struct Applied {
    std::shared_ptr<records::InstanceState> state;
    base::Status error;
  };

  std::vector<std::string> ValidateResource(const std::string& type, const base::ValueMap& config) {
    const records::ResourceConfig c = Config(config);
    auto reply = provider_->ValidateResource(type, &c);
    EXPECT_TRUE(reply.ok()) << reply.status().message();
    std::vector<std::string> errors;
    if (reply.ok()) {
      for (const auto& e : reply->Errors) errors.push_back(plugin::Error(e).message());
    }
    return errors;
  }
  Planned Plan(const std::string& type, const std::shared_ptr<records::InstanceState>& state,
               const base::ValueMap& config) {
    const records::InstanceInfo info = Info(type);
    const records::ResourceConfig c = Config(config);
    auto reply = provider_->Diff(&info, state.get(), &c);
    EXPECT_TRUE(reply.ok()) << reply.status().message();
    if (!reply.ok()) return Planned{nullptr, reply.status()};
    return Planned{reply->Diff, plugin::Error(reply->Error)};
  }
  Applied Apply(const std::string& type, const std::shared_ptr<records::InstanceState>& state,
                const std::shared_ptr<records::InstanceDiff>& diff,
                host::ProviderClient* on = nullptr) {
    const records::InstanceInfo info = Info(type);
    auto reply = (on ? on : provider_.get())->Apply(&info, state.get(), diff.get());
    EXPECT_TRUE(reply.ok()) << reply.status().message();
    if (!reply.ok()) return Applied{nullptr, reply.status()};
    return Applied{reply->State, plugin::Error(reply->Error)};
  }
  Applied Refresh(const std::string& type, const std::shared_ptr<records::InstanceState>& state,
                  host::ProviderClient* on = nullptr) {
    const records::InstanceInfo info = Info(type);
    auto reply = (on ? on : provider_.get())->Refresh(&info, state.get());
    EXPECT_TRUE(reply.ok()) << reply.status().message();
    if (!reply.ok()) return Applied{nullptr, reply.status()};
    return Applied{reply->State, plugin::Error(reply->Error)};
  }
  Applied Change(const std::string& type, const std::shared_ptr<records::InstanceState>& state,
                 const base::ValueMap& config) {
    Planned p = Plan(type, state, config);
    if (!p.error.ok()) return Applied{nullptr, p.error};
    EXPECT_NE(p.diff, nullptr) << "nothing planned for " << type;
    return Apply(type, state, p.diff);
  }
  Applied Create(const std::string& type, const base::ValueMap& config) {
    return Change(type, nullptr, config);
  }
  Applied Destroy(const std::string& type, const std::shared_ptr<records::InstanceState>& state) {
    auto diff = std::make_shared<records::InstanceDiff>();
    diff->Destroy = true;
    return Apply(type, state, diff);
  }
  // Refresh, then a plan against the same configuration, which must be empty.
  Applied RefreshExpectingNoChanges(const std::string& type,
                                    const std::shared_ptr<records::InstanceState>& state,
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
    std::vector<std::shared_ptr<records::InstanceState>> states;
    base::Status error;
  };
  Imported ImportState(const std::string& type, const std::string& id) {
    const records::InstanceInfo info = Info(type);
    auto reply = provider_->ImportState(&info, id);
    EXPECT_TRUE(reply.ok()) << reply.status().message();
    if (!reply.ok()) return Imported{{}, reply.status()};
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
    auto reply = provider_->ValidateDataSource(type, &c);
    EXPECT_TRUE(reply.ok()) << reply.status().message();
    std::vector<std::string> errors;
    if (reply.ok()) {
      for (const auto& e : reply->Errors) errors.push_back(plugin::Error(e).message());
    }
    return errors;
  }
  Planned PlanData(const std::string& type, const base::ValueMap& config) {
    const records::InstanceInfo info = Info(type);
    const records::ResourceConfig c = Config(config);
    auto reply = provider_->ReadDataDiff(&info, &c);
    EXPECT_TRUE(reply.ok()) << reply.status().message();
    if (!reply.ok()) return Planned{nullptr, reply.status()};
    return Planned{reply->Diff, plugin::Error(reply->Error)};
  }
  // A data source's plan, then its read.
  Applied ReadData(const std::string& type, const base::ValueMap& config) {
    Planned p = PlanData(type, config);
    if (!p.error.ok()) return Applied{nullptr, p.error};
    const records::InstanceInfo info = Info(type);
    auto reply = provider_->ReadDataApply(&info, p.diff.get());
    EXPECT_TRUE(reply.ok()) << reply.status().message();
    if (!reply.ok()) return Applied{nullptr, reply.status()};
    return Applied{reply->State, plugin::Error(reply->Error)};
  }

  static std::shared_ptr<records::InstanceState> StateWithId(const std::string& id,
                                                             base::StringMap attributes = {}) {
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
  std::unique_ptr<host::PluginProcess> plugin_;
  std::unique_ptr<host::ProviderClient> provider_;
};

inline std::string StateAttr(const std::shared_ptr<records::InstanceState>& s,
                             const std::string& key) {
  if (!s || !s->Attributes) return "";
  auto it = s->Attributes->find(key);
  return it == s->Attributes->end() ? "" : it->second;
}

}  // namespace ostrelo_e2e

#endif  // VD_TESTS_OSTRELO_E2E_SUPPORT_H_
