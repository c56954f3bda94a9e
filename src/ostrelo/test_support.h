// Test support for the resources: a stand-in service in this process, a
// provider configured against it (virtual time by default, every log line
// captured), and the host's plan, apply and refresh steps over it.
//
// Threading: one harness per test, used from the test's thread.
#ifndef VD_OSTRELO_TEST_SUPPORT_H_
#define VD_OSTRELO_TEST_SUPPORT_H_

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/value.h"
#include "helper/resource/clock.h"
#include "ostrelo/provider.h"
#include "records/records.h"
#include "server.h"

namespace ostrelo::testsupport {

using Json = sandbox::Json;

// This pair serves both the constructor's Configure and the basic authentication of Api, so direct
// calls use the provider's account.
inline constexpr char kEmail[] = "ops@example.com";
inline constexpr char kToken[] = "tok-SECRET-4f2a";

// One recorded API request of the stand-in service.
struct Request {
  std::string method;
  std::string path;
  Json body;  // the parsed body; null when it had none
};

// Owns one service, one provider and the captured log for a test. The constructor starts the
// service, builds the provider with clock and log, publishes the address and then configures. The
// step methods return the provider's error beside its result instead of asserting, so tests can
// examine failures too.
class Harness {
 public:
  struct Options {
    // When false, clock() returns null and the provider waits in real time.
    bool fake_clock = true;
    sandbox::Options service;
    // When false, the test calls Configure itself, or exercises a provider that was never
    // configured.
    bool configure = true;
  };

  Harness() : Harness(Options{}) {}
  explicit Harness(Options options) : options_(std::move(options)) {
    service_ = std::make_unique<sandbox::Sandbox>(options_.service);
    std::string error;
    port_ = service_->Start(&error);
    // A failed start marks the test as failed and leaves admin_, clock_ and provider_ null.
    if (port_ <= 0) {
      ADD_FAILURE() << "sandbox: " << error;
      return;
    }
    admin_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
    ProviderOptions po;
    if (options_.fake_clock) {
      auto clock = std::make_shared<resource::FakeClock>();
      // Turns a stall of virtual time into a test failure with a message.
      clock->SetStallHandler([] { ADD_FAILURE() << "virtual time stalled"; });
      clock_ = clock;
      po.clock = clock;
    }
    // The lock is needed because a wait runs its checks on a worker thread, so lines may arrive
    // while the test's thread reads logs_.
    po.log = [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      logs_.emplace_back(line);
    };
    provider_ = NewProvider(std::move(po));
    // Configure passes just the email and token, so the address travels in this process-wide
    // variable and must be set first. The final 1 overwrites the value an earlier harness left.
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
    admin_.reset();
    if (service_) service_->Stop();
  }

  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/"; }
  schema::Provider& provider() { return *provider_; }
  const std::shared_ptr<resource::FakeClock>& clock() const { return clock_; }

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

  // Raw takes a copy before m is moved into Config; in the other order Raw would receive a
  // moved-from map.
  static std::shared_ptr<records::ResourceConfig> Config(base::ValueMap m) {
    auto c = std::make_shared<records::ResourceConfig>();
    c->Raw = m;
    c->Config = std::move(m);
    return c;
  }
  // Builds the address from the type, so type "x" gives Id "x.test".
  static std::shared_ptr<records::InstanceInfo> Info(const std::string& type) {
    auto info = std::make_shared<records::InstanceInfo>();
    info->Id = type + ".test";
    info->Type = type;
    return info;
  }

  plugin::ValidateResult Validate(const std::string& type, const base::ValueMap& config) {
    return provider_->ValidateResource(type, Config(config));
  }
  // The provider works on a copy of the state, so the caller can reuse the same state for a later
  // step and compare it with the result.
  Planned Plan(const std::string& type, std::shared_ptr<records::InstanceState> state,
               const base::ValueMap& config) {
    Planned p;
    p.error = provider_->Diff(Info(type), Copy(state), Config(config), &p.diff);
    return p;
  }
  // State and error come back together, since a failed apply may still answer a state. The diff is
  // handed over uncopied, unlike the state.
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
    // A failed plan is never applied; its error comes back with a null state.
    if (!p.error.ok()) return Applied{nullptr, p.error};
    return Apply(type, std::move(state), std::move(p.diff));
  }
  Applied Create(const std::string& type, const base::ValueMap& config) {
    // The null prior state stands for an instance that does not exist yet.
    return Change(type, nullptr, config);
  }
  // Skips Plan and applies a diff that holds nothing but the Destroy flag.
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
    // Overwrites an "id" among the given attributes, so the attribute and the ID agree.
    attributes["id"] = id;
    s->Attributes = std::move(attributes);
    return s;
  }

  // --- The stand-in service.

  std::vector<Request> Requests() {
    std::vector<Request> out;
    auto r = admin_->Get("/_sandbox/requests");
    if (!r) {
      ADD_FAILURE() << "request log unavailable";
      return out;
    }
    for (const Json& e : Json::parse(r->body)) {
      Request q{e["method"], e["path"], Json()};
      const std::string body = e["body"];
      // The false turns off parse exceptions: a body that is not JSON becomes a discarded value,
      // while an empty one leaves null.
      if (!body.empty()) q.body = Json::parse(body, nullptr, false);
      out.push_back(std::move(q));
    }
    return out;
  }
  // The requests other than GET.
  std::vector<Request> Changes() {
    std::vector<Request> out;
    // The temporary list lives until the loop ends, so its entries can be moved out.
    for (Request& r : Requests()) {
      if (r.method != "GET") out.push_back(std::move(r));
    }
    return out;
  }
  void ClearRequests() { admin_->Delete("/_sandbox/requests"); }
  // Sends the three delays together, so a test that changes one must pass the other two again.
  void SetDelays(int create, int del, int update) {
    Json j = {{"create_delay", create}, {"delete_delay", del}, {"update_delay", update}};
    auto r = admin_->Post("/_sandbox/config", j.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 204);
  }
  void AddFault(const Json& fault) {
    auto r = admin_->Post("/_sandbox/faults", fault.dump(), "application/json");
    // Accepts any 2xx status by integer division, as 201 / 100 is 2; the message shows the reply's
    // body on failure.
    EXPECT_TRUE(r && r->status / 100 == 2) << (r ? r->body : "no reply");
  }
  // Sends an API request directly (as another client of the service would).
  Json Api(const std::string& method, const std::string& path, const Json& body = Json()) {
    // Unlike the provider's base URL, path goes out as given, so it must include the "/v1/"
    // prefix.
    httplib::Headers auth = {httplib::make_basic_authentication_header(kEmail, kToken)};
    // A method other than GET, DELETE or PUT is sent as POST.
    httplib::Result r = method == "GET"      ? admin_->Get(path.c_str(), auth)
                        : method == "DELETE" ? admin_->Delete(path.c_str(), auth)
                        : method == "PUT"
                            ? admin_->Put(path.c_str(), auth, body.dump(), "application/json")
                            : admin_->Post(path.c_str(), auth, body.dump(), "application/json");
    // No reply gives null and a body that is not JSON gives a discarded value. The status is not
    // passed on, so an error reply shows just through its body.
    if (!r) return Json();
    return Json::parse(r->body, nullptr, false);
  }

  // --- Captured log lines of the provider.

  std::vector<std::string> Logs() {
    // Returns a copy made under the lock, so the caller can walk it while new lines arrive.
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }
  bool Logged(const std::string& line) {
    for (const std::string& l : Logs()) {
      // Compares the whole line, tag included; a part of a line does not match.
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
    // Null must stay null, because it means "no instance" to the steps above.
    if (!s) return nullptr;
    return std::make_shared<records::InstanceState>(s->DeepCopy());
  }

  const Options options_;
  std::unique_ptr<sandbox::Sandbox> service_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> admin_;
  std::shared_ptr<resource::FakeClock> clock_;
  std::shared_ptr<schema::Provider> provider_;
  // The provider's log callback uses mu_ and logs_, which are destroyed before provider_ as later
  // members; the destructor therefore resets provider_ explicitly first.
  std::mutex mu_;
  std::vector<std::string> logs_;  // guarded by mu_
};

// The attribute `key` of a state ("" when missing).
inline std::string StateAttr(const std::shared_ptr<records::InstanceState>& s,
                             const std::string& key) {
  // A null state or one without attributes also reads as "", so a missing key and an empty value
  // look alike.
  if (!s || !s->Attributes) return "";
  auto it = s->Attributes->find(key);
  return it == s->Attributes->end() ? "" : it->second;
}

}  // namespace ostrelo::testsupport

#endif  // VD_OSTRELO_TEST_SUPPORT_H_
