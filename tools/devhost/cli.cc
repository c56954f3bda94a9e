/*
 * Turns command-line arguments into Flags and runs the command they name. ParseArgs settles which
 * arguments and flags fit the command, and RunCli relies on that when it dereferences the
 * configuration or indexes args. RunCli handles the commands that need no plugin first, then
 * starts the provider through the factory and hands the rest to an Engine. While the engine works,
 * its interrupt handler sits in the InterruptHub, which is cleared before the engine goes away.
 * Errors go to the error sink and become exit status 1.
 */
#include "cli.h"

#include <fstream>

#include "base/errors.h"
#include "base/format.h"
#include "base/numbers.h"
#include "config.h"
#include "engine.h"
#include "graph_dot.h"
#include "render.h"
#include "state_commands.h"
#include "state_file.h"

namespace devhost {

namespace {

// Commands whose single positional argument is a configuration file. destroy and refresh may omit
// it, so they are missing from NeedsConfig; import also accepts one, but ParseArgs handles that
// after its ADDRESS and ID.
bool TakesConfig(const std::string& c) {
  return c == "validate" || c == "plan" || c == "apply" || c == "destroy" || c == "refresh" ||
         c == "graph";
}

bool NeedsConfig(const std::string& c) {
  return c == "validate" || c == "plan" || c == "apply" || c == "graph";
}

// The arguments of "state": a subcommand and its addresses.
base::Status CheckStateArgs(const std::vector<std::string>& args) {
  if (args.empty()) return base::Status::Error("state needs a subcommand: list, show, rm or mv");
  struct Sub {
    const char* name;
    size_t count;
    const char* usage;
  };
  static constexpr Sub kSubs[] = {{"list", 0, "state list"},
                                  {"show", 1, "state show ADDRESS"},
                                  {"rm", 1, "state rm ADDRESS"},
                                  {"mv", 2, "state mv FROM TO"}};
  for (const Sub& s : kSubs) {
    if (args[0] != s.name) continue;
    // args[0] is the subcommand itself, so "state mv A" has 2 - 1 = 1 address where mv wants 2,
    // and is refused.
    if (args.size() - 1 != s.count) {
      return base::Status::Error(base::Format("%s: expected %s", s.usage,
                                              s.count == 0   ? "no arguments"
                                              : s.count == 1 ? "one ADDRESS"
                                                             : "FROM and TO"));
    }
    return base::Status::OK();
  }
  return base::Status::Error(
      base::Format("unknown state subcommand %q: expected list, show, rm or mv", args[0]));
}

}  // namespace

base::Result<Flags> ParseArgs(const std::vector<std::string>& args) {
  Flags f;
  std::vector<std::string> positional;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "-h") {
      f.help = true;
      continue;
    }
    // Short flags other than -h are mistakes, not arguments ("--" ends the
    // flags for an argument that starts with "-").
    if (a.size() > 1 && a[0] == '-' && a[1] != '-') return base::Status::Error("unknown flag " + a);
    // A lone "-" passes the check above and ends up here as an ordinary argument. After "--" the
    // remaining arguments are positional whatever they start with.
    if (a.rfind("--", 0) != 0 || a == "--") {
      if (a == "--") {
        positional.insert(positional.end(), args.begin() + i + 1, args.end());
        break;
      }
      positional.push_back(a);
      continue;
    }
    std::string value;
    bool has_value = false;
    // Only the first "=" splits, so "--state=a=b" gives the value "a=b". has_value keeps "--log="
    // (an empty value) apart from "--log", which takes the next argument.
    if (const size_t eq = a.find('='); eq != std::string::npos) {
      value = a.substr(eq + 1);
      a.resize(eq);
      has_value = true;
    }
    // Advances i past the argument it takes, so the loop does not read the value again as a
    // command or flag.
    auto need_value = [&]() -> base::Result<std::string> {
      if (has_value) return value;
      if (i + 1 >= args.size()) return base::Status::Error("flag " + a + " needs a value");
      return args[++i];
    };
    // A boolean flag does not look at the next argument: "--json=false" turns it off, while in
    // "--json false" the word "false" becomes a positional argument.
    auto boolean = [&](bool* out) -> base::Status {
      if (!has_value) {
        *out = true;
        return base::Status::OK();
      }
      base::Result<bool> b = base::ParseBool(value);
      if (!b.ok()) return base::Status::Error("flag " + a + " takes true or false");
      *out = *b;
      return base::Status::OK();
    };
    if (a == "--state") {
      VD_ASSIGN_OR_RETURN(f.state_path, need_value());
      if (f.state_path.empty()) return base::Status::Error("flag --state needs a file name");
    } else if (a == "--plugin") {
      VD_ASSIGN_OR_RETURN(f.plugin_path, need_value());
    } else if (a == "--log") {
      VD_ASSIGN_OR_RETURN(f.log_path, need_value());
    } else if (a == "--parallelism") {
      VD_ASSIGN_OR_RETURN(std::string n, need_value());
      base::Result<int64_t> p = base::ParseInt(n, 10, 32);
      // The range check also makes the narrowing to int below lossless.
      if (!p.ok() || *p < 1 || *p > 1000) {
        return base::Status::Error(
            base::Format("flag --parallelism needs a whole number from 1 to 1000, not %q", n));
      }
      f.parallelism = static_cast<int>(*p);
    } else if (a == "--auto-approve") {
      VD_RETURN_IF_ERROR(boolean(&f.auto_approve));
    } else if (a == "--no-color") {
      VD_RETURN_IF_ERROR(boolean(&f.no_color));
    } else if (a == "--json") {
      VD_RETURN_IF_ERROR(boolean(&f.json));
    } else if (a == "--detailed-exitcode") {
      VD_RETURN_IF_ERROR(boolean(&f.detailed_exitcode));
    } else if (a == "--help") {
      f.help = true;
    } else if (a == "--version") {
      f.version = true;
    } else {
      return base::Status::Error("unknown flag " + a);
    }
  }
  // Returns before the command checks, so "--version" works with no command.
  if (f.version) return f;
  // "help COMMAND" is "COMMAND --help".
  if (!positional.empty() && positional[0] == "help") {
    f.help = true;
    positional.erase(positional.begin());
  }
  // "help plan" and "plan --help" both arrive here with "plan" first. Help skips the argument
  // checks below, so "apply --help" works without a CONFIG. With nothing left, command stays empty
  // and RunCli prints the usage text.
  if (f.help) {
    if (!positional.empty()) {
      if (!IsCommand(positional[0])) {
        return base::Status::Error(base::Format("unknown command %q", positional[0]));
      }
      f.command = positional[0];
    }
    return f;
  }
  if (positional.empty()) return base::Status::Error("no command given");
  f.command = positional[0];
  positional.erase(positional.begin());
  if (!IsCommand(f.command)) {
    return base::Status::Error(base::Format("unknown command %q", f.command));
  }
  if (f.command == "state") {
    VD_RETURN_IF_ERROR(CheckStateArgs(positional));
    // Cleared after the move because whatever stays in positional is taken as the configuration
    // path below.
    f.args = std::move(positional);
    positional.clear();
  } else if (f.command == "import") {
    if (positional.size() < 2) {
      return base::Status::Error("import needs an ADDRESS and the ID of the object to import");
    }
    // "import A 12 c.json" puts A and 12 in args and leaves c.json as the optional configuration;
    // a fourth argument is an error.
    f.args.assign(positional.begin(), positional.begin() + 2);
    positional.erase(positional.begin(), positional.begin() + 2);
    if (positional.size() > 1) return base::Status::Error("too many arguments for import");
  } else if (positional.size() > (TakesConfig(f.command) ? 1u : 0u)) {
    return base::Status::Error(base::Format("too many arguments for %s", f.command));
  }
  if (!positional.empty()) f.config_path = positional[0];
  if (NeedsConfig(f.command) && f.config_path.empty()) {
    return base::Status::Error(base::Format("%s needs a configuration file", f.command));
  }
  if (f.json && f.command != "plan" && f.command != "show") {
    return base::Status::Error("--json goes with plan and show");
  }
  if (f.detailed_exitcode && f.command != "plan") {
    return base::Status::Error("--detailed-exitcode goes with plan");
  }
  if (f.auto_approve && f.command != "apply" && f.command != "destroy") {
    return base::Status::Error("--auto-approve goes with apply and destroy");
  }
  return f;
}

// Works on the raw arguments because a refused ParseArgs yields no Flags. In "--state plan apply"
// the word "plan" is the file name, so the help shown is that of apply. "--state=x" matches none
// of the names below and skips nothing.
std::string HelpAfterError(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.rfind("-", 0) == 0) {
      // The value of a flag that takes one is not the command.
      const bool takes_value =
          a == "--state" || a == "--plugin" || a == "--log" || a == "--parallelism";
      if (takes_value) ++i;
      continue;
    }
    if (a == "help") continue;
    return IsCommand(a) ? CommandHelp(a) : Usage();
  }
  return Usage();
}

// Expects the lock held and returns with it held again. The handler runs on a copy and without
// mu_, so it may take its time without blocking the hub. running_ goes up before the unlock, which
// is how Clear knows to wait.
void InterruptHub::Call(std::unique_lock<std::mutex>& lock) {
  std::function<void()> h = handler_;
  if (!h) return;
  ++running_;
  lock.unlock();
  h();
  lock.lock();
  --running_;
  cv_.notify_all();
}

void InterruptHub::Set(std::function<void()> handler) {
  std::unique_lock<std::mutex> lock(mu_);
  handler_ = std::move(handler);
  // fired_ is not reset, so after one Fire each later Set calls its new handler at once, on the
  // setting thread. Because both sides work under mu_, a Fire racing with Set is either seen here
  // or finds the handler in place.
  if (fired_) Call(lock);
}

// After this returns, no handler is running and a later Fire finds none. A handler must not call
// it: its own call still counts in running_, so the wait would not end.
void InterruptHub::Clear() {
  std::unique_lock<std::mutex> lock(mu_);
  handler_ = nullptr;
  cv_.wait(lock, [&] { return running_ == 0; });
}

void InterruptHub::Fire() {
  std::unique_lock<std::mutex> lock(mu_);
  fired_ = true;
  Call(lock);
}

bool InterruptHub::fired() {
  std::lock_guard<std::mutex> lock(mu_);
  return fired_;
}

namespace {

void ShowError(Ui& ui, const base::Status& st) {
  const std::string label = ui.Paint("Error: ", Colour::kRed);
  // An error list prints each error under its own label, and the message of the enclosing status
  // is not shown.
  if (const auto* list = st.detail_as<base::ErrorListDetail>()) {
    for (const base::Status& e : list->errors()) ui.Err("\n" + label + e.message() + "\n");
    return;
  }
  ui.Err("\n" + label + st.message() + "\n");
}

// Keeps the plugin's log in `path` (mode 0600: it may show values).
void SaveLog(const ProviderHandle& h, const std::string& path, Ui& ui) {
  if (path.empty() || !h.log) return;
  base::Status st = WriteFileAtomically(path, h.log());
  // A log that cannot be saved is reported but does not change the exit status.
  if (!st.ok()) ui.ErrLine("Error: cannot save the plugin's log: " + st.message());
}

int RunShow(const Flags& flags, Ui& ui) {
  StateFile file(flags.state_path);
  base::Result<State> state = file.Read();
  if (!state.ok()) {
    ShowError(ui, state.status());
    return 1;
  }
  ui.Out(flags.json ? WriteJson(StateJson(*state)) : RenderState(*state, ui.color()));
  return 0;
}

}  // namespace

int RunCli(const Flags& flags, CliEnvironment& env, const ProviderFactory& factory) {
  const bool color = env.stdout_terminal && !flags.no_color && !env.no_color_env;
  Ui ui(env.out, env.err, color);
  if (flags.help) {
    ui.Out(flags.command.empty() ? Usage() : CommandHelp(flags.command));
    return 0;
  }
  if (flags.version) {
    ui.Out(VersionText());
    return 0;
  }
  // show and state work on the state file alone, so they need no plugin.
  if (flags.command == "show") return RunShow(flags, ui);
  if (flags.command == "state") {
    StateFile file(flags.state_path);
    base::Status st = RunStateCommand(flags.args, file, ui);
    if (!st.ok()) ShowError(ui, st);
    return st.ok() ? 0 : 1;
  }

  // Stays empty when destroy, refresh or import got no CONFIG. For the commands that dereference
  // it, ParseArgs has already insisted on a path. Loading comes before the factory call, so a
  // broken configuration fails without starting a plugin.
  std::optional<Configuration> config;
  if (!flags.config_path.empty()) {
    base::Result<Configuration> c = LoadConfiguration(flags.config_path);
    if (!c.ok()) {
      ShowError(ui, c.status());
      return 1;
    }
    config = std::move(*c);
  }
  if (flags.command == "graph") {
    ui.Out(GraphDot(*config));
    return 0;
  }
  // Without a way to ask, an unapproved run could not go ahead, so it is refused before the plugin
  // starts.
  if ((flags.command == "apply" || flags.command == "destroy") && !flags.auto_approve && !env.ask) {
    ShowError(ui, base::Status::Error(base::Format(
                      "%s asks for approval on a terminal only; pass --auto-approve to go ahead",
                      flags.command)));
    return 1;
  }
  const std::string plugin = flags.plugin_path.empty() ? env.default_plugin : flags.plugin_path;
  base::Result<ProviderHandle> handle = factory(plugin);
  if (!handle.ok()) {
    ShowError(ui, handle.status());
    return 1;
  }

  EngineOptions options;
  options.parallelism = flags.parallelism;
  options.auto_approve = flags.auto_approve;
  // JSON output stays alone on standard output: nothing is asked then.
  if (!flags.json) options.ask = env.ask;
  options.json = flags.json;
  options.state_path = flags.state_path;
  Engine engine(*handle->api, ui, options);
  // The handler refers to the local engine, so no path may return between here and Clear below. If
  // Ctrl-C came while the configuration or plugin was loading, Set interrupts the engine right
  // here.
  if (env.interrupts) env.interrupts->Set([&engine] { engine.Interrupt(); });

  int status = 0;
  base::Status st;
  StateFile file(flags.state_path);
  if (flags.command == "types") {
    base::Result<std::vector<ResourceTypeInfo>> types = handle->api->Resources();
    st = types.status();
    if (types.ok()) {
      for (const ResourceTypeInfo& t : *types) ui.Line(t.name);
      base::Result<std::vector<std::string>> data = handle->api->DataSources();
      st = data.status();
      if (data.ok()) {
        for (const std::string& d : *data) ui.Line("data." + d);
      }
    }
  } else if (flags.command == "validate") {
    st = engine.Validate(*config);
  } else if (flags.command == "plan") {
    base::Result<bool> changes = engine.Plan(*config, file);
    st = changes.status();
    // Status 2 is provisional: an error or an interrupt below still returns 1.
    if (changes.ok() && *changes && flags.detailed_exitcode) status = 2;
  } else if (flags.command == "apply") {
    st = engine.Apply(*config, file);
  } else if (flags.command == "destroy") {
    st = engine.Destroy(config ? &*config : nullptr, file);
  } else if (flags.command == "refresh") {
    st = engine.Refresh(config ? &*config : nullptr, file);
  } else if (flags.command == "import") {
    st = engine.Import(config ? &*config : nullptr, flags.args[0], flags.args[1], file);
  }
  // Cleared before the log is saved and before any return, so a late Ctrl-C cannot reach a
  // destroyed engine.
  if (env.interrupts) env.interrupts->Clear();
  SaveLog(*handle, flags.log_path, ui);
  if (!st.ok()) {
    ShowError(ui, st);
    ui.Err(engine.failure_summary());
    return 1;
  }
  // An interrupted run counts as failed even if the engine reported no error.
  if (engine.Interrupted()) return 1;
  return status;
}

}  // namespace devhost
