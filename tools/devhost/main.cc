// devhost: the development host. Wires the command line (cli.h) to the
// process: the arguments, whether standard input and output are a
// terminal, answers typed at the terminal, Ctrl-C, and the real plugin.
//
// Interrupts (Ctrl-C, SIGINT or SIGTERM): the first one asks the plugin to
// stop ("Plugin.Stop"), waits for the calls that are running and saves the
// state. A second one, or calls still running DEVHOST_STOP_GRACE after the
// first, ends the plugin at once: every call then ends, and devhost saves
// what the calls that have returned did and exits. SIGTERM counts once
// however often it comes: `timeout` and service managers send it to devhost
// and again to its process group. The plugin runs in a process group of its
// own, so that signals meant for devhost's group reach devhost alone and it
// decides how the plugin ends.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/duration.h"
#include "base/format.h"
#include "cli.h"
#include "plugin_provider.h"

namespace {

int signal_pipe[2] = {-1, -1};       // the handler writes a byte per signal
int interrupted_pipe[2] = {-1, -1};  // readable once the first interrupt came
// The plugin's process, so that devhost can end it; 0 while none runs.
std::atomic<pid_t> plugin_pid{0};
// The interrupt hub, never destroyed: a detached thread may still use it at
// exit. Kept here so that it stays reachable (no leak report at exit).
devhost::InterruptHub* interrupt_hub = nullptr;

// The bytes on signal_pipe.
constexpr char kSigInt = 'i';
constexpr char kSigTerm = 't';
constexpr char kQuit = 'q';    // the run is over: the watcher ends
constexpr char kTimedOut = 0;  // NextByte: the deadline passed

// How long calls may run on after the first interrupt: longer than the plugin's own stall limit on a service request (60 s), so
// that a create still on the wire after the first interrupt can return its
// object's number before the plugin is ended.
constexpr int64_t kDefaultStopGrace = 90 * base::kSecond;
// How long devhost may take to save and end once the plugin is ended; it
// needs only the local disk, so reaching this means something is stuck.
constexpr auto kEndGrace = std::chrono::seconds(10);

void OnSignal(int sig) {
  const int saved = errno;
  const char b = sig == SIGTERM ? kSigTerm : kSigInt;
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

// The next byte of signal_pipe, or kTimedOut once `deadline` has passed.
char NextByte(std::optional<std::chrono::steady_clock::time_point> deadline) {
  while (true) {
    int wait_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(
          *deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return kTimedOut;
      wait_ms = static_cast<int>(std::min<int64_t>(left.count(), 60000));
    }
    pollfd p{signal_pipe[0], POLLIN, 0};
    const int r = poll(&p, 1, wait_ms);
    if (r < 0 && errno != EINTR) return kQuit;
    if (r <= 0) continue;
    char b;
    const ssize_t n = read(signal_pipe[0], &b, 1);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 ? b : kQuit;
  }
}

// Ends the plugin with `why` shown, so that every call to it ends at once
// and the run saves what has returned. With no plugin running nothing can
// return any more: devhost ends now.
void EndPlugin(const std::string& why) {
  devhost::Ui::FdSink(2)(
      why +
      " Calls that were running may have made objects the state does not record; the state "
      "keeps what every call that has returned did.\n");
  const pid_t pid = plugin_pid.load();
  if (pid <= 0) _exit(1);
  kill(pid, SIGKILL);
}

void WatchSignals(devhost::InterruptHub* hub, int64_t stop_grace) {
  int count = 0;
  bool terminated = false;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  while (true) {
    const char b = NextByte(deadline);
    if (b == kQuit) return;
    if (b == kTimedOut) {
      EndPlugin(
          base::Format("\nThe plugin's calls have not returned %s after the interrupt: "
                       "ending the plugin now.",
                       base::FormatDuration(stop_grace)));
      break;
    }
    if (b == kSigTerm) {
      if (terminated) continue;
      terminated = true;
    }
    if (++count == 1) {
      const char x = 'i';
      [[maybe_unused]] ssize_t w = write(interrupted_pipe[1], &x, 1);
      // "Plugin.Stop" may take a while; this thread must stay free for a
      // second interrupt. The run waits for the handler before it ends.
      std::thread([hub] { hub->Fire(); }).detach();
      deadline = std::chrono::steady_clock::now() + std::chrono::nanoseconds(stop_grace);
      continue;
    }
    EndPlugin("\nTwo interrupts received: ending the plugin now.");
    break;
  }
  // Further interrupts change nothing: the run is ending already.
  const auto end_by = std::chrono::steady_clock::now() + kEndGrace;
  while (true) {
    const char b = NextByte(end_by);
    if (b == kQuit) return;
    if (b == kTimedOut) {
      devhost::Ui::FdSink(2)("devhost did not end in time after its plugin was ended.\n");
      _exit(1);
    }
  }
}

// DEVHOST_STOP_GRACE (a duration such as "30s"), or the default.
int64_t StopGrace() {
  const char* text = std::getenv("DEVHOST_STOP_GRACE");
  if (text == nullptr || text[0] == '\0') return kDefaultStopGrace;
  base::Result<int64_t> d = base::ParseDuration(text);
  if (d.ok() && *d > 0) return *d;
  devhost::Ui::FdSink(2)(
      base::Format("devhost: DEVHOST_STOP_GRACE %q is not a positive duration; "
                   "using %s\n",
                   std::string(text), base::FormatDuration(kDefaultStopGrace)));
  return kDefaultStopGrace;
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
                 devhost::HelpAfterError(args).c_str());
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
  std::thread watcher(WatchSignals, hub, StopGrace());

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

  [[maybe_unused]] ssize_t n = write(signal_pipe[1], &kQuit, 1);
  watcher.join();
  return status;
}
