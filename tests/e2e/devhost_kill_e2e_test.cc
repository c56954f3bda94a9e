// A devhost apply cut in the middle, by the plugin's death (SIGKILL), by
// interrupts (SIGTERM to devhost's process group, a second interrupt) or by
// a plugin that stops answering: every instance whose apply had returned is
// in the state file devhost leaves, the file is whole, and everything it
// records exists in the service.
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
#include <string_view>
#include <vector>

#include "devhost_config_testing.h"
#include "host/child_process.h"
#include "ostrelo-sandbox/server.h"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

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

// How many "Creation complete" lines `out` holds. The wait for the cut
// counts with this rather than Completed(): the regular expression over the
// whole output at every new line is slow enough in a sanitizer build that
// the run could end before the cut lands.
size_t CountCompleted(std::string_view out) {
  constexpr std::string_view kLine = ": Creation complete after ";
  size_t n = 0;
  for (size_t at = out.find(kLine); at != std::string_view::npos; at = out.find(kLine, at + 1)) {
    ++n;
  }
  return n;
}

// One devhost apply of a space with kCharts charts against the stand-in
// service, cut in the middle by the test. devhost leads a process group of
// its own, as under `timeout` or a service manager.
class DevhostKillE2eTest : public ::testing::Test {
 protected:
  static constexpr int kCharts = 100;
  static constexpr size_t kCutAfter = 20;

  void SetUp() override {
    sandbox::Options options;
    options.email = kEmail;
    options.token = kToken;
    // Each chart costs a create and a confirming read, 50 ms each: the run
    // lasts about a second after the space, long enough to be cut in the
    // middle.
    options.latency_ms = 50;
    service_ = std::make_unique<sandbox::Sandbox>(options);
    std::string error;
    port_ = service_->Start(&error);
    ASSERT_GT(port_, 0) << error;
    dir_ = ::testing::TempDir() + "devhost-kill-XXXXXX";
    ASSERT_NE(::mkdtemp(dir_.data()), nullptr);
  }
  void TearDown() override {
    if (service_) service_->Stop();
  }

  std::string state_path() const { return dir_ + "/state.json"; }

  // Starts the apply with `env` added to the environment and waits until
  // kCutAfter charts are made; fails the test when it cannot.
  void StartAndWait(const std::vector<std::string>& env_extra = {}) {
    const std::string config = dir_ + "/config.json";
    std::ofstream(config) << SpacesWithCharts(1, kCharts);
    std::vector<std::string> env = host::CurrentEnvironment();
    host::SetEnv(&env, "OSTRELO_API_URL", "http://127.0.0.1:" + std::to_string(port_) + "/v1/");
    host::SetEnv(&env, "OSTRELO_EMAIL", std::string(kEmail));
    host::SetEnv(&env, "OSTRELO_TOKEN", std::string(kToken));
    host::SetEnv(&env, "NO_COLOR", std::nullopt);
    for (const std::string& e : env_extra) {
      const size_t eq = e.find('=');
      host::SetEnv(&env, e.substr(0, eq), e.substr(eq + 1));
    }
    host::SpawnOptions spawn;
    spawn.own_process_group = true;
    spawn.args = {"apply", config, "--auto-approve", "--state=" + state_path(),
                  "--plugin=" + std::string(VD_PLUGIN_EXE)};
    auto run = host::ChildProcess::Spawn(VD_DEVHOST_EXE, env, spawn);
    ASSERT_TRUE(run.ok()) << run.status().message();
    devhost_ = std::move(*run);
    ASSERT_TRUE(devhost_->Stdout().WaitUntil(
        [&](std::string_view text, bool) {
          return CountCompleted(text) >= kCutAfter;
        },
        60s))
        << devhost_->Stdout().Text() << devhost_->Stderr().Text();
    const std::vector<pid_t> plugins = ChildrenNamed(devhost_->pid(), "vendrel-provider-ostrelo");
    ASSERT_EQ(plugins.size(), 1u);
    plugin_ = plugins[0];
  }

  // Waits for devhost's end: its exit status; out_ and err_ hold its output.
  int Finish() {
    const std::optional<int> status = devhost_->Wait(60s);
    EXPECT_TRUE(status.has_value()) << "devhost did not end";
    devhost_->Stdout().WaitForEnd(10s);
    devhost_->Stderr().WaitForEnd(10s);
    out_ = devhost_->Stdout().Text();
    err_ = devhost_->Stderr().Text();
    return status.value_or(-1);
  }

  // The state file devhost left is whole and holds every instance whose
  // apply had returned, and everything it records exists in the service.
  void ExpectStateKeepsEveryReturnedApply() {
    const std::map<std::string, std::string> done = Completed(out_);
    ASSERT_LT(done.size(), static_cast<size_t>(kCharts) + 1) << "the run ended before the cut";
    const Json state = Json::parse(ReadFile(state_path()), nullptr, false);
    ASSERT_FALSE(state.is_discarded()) << ReadFile(state_path());
    ASSERT_EQ(state.value("format", ""), "devhost-state");
    const Json& resources = state["resources"];
    for (const auto& [address, id] : done) {
      ASSERT_TRUE(resources.contains(address)) << address << " returned but is not in the state";
      EXPECT_EQ(resources[address].value("id", ""), id) << address;
      EXPECT_FALSE(resources[address].value("tainted", false)) << address;
    }
    httplib::Client api("127.0.0.1", port_);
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
  }

  // After a first interrupt, requests already sent finish and their
  // objects are returned: the service holds no chart the state does not
  // record, and applying again makes the rest, each chart once.
  void ExpectNoOrphansAndReapplyMakesTheRest() {
    const Json state = Json::parse(ReadFile(state_path()), nullptr, false);
    ASSERT_FALSE(state.is_discarded());
    size_t recorded = 0;
    for (const auto& [address, r] : state["resources"].items()) {
      recorded += r.value("type", "") == "ostrelo_space_chart" ? 1 : 0;
    }
    EXPECT_EQ(ChartsHeld(), recorded) << "charts made but not recorded";

    std::vector<std::string> env = host::CurrentEnvironment();
    host::SetEnv(&env, "OSTRELO_API_URL", "http://127.0.0.1:" + std::to_string(port_) + "/v1/");
    host::SetEnv(&env, "OSTRELO_EMAIL", std::string(kEmail));
    host::SetEnv(&env, "OSTRELO_TOKEN", std::string(kToken));
    host::SpawnOptions spawn;
    spawn.args = {"apply", dir_ + "/config.json", "--auto-approve", "--state=" + state_path(),
                  "--plugin=" + std::string(VD_PLUGIN_EXE)};
    auto again = host::ChildProcess::Spawn(VD_DEVHOST_EXE, env, spawn);
    ASSERT_TRUE(again.ok()) << again.status().message();
    const std::optional<int> status = (*again)->Wait(120s);
    (*again)->Stderr().WaitForEnd(10s);
    ASSERT_EQ(status, std::optional<int>(0)) << (*again)->Stderr().Text();
    EXPECT_EQ(ChartsHeld(), static_cast<size_t>(kCharts));
  }

  // How many charts the service holds in the space.
  size_t ChartsHeld() {
    httplib::Client api("127.0.0.1", port_);
    api.set_basic_auth(kEmail, kToken);
    auto got = api.Get("/v1/spaces/1/charts");
    if (!got || got->status != 200) {
      ADD_FAILURE() << "cannot list the charts";
      return 0;
    }
    return Json::parse(got->body, nullptr, false).size();
  }

  std::unique_ptr<sandbox::Sandbox> service_;
  int port_ = 0;
  std::string dir_;
  std::unique_ptr<host::ChildProcess> devhost_;
  pid_t plugin_ = 0;
  std::string out_;
  std::string err_;
};

TEST_F(DevhostKillE2eTest, PluginKilledStateKeepsEveryReturnedApply) {
  ASSERT_NO_FATAL_FAILURE(StartAndWait());
  ASSERT_EQ(::kill(plugin_, SIGKILL), 0);
  EXPECT_EQ(Finish(), 1);
  ExpectStateKeepsEveryReturnedApply();
}

// `timeout` sends SIGTERM to devhost and then to its whole process group.
// That is one interrupt: the plugin (in a group of its own) gets none, is
// asked to stop, and the run ends with everything saved.
TEST_F(DevhostKillE2eTest, SigtermToTheProcessGroupIsOneInterruptAndSaves) {
  ASSERT_NO_FATAL_FAILURE(StartAndWait());
  ASSERT_EQ(::kill(devhost_->pid(), SIGTERM), 0);
  ASSERT_EQ(::kill(-devhost_->pid(), SIGTERM), 0);
  EXPECT_EQ(Finish(), 1);
  EXPECT_THAT(err_, HasSubstr("Interrupt received: asking the plugin to stop"));
  EXPECT_THAT(err_, Not(HasSubstr("Two interrupts")));
  EXPECT_THAT(err_, Not(HasSubstr("the plugin exited")));
  EXPECT_THAT(err_, HasSubstr("interrupted: the run stopped before it finished"));
  ExpectStateKeepsEveryReturnedApply();
  ExpectNoOrphansAndReapplyMakesTheRest();
}

// A second interrupt ends the plugin at once, here one that answers
// nothing any more (stopped), yet the run still ends by saving: its own
// closing error is shown, devhost does not just vanish.
TEST_F(DevhostKillE2eTest, ASecondInterruptEndsThePluginAndStillSaves) {
  ASSERT_NO_FATAL_FAILURE(StartAndWait());
  ASSERT_EQ(::kill(plugin_, SIGSTOP), 0);
  ASSERT_EQ(::kill(devhost_->pid(), SIGINT), 0);
  // Signals of one kind that arrive together count once: the second waits.
  ASSERT_TRUE(devhost_->Stderr().WaitForText("Interrupt received", 60s));
  ASSERT_EQ(::kill(devhost_->pid(), SIGINT), 0);
  EXPECT_EQ(Finish(), 1);
  EXPECT_THAT(err_, HasSubstr("Two interrupts received: ending the plugin now."));
  EXPECT_THAT(err_, HasSubstr("interrupted: the run stopped before it finished"));
  ExpectStateKeepsEveryReturnedApply();
}

// A plugin that answers nothing after the interrupt (here: stopped) is
// ended once DEVHOST_STOP_GRACE has passed, without a second interrupt.
TEST_F(DevhostKillE2eTest, APluginThatDoesNotStopIsEndedAfterTheGrace) {
  ASSERT_NO_FATAL_FAILURE(StartAndWait({"DEVHOST_STOP_GRACE=300ms"}));
  ASSERT_EQ(::kill(plugin_, SIGSTOP), 0);
  ASSERT_EQ(::kill(devhost_->pid(), SIGTERM), 0);
  EXPECT_EQ(Finish(), 1);
  EXPECT_THAT(err_, HasSubstr("The plugin's calls have not returned 300ms after the interrupt: "
                              "ending the plugin now."));
  EXPECT_THAT(err_, HasSubstr("interrupted: the run stopped before it finished"));
  ExpectStateKeepsEveryReturnedApply();
}

}  // namespace
}  // namespace e2e
