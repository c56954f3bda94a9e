#include "cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "testing_fake_provider.h"

namespace devhost {
namespace {

using ::testing::HasSubstr;

TEST(ParseArgs, FlagsAnywhereAndTheirErrors) {
  auto f = ParseArgs({"--state=s.json", "plan", "c.json", "--parallelism", "3", "--no-color",
                      "--detailed-exitcode", "--plugin", "/p", "--json=true", "--log", "l"});
  ASSERT_TRUE(f.ok()) << f.status().message();
  EXPECT_EQ(f->command, "plan");
  EXPECT_EQ(f->config_path, "c.json");
  EXPECT_EQ(f->state_path, "s.json");
  EXPECT_EQ(f->parallelism, 3);
  EXPECT_TRUE(f->no_color);
  EXPECT_TRUE(f->detailed_exitcode);
  EXPECT_TRUE(f->json);
  EXPECT_EQ(f->plugin_path, "/p");
  EXPECT_EQ(f->log_path, "l");

  auto d = ParseArgs({"destroy"});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->config_path, "");
  EXPECT_EQ(d->state_path, "devhost.state.json");
  EXPECT_EQ(d->parallelism, 10);
  EXPECT_TRUE(ParseArgs({"--help"})->help);

  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{}, "no command given"},
      {{"frobnicate"}, "unknown command \"frobnicate\""},
      {{"plan"}, "plan needs a configuration file"},
      {{"plan", "a.json", "b.json"}, "too many arguments for plan"},
      {{"show", "a.json"}, "too many arguments for show"},
      {{"plan", "a.json", "--parallelism", "0"},
       "flag --parallelism needs a whole number from 1 to 1000, not \"0\""},
      {{"plan", "a.json", "--parallelism=x"},
       "flag --parallelism needs a whole number from 1 to 1000, not \"x\""},
      {{"plan", "a.json", "--state"}, "flag --state needs a value"},
      {{"plan", "a.json", "--colour"}, "unknown flag --colour"},
      {{"apply", "a.json", "--json"}, "--json goes with plan and show"},
      {{"apply", "a.json", "--detailed-exitcode"}, "--detailed-exitcode goes with plan"},
      {{"plan", "a.json", "--auto-approve"}, "--auto-approve goes with apply and destroy"},
      {{"plan", "a.json", "--no-color=maybe"}, "flag --no-color takes true or false"},
  };
  for (const Case& c : cases) {
    auto r = ParseArgs(c.args);
    ASSERT_FALSE(r.ok()) << testing::PrintToString(c.args);
    EXPECT_EQ(r.status().message(), c.message);
  }
}

struct Cli {
  std::string dir;
  std::string out;
  std::string err;
  FakeProvider* provider = nullptr;  // owned by the handle RunCli holds
  int starts = 0;

  Cli() {
    std::string templ = ::testing::TempDir() + "devhost-cli-XXXXXX";
    EXPECT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ;
  }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << text;
    return path;
  }

  int Run(std::vector<std::string> args, bool terminal = false) {
    out.clear();
    err.clear();
    args.push_back("--state=" + dir + "/state.json");
    auto flags = ParseArgs(args);
    EXPECT_TRUE(flags.ok()) << flags.status().message();
    CliEnvironment env;
    env.out = [this](std::string_view t) { out += t; };
    env.err = [this](std::string_view t) { err += t; };
    env.stdout_terminal = terminal;
    env.default_plugin = "/nonexistent/plugin";
    ProviderFactory factory = [this](const std::string& path) -> base::Result<ProviderHandle> {
      EXPECT_EQ(path, "/nonexistent/plugin");
      ++starts;
      auto p = std::make_unique<FakeProvider>();
      provider = p.get();
      ProviderHandle h;
      h.api = std::move(p);
      h.log = [] { return std::string("[INFO] plugin log line\n"); };
      return h;
    };
    return RunCli(*flags, env, factory);
  }
};

constexpr const char kConfig[] =
    R"({"provider": {"email": "e"}, "resource": {"fake_space": {"main": {"name": "Demo"}}}})";

TEST(Cli, ExitStatusesAndDetailedExitCode) {
  Cli c;
  const std::string config = c.Write("c.json", kConfig);
  EXPECT_EQ(c.Run({"validate", config}), 0);
  EXPECT_EQ(c.out, "The configuration is valid.\n");
  EXPECT_EQ(c.Run({"plan", config}), 0);
  EXPECT_EQ(c.Run({"plan", config, "--detailed-exitcode"}), 2);
  EXPECT_THAT(c.out, HasSubstr("Plan: 1 to add, 0 to change, 0 to destroy."));
  EXPECT_EQ(c.Run({"apply", config, "--auto-approve"}), 0);
  EXPECT_EQ(c.Run({"show"}), 0);
  EXPECT_THAT(c.out, HasSubstr("fake_space.main:\n  id = 1\n  name = Demo\n"));
  EXPECT_EQ(c.Run({"show", "--json"}), 0);
  EXPECT_THAT(c.out, HasSubstr("\"address\": \"fake_space.main\""));
  EXPECT_EQ(c.starts, 4);  // show needs no plugin
}

TEST(Cli, ErrorsGoToStandardErrorWithTheirAddress) {
  Cli c;
  const std::string bad = c.Write("bad.json", "{\"resource\": {\"fake_space\": {\"a\": 3}}}");
  EXPECT_EQ(c.Run({"plan", bad}), 1);
  EXPECT_EQ(c.err, "\nError: " + c.dir +
                       "/bad.json:1:35: fake_space.a: expected an object of attributes, found "
                       "number\n");
  EXPECT_EQ(c.starts, 0);  // a broken configuration starts no plugin

  const std::string invalid = c.Write(
      "invalid.json", R"({"resource": {"fake_space": {"a": {}}, "other_type": {"b": {}}}})");
  EXPECT_EQ(c.Run({"validate", invalid}), 1);
  EXPECT_EQ(c.err,
            "\nError: provider: email: required field is not set\n"
            "\nError: fake_space.a: name: required field is not set\n"
            "\nError: other_type.b: Provider doesn't support resource: other_type\n");

  // No approval without a terminal.
  EXPECT_EQ(c.Run({"apply", c.Write("c.json", kConfig)}), 1);
  EXPECT_THAT(c.err, HasSubstr("apply asks for approval on a terminal only; pass "
                               "--auto-approve to go ahead"));
  EXPECT_EQ(c.Run({"plan", c.dir + "/missing.json"}), 1);
  EXPECT_THAT(c.err, HasSubstr("missing.json: cannot read the configuration: No such file"));
}

TEST(Cli, ColoursOnlyOnATerminalAndTheLogOnRequest) {
  Cli c;
  const std::string config = c.Write("c.json", kConfig);
  EXPECT_EQ(c.Run({"plan", config}, true), 0);
  EXPECT_THAT(c.out, HasSubstr("\x1b[32m  + fake_space.main\x1b[0m"));
  EXPECT_EQ(c.Run({"plan", config, "--no-color"}, true), 0);
  EXPECT_EQ(c.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(c.Run({"plan", config}, false), 0);
  EXPECT_EQ(c.out.find('\x1b'), std::string::npos);

  EXPECT_EQ(c.Run({"plan", config, "--json", "--log", c.dir + "/plugin.log"}), 0);
  EXPECT_EQ(c.out.rfind("{\n  \"format_version\": 1,", 0), 0u) << c.out;
  EXPECT_THAT(c.out, Not(HasSubstr("Refreshing")));
  std::ifstream log(c.dir + "/plugin.log");
  std::string line;
  std::getline(log, line);
  EXPECT_EQ(line, "[INFO] plugin log line");
}

TEST(InterruptHub, AFireBeforeTheHandlerIsPassedOn) {
  InterruptHub hub;
  int calls = 0;
  hub.Fire();
  hub.Set([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  hub.Fire();
  EXPECT_EQ(calls, 2);
  hub.Clear();
  hub.Fire();
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(hub.fired());
}

TEST(InterruptHub, ClearWaitsForARunningHandler) {
  InterruptHub hub;
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  bool release = false;
  bool finished = false;
  hub.Set([&] {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    finished = true;
  });
  std::thread firer([&] { hub.Fire(); });
  {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return entered; });
  }
  std::thread releaser([&] {
    std::lock_guard<std::mutex> lock(mu);
    release = true;
    cv.notify_all();
  });
  hub.Clear();  // returns only once the handler is done
  {
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_TRUE(finished);
  }
  firer.join();
  releaser.join();
}

}  // namespace
}  // namespace devhost
