// devhost: the development host. Wires the command line (cli.h) to the
// process: the arguments, whether standard input and output are a
// terminal, answers typed at the terminal, Ctrl-C, and the real plugin.
//
// Ctrl-C: the first one asks the plugin to stop ("Plugin.Stop"), waits for
// the calls that are running and saves the state; a second one ends devhost
// and the plugin at once.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "cli.h"
#include "plugin_provider.h"

namespace {

int signal_pipe[2] = {-1, -1};       // the handler writes a byte per signal
int interrupted_pipe[2] = {-1, -1};  // readable once the first interrupt came
// The plugin's process, so that a second Ctrl-C can end it with devhost.
std::atomic<pid_t> plugin_pid{0};
// The interrupt hub, never destroyed: a detached thread may still use it at
// exit. Kept here so that it stays reachable (no leak report at exit).
devhost::InterruptHub* interrupt_hub = nullptr;

void OnSignal(int) {
  const int saved = errno;
  const char b = 's';
  [[maybe_unused]] ssize_t n = write(signal_pipe[1], &b, 1);
  errno = saved;
}

std::string DefaultPlugin() {
  std::string self(4096, '\0');
  const ssize_t n = readlink("/proc/self/exe", self.data(), self.size());
  if (n <= 0) return "vendrel-provider-ostrelo";
  self.resize(static_cast<size_t>(n));
  const size_t slash = self.rfind('/');
  return self.substr(0, slash + 1) + "vendrel-provider-ostrelo";
}

// Turns the terminal's echo off for its life (when asked to).
class NoEcho {
 public:
  explicit NoEcho(bool on) {
    if (!on || tcgetattr(0, &saved_) != 0) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(0, TCSAFLUSH, &quiet) == 0;
  }
  ~NoEcho() {
    if (!active_) return;
    tcsetattr(0, TCSAFLUSH, &saved_);
    devhost::Ui::FdSink(1)("\n");
  }

 private:
  termios saved_{};
  bool active_ = false;
};

// One line from the terminal, given up when an interrupt comes.
base::Result<std::string> Ask(std::string_view question, bool hide) {
  devhost::Ui::FdSink(1)(question);
  NoEcho quiet(hide);
  std::string line;
  while (true) {
    pollfd fds[2] = {{0, POLLIN, 0}, {interrupted_pipe[0], POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return base::Status::Error("cannot read the answer");
    }
    if (fds[1].revents != 0) return base::Status::Error("interrupted while waiting for an answer");
    char c;
    const ssize_t n = read(0, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::Status::Error("no answer: standard input ended");
    if (c == '\n') return line;
    line.push_back(c);
  }
}

void WatchSignals(devhost::InterruptHub* hub) {
  int count = 0;
  while (true) {
    char b;
    const ssize_t n = read(signal_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || b == 'q') return;
    if (++count == 1) {
      const char x = 'i';
      [[maybe_unused]] ssize_t w = write(interrupted_pipe[1], &x, 1);
      // "Plugin.Stop" may take a while; this thread must stay free for a
      // second Ctrl-C. The run waits for the handler before it ends.
      std::thread([hub] { hub->Fire(); }).detach();
      continue;
    }
    devhost::Ui::FdSink(2)(
        "\nTwo interrupts received: ending now. Calls that were running may have made objects "
        "the state does not record.\n");
    if (const pid_t pid = plugin_pid.load(); pid > 0) kill(pid, SIGKILL);
    _exit(1);
  }
}

base::Result<devhost::ProviderHandle> StartPlugin(const std::string& path) {
  if (access(path.c_str(), X_OK) != 0) {
    return base::Status::Error(base::Format(
        "the plugin %s cannot be run (%s); build it with \"make\" or name it with --plugin", path,
        std::strerror(errno)));
  }
  VD_ASSIGN_OR_RETURN(std::unique_ptr<devhost::PluginProvider> p,
                      devhost::PluginProvider::Start(path, {}));
  devhost::PluginProvider* raw = p.get();
  plugin_pid = raw->pid();
  devhost::ProviderHandle h;
  h.log = [raw] { return raw->Log(); };
  h.api = std::move(p);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  base::Result<devhost::Flags> flags = devhost::ParseArgs(args);
  if (!flags.ok()) {
    std::fprintf(stderr, "devhost: %s\n\n%s", flags.status().message().c_str(),
                 devhost::Usage().c_str());
    return 1;
  }

  signal(SIGPIPE, SIG_IGN);
  if (pipe2(signal_pipe, O_CLOEXEC) != 0 || pipe2(interrupted_pipe, O_CLOEXEC) != 0) {
    std::perror("devhost: pipe");
    return 1;
  }
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  interrupt_hub = new devhost::InterruptHub();
  devhost::InterruptHub* hub = interrupt_hub;
  std::thread watcher(WatchSignals, hub);

  devhost::CliEnvironment env;
  env.out = devhost::Ui::FdSink(1);
  env.err = devhost::Ui::FdSink(2);
  env.stdout_terminal = isatty(1) == 1;
  if (isatty(0) == 1) env.ask = Ask;
  const char* no_color = std::getenv("NO_COLOR");
  env.no_color_env = no_color != nullptr && no_color[0] != '\0';
  env.default_plugin = DefaultPlugin();
  env.interrupts = hub;

  const int status = devhost::RunCli(*flags, env, StartPlugin);
  plugin_pid = 0;

  const char q = 'q';
  [[maybe_unused]] ssize_t n = write(signal_pipe[1], &q, 1);
  watcher.join();
  return status;
}
