/*
 * Checks devhost's command line at two levels: argument parsing alone, through ParseArgs and
 * HelpAfterError, and whole commands, which go through RunCli with a FakeProvider in place of a
 * plugin process. Cli gives a test its own temporary directory, captures both output streams and
 * counts how often a provider is started. Its state file outlives a single Run, so the order of
 * commands inside a test matters: an apply is what a later show prints. The InterruptHub tests at
 * the end stand apart and call the hub directly, the second one from several threads.
 */
#include "cli.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "fake_provider_testing.h"

namespace devhost {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The first call mixes flags before, between and after the positional arguments, in both the
// "--flag=value" and "--flag value" forms. A boolean flag doesn't swallow the word after it:
// --no-color is followed directly by --detailed-exitcode and both end up set.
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

  // destroy is accepted without a configuration file, which makes it the shortest command line on
  // which to check the default values.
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
  // Messages are compared whole, not by substring, so rewording an error in the parser means
  // changing its row here. The last row shows that --help doesn't excuse an unknown command.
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
      {{"import", "fake_space.a"}, "import needs an ADDRESS and the ID of the object to import"},
      {{"import", "fake_space.a", "1", "c.json", "d.json"}, "too many arguments for import"},
      {{"state"}, "state needs a subcommand: list, show, rm or mv"},
      {{"state", "drop", "a.b"},
       "unknown state subcommand \"drop\": expected list, show, rm or mv"},
      {{"state", "show"}, "state show ADDRESS: expected one ADDRESS"},
      {{"state", "list", "a.b"}, "state list: expected no arguments"},
      {{"state", "mv", "a.b"}, "state mv FROM TO: expected FROM and TO"},
      {{"graph"}, "graph needs a configuration file"},
      {{"plan", "c.json", "-v"}, "unknown flag -v"},
      {{"help", "frobnicate"}, "unknown command \"frobnicate\""},
      {{"frobnicate", "--help"}, "unknown command \"frobnicate\""},
  };
  for (const Case& c : cases) {
    auto r = ParseArgs(c.args);
    // A fatal assertion, because a command line that was wrongly accepted has no error message for
    // the next line to compare.
    ASSERT_FALSE(r.ok()) << testing::PrintToString(c.args);
    EXPECT_EQ(r.status().message(), c.message);
  }
}

// Harness for running commands in a test. Each Run overwrites out and err, while starts and the
// files in dir add up over the life of the object.
struct Cli {
  std::string dir;
  std::string out;
  std::string err;
  FakeProvider* provider = nullptr;  // owned by the handle RunCli holds
  int starts = 0;
  std::function<void(FakeProvider&)> setup;  // applied to each new provider

  Cli() {
    // mkdtemp replaces the XXXXXX in place, so it needs a writable buffer, and dir can be set only
    // after the call.
    std::string templ = ::testing::TempDir() + "devhost-cli-XXXXXX";
    EXPECT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ;
  }

  std::string Write(const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the path is returned.
    std::ofstream(path) << text;
    return path;
  }

  int Run(std::vector<std::string> args, bool terminal = false) {
    out.clear();
    err.clear();
    // Every run in a test shares this one state file. Without the flag, the default
    // devhost.state.json in the working directory would be used and tests would affect each other.
    args.push_back("--state=" + dir + "/state.json");
    auto flags = ParseArgs(args);
    EXPECT_TRUE(flags.ok()) << flags.status().message();
    CliEnvironment env;
    env.out = [this](std::string_view t) { out += t; };
    env.err = [this](std::string_view t) { err += t; };
    env.stdout_terminal = terminal;
    env.default_plugin = "/nonexistent/plugin";
    ProviderFactory factory = [this](const std::string& path) -> base::Result<ProviderHandle> {
      // RunCli must hand on the default plugin path unchanged, as no test that starts a provider
      // passes --plugin. Nothing is launched from that path.
      EXPECT_EQ(path, "/nonexistent/plugin");
      ++starts;
      auto p = std::make_unique<FakeProvider>();
      // The raw pointer is taken before ownership moves into the handle, and setup runs before
      // RunCli sees the provider, so injected failures are in place from the first call.
      provider = p.get();
      if (setup) setup(*p);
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
  // A plan with changes pending still exits with 0; the same plan with --detailed-exitcode exits
  // with 2.
  EXPECT_EQ(c.Run({"plan", config}), 0);
  EXPECT_EQ(c.Run({"plan", config, "--detailed-exitcode"}), 2);
  EXPECT_THAT(c.out, HasSubstr("Plan: 1 to add, 0 to change, 0 to destroy."));
  EXPECT_EQ(c.Run({"apply", config, "--auto-approve"}), 0);
  EXPECT_EQ(c.Run({"show"}), 0);
  EXPECT_THAT(c.out, HasSubstr("fake_space.main:\n  id = 1\n  name = Demo\n"));
  EXPECT_EQ(c.Run({"show", "--json"}), 0);
  EXPECT_THAT(c.out, HasSubstr("\"address\": \"fake_space.main\""));
  // One start each for validate, the two plans and apply makes 4.
  EXPECT_EQ(c.starts, 4);  // show needs no plugin
}

TEST(Cli, ErrorsGoToStandardErrorWithTheirAddress) {
  Cli c;
  const std::string bad = c.Write("bad.json", "{\"resource\": {\"fake_space\": {\"a\": 3}}}");
  EXPECT_EQ(c.Run({"plan", bad}), 1);
  // Columns count from 1 and point at the offending value: in this one-line file the 3 is the 35th
  // character.
  EXPECT_EQ(c.err, "\nError: " + c.dir +
                       "/bad.json:1:35: fake_space.a: expected an object of attributes, found "
                       "number\n");
  EXPECT_EQ(c.starts, 0);  // a broken configuration starts no plugin

  const std::string invalid = c.Write(
      "invalid.json", R"({"resource": {"fake_space": {"a": {}}, "other_type": {"b": {}}}})");
  EXPECT_EQ(c.Run({"validate", invalid}), 1);
  // This file parses, so the complaints come from validation, which reports all three problems in
  // one run instead of stopping at the first: the provider's, then the resources' in address
  // order.
  EXPECT_EQ(c.err,
            "\nError: provider: email: required field is not set\n"
            "\nError: fake_space.a: name: required field is not set\n"
            "\nError: other_type.b: Provider doesn't support resource: other_type\n");

  // No approval without a terminal.
  EXPECT_EQ(c.Run({"apply", c.Write("c.json", kConfig)}), 1);
  // Run passes terminal as false by default. The configuration itself is valid, so the missing
  // approval is what stops this apply.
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
  // Searching for the bare escape byte catches a colour sequence of whatever kind, not just the
  // green checked above.
  EXPECT_EQ(c.out.find('\x1b'), std::string::npos);
  EXPECT_EQ(c.Run({"plan", config}, false), 0);
  EXPECT_EQ(c.out.find('\x1b'), std::string::npos);

  EXPECT_EQ(c.Run({"plan", config, "--json", "--log", c.dir + "/plugin.log"}), 0);
  // rfind with position 0 matches only at the start, so this fails if anything is printed ahead of
  // the JSON document.
  EXPECT_EQ(c.out.rfind("{\n  \"format_version\": 1,", 0), 0u) << c.out;
  EXPECT_THAT(c.out, Not(HasSubstr("Refreshing")));
  std::ifstream log(c.dir + "/plugin.log");
  std::string line;
  std::getline(log, line);
  EXPECT_EQ(line, "[INFO] plugin log line");
}

TEST(Cli, NewCommandsTheirArgumentsAndHelp) {
  auto imp = ParseArgs({"import", "fake_space.a", "42", "c.json"});
  ASSERT_TRUE(imp.ok()) << imp.status().message();
  // The optional third argument of import goes to config_path, leaving just ADDRESS and ID in
  // args. For state, below, the subcommand itself stays in args as the first element.
  EXPECT_EQ(imp->args, (std::vector<std::string>{"fake_space.a", "42"}));
  EXPECT_EQ(imp->config_path, "c.json");
  auto mv = ParseArgs({"state", "mv", "a.b", "a.c"});
  ASSERT_TRUE(mv.ok());
  EXPECT_EQ(mv->args, (std::vector<std::string>{"mv", "a.b", "a.c"}));
  // Every way to ask for help names the command asked about.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"import", "--help"}, {"import", "-h"}, {"help", "import"}, {"-h", "import", "x"}}) {
    // The "-h import x" case also shows that surplus arguments are no error once help is asked
    // for.
    auto f = ParseArgs(args);
    ASSERT_TRUE(f.ok()) << testing::PrintToString(args);
    EXPECT_TRUE(f->help);
    EXPECT_EQ(f->command, "import") << testing::PrintToString(args);
  }
  // An empty command together with help stands for the general usage text.
  EXPECT_EQ(ParseArgs({"help"})->command, "");
  EXPECT_TRUE(ParseArgs({"--version"})->version);

  Cli c;
  EXPECT_EQ(c.Run({"plan", "--help"}), 0);
  EXPECT_THAT(c.out, HasSubstr("usage: devhost plan CONFIG\n"));
  EXPECT_THAT(c.out, HasSubstr("  --detailed-exitcode"));
  EXPECT_THAT(c.out, Not(HasSubstr("--auto-approve")));  // not a flag of plan
  EXPECT_THAT(c.out, HasSubstr("Example:\n  devhost plan "));
  EXPECT_EQ(c.Run({"help"}), 0);
  for (const char* command : {"import", "state", "graph", "validate", "types"}) {
    EXPECT_THAT(c.out, HasSubstr("\n  " + std::string(command))) << command;
    EXPECT_THAT(CommandHelp(command), HasSubstr("Example:\n  devhost ")) << command;
  }
  EXPECT_EQ(c.Run({"--version"}), 0);
  // MatchesRegex has to match the whole output, so extra lines around the version would fail too.
  EXPECT_THAT(c.out, testing::MatchesRegex("devhost [0-9]+\\.[0-9]+\\.[0-9]+\n"));
  EXPECT_EQ(c.starts, 0);
}

TEST(Cli, AMistakeShowsTheHelpOfTheCommandItIsIn) {
  // In the fourth case "plan" is the value of --state, so the command is apply: looking for the
  // first word that is a command name would pick the wrong help. With no known command, as for
  // "planx", the general usage is shown.
  const struct {
    std::vector<std::string> args;
    std::string first_line;
  } cases[] = {
      {{"state", "show"}, "usage: devhost state "},
      {{"import", "ostrelo_space.a"}, "usage: devhost import ADDRESS ID [CONFIG]\n"},
      {{"--state", "s.json", "plan"}, "usage: devhost plan CONFIG\n"},
      {{"--state", "plan", "apply", "a.json", "b.json"}, "usage: devhost apply CONFIG\n"},
      {{"help", "graph", "x", "--bogus"}, "usage: devhost graph CONFIG\n"},
      {{"planx", "a.json"}, "usage: devhost COMMAND [flags] [arguments]\n"},
      {{"--bogus"}, "usage: devhost COMMAND [flags] [arguments]\n"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(ParseArgs(c.args).ok()) << testing::PrintToString(c.args);
    EXPECT_EQ(HelpAfterError(c.args).rfind(c.first_line, 0), 0u)
        << testing::PrintToString(c.args) << "\n"
        << HelpAfterError(c.args);
  }
}

TEST(Cli, GraphAndTypesAndAConfigurationThatIsADirectory) {
  Cli c;
  const std::string config = c.Write("c.json", R"({"resource": {
    "fake_space": {"main": {"name": "Demo"}},
    "fake_chart": {"cpu": {"space_id": "${fake_space.main.id}", "name": "CPU"}}}})");
  EXPECT_EQ(c.Run({"graph", config}), 0);
  // The arrow runs from the resource that makes the reference to the one it needs. Matching up to
  // the closing brace shows that this edge is the last line of the graph.
  EXPECT_THAT(c.out, HasSubstr("  \"fake_chart.cpu\" -> \"fake_space.main\";\n}\n"));
  EXPECT_EQ(c.starts, 0);  // the graph is the configuration's alone
  EXPECT_EQ(c.Run({"types"}), 0);
  EXPECT_EQ(c.out, "fake_chart\nfake_service\nfake_space\ndata.fake_space\n");
  EXPECT_EQ(c.Run({"plan", c.dir}), 1);
  EXPECT_EQ(c.err, "\nError: " + c.dir +
                       ": this is a directory; give the configuration file (a .json file) "
                       "instead\n");
}

TEST(Cli, AFailedApplyEndsWithItsSummary) {
  Cli c;
  const std::string config = c.Write("c.json", R"({"provider": {"email": "e"}, "resource": {
    "fake_service": {"pager": {"type": "mail"}}}})");
  // The provider's email is set and the failure is injected at apply, so the command gets past its
  // earlier checks and fails while making the change.
  c.setup = [](FakeProvider& p) {
    p.FailApply("fake_service.pager", "Error creating: 500", false);
  };
  EXPECT_EQ(c.Run({"apply", config, "--auto-approve"}), 1);
  const size_t error = c.err.find("Error: ");
  const size_t summary = c.err.find("Not every change was made: 0 done, 1 failed");
  EXPECT_NE(error, std::string::npos) << c.err;
  EXPECT_NE(summary, std::string::npos) << c.err;
  // The summary has to come after the individual error, so that it is what a user sees last.
  EXPECT_LT(error, summary);
}

TEST(InterruptHub, AFireBeforeTheHandlerIsPassedOn) {
  InterruptHub hub;
  int calls = 0;
  hub.Fire();
  // Set itself runs the handler when a Fire came earlier: calls is 1 here with no second Fire.
  // After Clear, a Fire no longer reaches the handler, yet fired() still reports true.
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
  // The handler blocks in the middle on purpose. Waiting on cv gives up mu, which lets the other
  // threads take the lock while it is still running.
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
    // Clear must not be called before the handler is known to be running, or there would be
    // nothing for it to wait for and the test would prove nothing.
    cv.wait(lock, [&] { return entered; });
  }
  // The release has to come from another thread, because this one is about to block in Clear.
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
  // Both threads use locals of this test, so they are joined before those go out of scope.
  firer.join();
  releaser.join();
}

}  // namespace
}  // namespace devhost
