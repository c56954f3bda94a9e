// The plugin killed (SIGKILL) in the middle of a devhost apply: every
// instance whose apply had returned is in the state file devhost leaves, the
// file is whole, and everything it records exists in the service.
#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "devhost_config.h"
#include "host/child_process.h"
#include "server.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr char kEmail[] = "kill@example.com";
constexpr char kToken[] = "kill-token";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The children of `parent` whose executable is named `name`.
std::vector<pid_t> ChildrenNamed(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = ::readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    // /proc/PID/stat: "PID (COMM) STATE PPID ..."; COMM may hold blanks.
    const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid != parent) continue;
    char exe[4096];
    const ssize_t n =
        ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), exe, sizeof exe - 1);
    if (n <= 0) continue;
    const std::string path(exe, static_cast<size_t>(n));
    if (path.substr(path.rfind('/') + 1) == name) out.push_back(pid);
  }
  ::closedir(proc);
  return out;
}

// "ADDRESS: Creation complete after 0s (ID: 7)" lines: address -> ID.
std::map<std::string, std::string> Completed(const std::string& out) {
  static const std::regex line(R"((\S+): Creation complete after \S+ \(ID: ([^)]+)\))");
  std::map<std::string, std::string> done;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    done[(*it)[1]] = (*it)[2];
  }
  return done;
}

TEST(DevhostKillE2eTest, StateKeepsEveryReturnedApply) {
  constexpr int kCharts = 100;
  constexpr size_t kKillAfter = 20;
  sandbox::Options options;
  options.email = kEmail;
  options.token = kToken;
  // Each chart costs a create and a confirming read, 50 ms each: the run
  // lasts about a second after the space, long enough to be cut in the middle.
  options.latency_ms = 50;
  sandbox::Sandbox service(options);
  std::string error;
  const int port = service.Start(&error);
  ASSERT_GT(port, 0) << error;

  std::string dir = ::testing::TempDir() + "devhost-kill-XXXXXX";
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string config = dir + "/config.json";
  const std::string state_path = dir + "/state.json";
  std::ofstream(config) << SpacesWithCharts(1, kCharts);

  std::vector<std::string> env = host::CurrentEnvironment();
  host::SetEnv(&env, "OSTRELO_API_URL", "http://127.0.0.1:" + std::to_string(port) + "/v1/");
  host::SetEnv(&env, "OSTRELO_EMAIL", std::string(kEmail));
  host::SetEnv(&env, "OSTRELO_TOKEN", std::string(kToken));
  host::SetEnv(&env, "NO_COLOR", std::nullopt);
  host::SpawnOptions spawn;
  spawn.args = {"apply", config, "--auto-approve", "--state=" + state_path,
                "--plugin=" + std::string(VD_PLUGIN_EXE)};
  auto run = host::ChildProcess::Spawn(VD_DEVHOST_EXE, env, spawn);
  ASSERT_TRUE(run.ok()) << run.status().message();
  host::ChildProcess& devhost = **run;

  ASSERT_TRUE(devhost.Stdout().WaitUntil(
      [&](std::string_view text, bool) {
        return Completed(std::string(text)).size() >= kKillAfter;
      },
      60s))
      << devhost.Stdout().Text() << devhost.Stderr().Text();
  const std::vector<pid_t> plugins = ChildrenNamed(devhost.pid(), "vendrel-provider-ostrelo");
  ASSERT_EQ(plugins.size(), 1u);
  ASSERT_EQ(::kill(plugins[0], SIGKILL), 0);

  const std::optional<int> status = devhost.Wait(60s);
  ASSERT_TRUE(status.has_value()) << "devhost did not end after the plugin died";
  EXPECT_EQ(*status, 1);
  devhost.Stdout().WaitForEnd(10s);
  devhost.Stderr().WaitForEnd(10s);
  const std::string out = devhost.Stdout().Text();
  const std::map<std::string, std::string> done = Completed(out);
  ASSERT_LT(done.size(), static_cast<size_t>(kCharts) + 1) << "the run ended before the kill";

  const Json state = Json::parse(ReadFile(state_path), nullptr, false);
  ASSERT_FALSE(state.is_discarded()) << ReadFile(state_path);
  ASSERT_EQ(state.value("format", ""), "devhost-state");
  const Json& resources = state["resources"];
  for (const auto& [address, id] : done) {
    ASSERT_TRUE(resources.contains(address)) << address << " returned but is not in the state";
    EXPECT_EQ(resources[address].value("id", ""), id) << address;
    EXPECT_FALSE(resources[address].value("tainted", false)) << address;
  }

  // Nothing recorded is made up: every chart of the state is in the service.
  httplib::Client api("127.0.0.1", port);
  api.set_basic_auth(kEmail, kToken);
  for (const auto& [address, r] : resources.items()) {
    const std::string type = r.value("type", "");
    const std::string path = type == "ostrelo_space" ? "/v1/spaces/" + r.value("id", "")
                                                     : "/v1/spaces/1/charts/" + r.value("id", "");
    auto got = api.Get(path.c_str());
    ASSERT_TRUE(got) << path;
    EXPECT_EQ(got->status, 200) << address << " " << path;
  }
  api.stop();
  service.Stop();
}

}  // namespace
}  // namespace e2e
