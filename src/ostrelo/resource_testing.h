// Test support for the resources: a stand-in service in this process, a
// provider configured against it (virtual time by default, every log line
// captured), and the host's plan, apply and refresh steps over it.
//
// Threading: one harness per test, used from the test's thread.
#ifndef VD_OSTRELO_RESOURCE_TESTING_H_
#define VD_OSTRELO_RESOURCE_TESTING_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/value.h"
#include "toolkit/waits/clock.h"
#include "ostrelo/provider.h"
#include "records/records.h"
#include "support/service_testing.h"

namespace ostrelo::testsupport {

// The stand-in service and a provider of this process configured against it.
class Harness : public ServiceFixture {
 public:
  struct Options {
    bool fake_clock = true;
    sandbox::Options service;
    bool configure = true;
  };

  Harness() : Harness(Options{}) {}
  explicit Harness(Options options)
      : ServiceFixture(options.service), options_(std::move(options)) {
    ProviderOptions po;
    if (options_.fake_clock) {
      auto clock = std::make_shared<waits::FakeClock>();
      clock->SetStallHandler([] { ADD_FAILURE() << "virtual time stalled"; });
      clock_ = clock;
      po.clock = clock;
    }
    po.log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      logs_.emplace_back(line);
    };
    provider_ = NewProvider(std::move(po));
    setenv("OSTRELO_API_URL", BaseUrl().c_str(), 1);
    if (options_.configure) {
      base::Status err = Configure(kEmail, kToken);
      EXPECT_TRUE(err.ok()) << err.message();
    }
  }
  ~Harness() {
    // Closing the clients' idle connections first lets the service stop at
    // once instead of waiting for their keep-alive to run out.
    provider_.reset();
    Stop();
  }
  schema::Provider& provider() { return *provider_; }
  const std::shared_ptr<waits::FakeClock>& clock() const { return clock_; }

  base::Status Configure(const std::string& email, const std::string& token) {
    auto c = std::make_shared<records::ResourceConfig>();
    c->Raw = base::ValueMap{{"email", email}, {"token", token}};
    c->Config = c->Raw;
    return provider_->Configure(c);
  }

  // --- The host's steps.

  struct Planned {
    std::shared_ptr<records::InstanceDiff> diff;
    base::Status error;
  };
  struct Applied {
    std::shared_ptr<records::InstanceState> state;
    base::Status error;
  };

  static std::shared_ptr<records::ResourceConfig> Config(base::ValueMap m) {
    auto c = std::make_shared<records::ResourceConfig>();
    c->Raw = m;
    c->Config = std::move(m);
    return c;
  }
  static std::shared_ptr<records::InstanceInfo> Info(const std::string& type) {
    auto info = std::make_shared<records::InstanceInfo>();
    info->Id = type + ".test";
    info->Type = type;
    return info;
  }

  plugin::ValidateResult Validate(const std::string& type, const base::ValueMap& config) {
    return provider_->ValidateResource(type, Config(config));
  }
  Planned Plan(const std::string& type, std::shared_ptr<records::InstanceState> state,
               const base::ValueMap& config) {
    Planned p;
    p.error = provider_->Diff(Info(type), Copy(state), Config(config), &p.diff);
    return p;
  }
  Applied Apply(const std::string& type, std::shared_ptr<records::InstanceState> state,
                std::shared_ptr<records::InstanceDiff> diff) {
    Applied a;
    a.error = provider_->Apply(Info(type), Copy(state), std::move(diff), &a.state);
    return a;
  }
  Applied Refresh(const std::string& type, std::shared_ptr<records::InstanceState> state) {
    Applied a;
    a.error = provider_->Refresh(Info(type), Copy(state), &a.state);
    return a;
  }
  // Plan from `state` to `config`, then apply the plan.
  Applied Change(const std::string& type, std::shared_ptr<records::InstanceState> state,
                 const base::ValueMap& config) {
    Planned p = Plan(type, state, config);
    if (!p.error.ok()) return Applied{nullptr, p.error};
    return Apply(type, std::move(state), std::move(p.diff));
  }
  Applied Create(const std::string& type, const base::ValueMap& config) {
    return Change(type, nullptr, config);
  }
  Applied Destroy(const std::string& type, std::shared_ptr<records::InstanceState> state) {
    auto diff = std::make_shared<records::InstanceDiff>();
    diff->Destroy = true;
    return Apply(type, std::move(state), diff);
  }

  // A state holding only `id` (and the given attributes).
  static std::shared_ptr<records::InstanceState> StateWithId(const std::string& id,
                                                             base::StringMap attributes = {}) {
    auto s = std::make_shared<records::InstanceState>();
    s->ID = id;
    attributes["id"] = id;
    s->Attributes = std::move(attributes);
    return s;
  }

  // --- Captured log lines of the provider.

  std::vector<std::string> Logs() {
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }
  bool Logged(const std::string& line) {
    for (const std::string& l : Logs()) {
      if (l == line) return true;
    }
    return false;
  }
  void ClearLogs() {
    std::lock_guard<std::mutex> lock(mu_);
    logs_.clear();
  }

 private:
  static std::shared_ptr<records::InstanceState> Copy(
      const std::shared_ptr<records::InstanceState>& s) {
    if (!s) return nullptr;
    return std::make_shared<records::InstanceState>(s->DeepCopy());
  }

  const Options options_;
  std::shared_ptr<waits::FakeClock> clock_;
  std::shared_ptr<schema::Provider> provider_;
  std::mutex mu_;
  std::vector<std::string> logs_;  // guarded by mu_
};

// The attribute `key` of a state ("" when missing).
inline std::string StateAttr(const std::shared_ptr<records::InstanceState>& s,
                             const std::string& key) {
  if (!s || !s->Attributes) return "";
  auto it = s->Attributes->find(key);
  return it == s->Attributes->end() ? "" : it->second;
}

}  // namespace ostrelo::testsupport

#endif  // VD_OSTRELO_RESOURCE_TESTING_H_
