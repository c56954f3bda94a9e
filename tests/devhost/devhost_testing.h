// Helpers of devhost's end-to-end tests: the stand-in service in this
// process (tests/support), a scratch directory, and runs of the built devhost
// (with the plugin built beside it) pointed at the service.
//
// Threading: one harness per test, used from the test's thread.
#ifndef VD_TESTS_DEVHOST_DEVHOST_TESTING_H_
#define VD_TESTS_DEVHOST_DEVHOST_TESTING_H_

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/child_process.h"
#include "ostrelo-sandbox/server.h"
#include "support/service_testing.h"

namespace devhost_e2e {

using Json = nlohmann::json;
using namespace std::chrono_literals;

inline constexpr const char kEmail[] = "e2e@example.com";
inline constexpr const char kToken[] = "e2e-token";

struct Outcome {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class Harness : public ostrelo::testsupport::ServiceFixture {
 public:
  explicit Harness(sandbox::Options options = {}) : ServiceFixture(WithCredentials(options)) {
    std::string templ = ::testing::TempDir() + "devhost-e2e-XXXXXX";
    EXPECT_NE(mkdtemp(templ.data()), nullptr);
    dir_ = templ;
  }

  const std::string& dir() const { return dir_; }
  std::string state_path() const { return dir_ + "/devhost.state.json"; }
  std::string base_url() const { return BaseUrl(); }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  // The environment devhost and the plugin run with.
  std::vector<std::string> Env() const {
    std::vector<std::string> env = host::CurrentEnvironment();
    host::SetEnv(&env, "OSTRELO_API_URL", base_url());
    host::SetEnv(&env, "OSTRELO_EMAIL", std::string(kEmail));
    host::SetEnv(&env, "OSTRELO_TOKEN", std::string(kToken));
    host::SetEnv(&env, "NO_COLOR", std::nullopt);
    for (const auto& [name, value] : extra_env_) host::SetEnv(&env, name, value);
    return env;
  }
  // Adds `name`=`value` to the environment of later runs.
  void SetEnv(const std::string& name, const std::string& value) { extra_env_[name] = value; }

  // Starts devhost with `args` and --state; the caller waits.
  std::unique_ptr<host::ChildProcess> Start(std::vector<std::string> args) {
    args.push_back("--state=" + state_path());
    host::SpawnOptions o;
    o.args = std::move(args);
    auto child = host::ChildProcess::Spawn(VD_DEVHOST_EXE, Env(), o);
    EXPECT_TRUE(child.ok()) << child.status().message();
    return child.ok() ? std::move(*child) : nullptr;
  }

  // Runs devhost to its end.
  Outcome Devhost(std::vector<std::string> args) {
    Outcome r;
    std::unique_ptr<host::ChildProcess> child = Start(std::move(args));
    if (!child) return r;
    std::optional<int> status = child->Wait(120s);
    EXPECT_TRUE(status.has_value()) << "devhost did not end";
    r.status = status.value_or(-1);
    child->Stdout().WaitForEnd(10s);
    child->Stderr().WaitForEnd(10s);
    r.out = child->Stdout().Text();
    r.err = child->Stderr().Text();
    return r;
  }

  // A GET of the service's API with the credentials; the JSON reply.
  Json Get(const std::string& path) {
    httplib::Client c("127.0.0.1", Port());
    c.set_basic_auth(kEmail, kToken);
    auto res = c.Get(("/v1/" + path).c_str());
    if (!res) {
      ADD_FAILURE() << "GET " << path << " failed";
      return Json();
    }
    return Json::parse(res->body, nullptr, false);
  }
  // A request to the service's API with devhost's credentials, as another
  // client of the service makes it (`path` after /v1/; a reply other than
  // 2xx fails the test); the JSON reply. It stands over the fixture's Api,
  // which takes the whole path and the fixture's credentials.
  Json Api(const std::string& method, const std::string& path, const Json& body) {
    httplib::Client c("127.0.0.1", Port());
    c.set_basic_auth(kEmail, kToken);
    const std::string target = "/v1/" + path;
    auto res = method == "PUT" ? c.Put(target.c_str(), body.dump(), "application/json")
                               : c.Post(target.c_str(), body.dump(), "application/json");
    if (!res || res->status / 100 != 2) {
      ADD_FAILURE() << method << " " << path << ": " << (res ? res->body : "no answer");
      return Json();
    }
    return Json::parse(res->body, nullptr, false);
  }
  void Configure(const Json& settings) {
    httplib::Client c("127.0.0.1", Port());
    auto res = c.Post("/_sandbox/config", settings.dump(), "application/json");
    ASSERT_TRUE(res && res->status / 100 == 2) << (res ? res->body : "no answer");
  }
  // The API requests the service has answered, oldest first, in the
  // sandbox's JSON form.
  Json RequestLog() {
    httplib::Client c("127.0.0.1", Port());
    auto res = c.Get("/_sandbox/requests");
    if (!res) return Json::array();
    return Json::parse(res->body, nullptr, false);
  }
  // Waits (bounded, for a broken run) until the service has answered
  // `count` requests `method` whose path matches `path`.
  bool WaitForRequests(const std::string& method, const std::string& path, size_t count) {
    const std::regex re(path);
    for (int i = 0; i < 6000; ++i) {
      size_t seen = 0;
      for (const Json& r : RequestLog()) {
        if (r.value("method", "") == method && std::regex_match(r.value("path", ""), re)) ++seen;
      }
      if (seen >= count) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  // How many objects of each kind the service holds.
  size_t Count(const std::string& list_path, const std::string& key) {
    Json j = Get(list_path);
    if (!j.is_object() || !j.contains(key)) return 9999;
    return j[key].size();
  }

  // Whether the plugin devhost runs serves the Ostrelo resource types.
  bool PluginServesOstrelo() {
    Outcome r = Devhost({"types"});
    return r.status == 0 && r.out.find("ostrelo_space\n") != std::string::npos;
  }

 private:
  static sandbox::Options WithCredentials(sandbox::Options options) {
    options.email = kEmail;
    options.token = kToken;
    return options;
  }

  std::string dir_;
  std::map<std::string, std::string> extra_env_;  // SetEnv
};

#define SKIP_WITHOUT_OSTRELO(h)                                                           \
  if (!(h).PluginServesOstrelo()) {                                                       \
    GTEST_SKIP() << "the plugin serves no ostrelo_* resource types yet (devhost types); " \
                    "these tests run once the provider is built into it";                 \
  }

}  // namespace devhost_e2e

#endif  // VD_TESTS_DEVHOST_DEVHOST_TESTING_H_
