// The devhost command line: flags, commands, exit statuses and error
// output, over a provider made by a factory (the real plugin in main.cc, a
// fake in tests).
//
//   devhost validate CONFIG        check the configuration with the plugin
//   devhost plan CONFIG            show what apply would do
//   devhost apply CONFIG           make the real objects match CONFIG
//   devhost destroy [CONFIG]       destroy everything the state holds
//   devhost refresh [CONFIG]       read every object back into the state
//   devhost import ADDRESS ID [CONFIG]  adopt an existing object
//   devhost show                   show the state
//   devhost state list|show|rm|mv  look at and change the state
//   devhost graph CONFIG           the dependency graph in DOT
//   devhost types                  list the types the plugin serves
//   devhost help [COMMAND]         the usage text, or a command's help
//
// Exit status: 0 success, 1 error (or interrupted), and with
// --detailed-exitcode, plan exits 2 when there are changes.
//
// Threading: RunCli runs on the calling thread; the InterruptHub may be
// fired from any thread.
#ifndef VD_TOOLS_DEVHOST_CLI_H_
#define VD_TOOLS_DEVHOST_CLI_H_

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cli_help.h"
#include "provider_api.h"
#include "ui.h"

namespace devhost {

struct Flags {
  std::string command;
  std::string config_path;  // "" when not given
  // The command's own arguments: ADDRESS and ID for import, the subcommand
  // and its addresses for state.
  std::vector<std::string> args;
  std::string state_path = "devhost.state.json";
  std::string plugin_path;  // "" means the default
  std::string log_path;     // "" means the plugin's log is not kept
  int parallelism = 10;
  bool auto_approve = false;
  bool no_color = false;
  bool json = false;
  bool detailed_exitcode = false;
  bool help = false;  // command: that command's help, else the usage text
  bool version = false;
};

// Reads the arguments after the program name. Flags may come before or
// after the command, as "--flag value" or "--flag=value".
base::Result<Flags> ParseArgs(const std::vector<std::string>& args);

// What to print after ParseArgs refused `args`: the help of the command they
// name, so that the mistake is shown beside that command's arguments, or the
// usage text when they name none.
std::string HelpAfterError(const std::vector<std::string>& args);

// A started provider and what devhost needs from its process.
struct ProviderHandle {
  std::unique_ptr<ProviderApi> api;
  std::function<std::string()> log;  // the plugin's log so far; may be empty
};
using ProviderFactory = std::function<base::Result<ProviderHandle>(const std::string& path)>;

// Connects Ctrl-C to the run that is active. A fire before a handler is
// set is remembered and passed on when it is set. Clear waits for a handler
// that is running, so the run it belongs to can end safely after it.
class InterruptHub {
 public:
  void Set(std::function<void()> handler);
  void Clear();
  void Fire();
  bool fired();

 private:
  // Runs `h` counted in running_; takes `lock` (held on entry) and releases it.
  void Call(std::unique_lock<std::mutex>& lock);

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> handler_;  // guarded by mu_
  bool fired_ = false;             // guarded by mu_
  int running_ = 0;                // guarded by mu_; handlers being called
};

struct CliEnvironment {
  Ui::Sink out;
  Ui::Sink err;
  bool stdout_terminal = false;
  // Reads one answer; empty when standard input is not a terminal.
  std::function<base::Result<std::string>(std::string_view question, bool hide)> ask;
  bool no_color_env = false;  // NO_COLOR is set
  std::string default_plugin;
  InterruptHub* interrupts = nullptr;  // may be null
};

// Runs one command; returns the exit status.
int RunCli(const Flags& flags, CliEnvironment& env, const ProviderFactory& factory);

}  // namespace devhost

#endif  // VD_TOOLS_DEVHOST_CLI_H_
