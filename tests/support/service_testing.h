// Test support shared by the resource tests and the end-to-end tests: the
// stand-in service running in the test's own process, with its request log,
// delays and faults, and direct API calls as another client would make
// them.
//
// Threading: one fixture per test, used from the test's thread.
#ifndef VD_TESTS_SUPPORT_SERVICE_TESTING_H_
#define VD_TESTS_SUPPORT_SERVICE_TESTING_H_

#include <gtest/gtest.h>
#include <httplib.h>

#include <memory>
#include <string>
#include <vector>

#include "ostrelo-sandbox/server.h"

namespace ostrelo::testsupport {

using Json = sandbox::Json;

inline constexpr char kEmail[] = "ops@example.com";
inline constexpr char kToken[] = "tok-SECRET-4f2a";

// One recorded API request of the stand-in service.
struct Request {
  std::string method;
  std::string path;
  Json body;  // the parsed body; null when it had none
};

class ServiceFixture {
 public:
  explicit ServiceFixture(sandbox::Options options = {}) {
    service_ = std::make_unique<sandbox::Sandbox>(std::move(options));
    std::string error;
    port_ = service_->Start(&error);
    if (port_ <= 0) {
      ADD_FAILURE() << "sandbox: " << error;
      return;
    }
    admin_ = std::make_unique<httplib::Client>("127.0.0.1", port_);
  }
  ~ServiceFixture() { Stop(); }
  ServiceFixture(const ServiceFixture&) = delete;
  ServiceFixture& operator=(const ServiceFixture&) = delete;

  // Stops serving; the clients of the service should have closed their
  // connections first, or the stop waits for their keep-alive to run out.
  void Stop() {
    admin_.reset();
    if (service_) service_->Stop();
  }

  // The port the service listens on (0 when it could not start).
  int Port() const { return port_; }
  std::string BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1/"; }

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
      if (!body.empty()) q.body = Json::parse(body, nullptr, false);
      out.push_back(std::move(q));
    }
    return out;
  }
  // The requests other than GET.
  std::vector<Request> Changes() {
    std::vector<Request> out;
    for (Request& r : Requests()) {
      if (r.method != "GET") out.push_back(std::move(r));
    }
    return out;
  }
  int CountGets(const std::string& path) {
    int n = 0;
    for (const Request& r : Requests()) n += r.method == "GET" && r.path == path;
    return n;
  }
  void ClearRequests() { admin_->Delete("/_sandbox/requests"); }
  void SetDelays(int create, int del, int update) {
    Json j = {{"create_delay", create}, {"delete_delay", del}, {"update_delay", update}};
    auto r = admin_->Post("/_sandbox/config", j.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 204);
  }
  // Every API request waits `ms` before the service looks at it.
  void SetLatency(int ms) {
    auto r = admin_->Post("/_sandbox/config", Json{{"latency_ms", ms}}.dump(), "application/json");
    EXPECT_TRUE(r && r->status == 204);
  }
  void AddFault(const Json& fault) {
    auto r = admin_->Post("/_sandbox/faults", fault.dump(), "application/json");
    EXPECT_TRUE(r && r->status / 100 == 2) << (r ? r->body : "no reply");
  }
  // Sends an API request directly, as another client of the service would.
  Json Api(const std::string& method, const std::string& path, const Json& body = Json()) {
    httplib::Headers auth = {httplib::make_basic_authentication_header(kEmail, kToken)};
    httplib::Result r = method == "GET"      ? admin_->Get(path.c_str(), auth)
                        : method == "DELETE" ? admin_->Delete(path.c_str(), auth)
                        : method == "PUT"
                            ? admin_->Put(path.c_str(), auth, body.dump(), "application/json")
                            : admin_->Post(path.c_str(), auth, body.dump(), "application/json");
    if (!r) return Json();
    return Json::parse(r->body, nullptr, false);
  }

 private:
  std::unique_ptr<sandbox::Sandbox> service_;
  int port_ = 0;
  std::unique_ptr<httplib::Client> admin_;
};

}  // namespace ostrelo::testsupport

#endif  // VD_TESTS_SUPPORT_SERVICE_TESTING_H_
