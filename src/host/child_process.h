// A child process started the way the host starts a plugin: with a chosen
// environment, standard input on /dev/null, and standard output and
// standard error collected from pipes while it runs.
//
// Threading: all members are safe from any thread. Each child has three
// helper threads (two pipe readers and a reaper), joined by the destructor.
#ifndef VD_HOST_CHILD_PROCESS_H_
#define VD_HOST_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/status.h"

namespace host {

// Text that arrives in pieces from one source, with waits for what has
// arrived so far.
class TextCollector {
 public:
  void Append(std::string_view piece);
  // The source ended; no more text will come.
  void End();

  std::string Text();
  bool Ended();
  // Waits until `ready(text so far, ended)` holds or `timeout` passes;
  // returns whether it held.
  bool WaitUntil(const std::function<bool(std::string_view text, bool ended)>& ready,
                 std::chrono::milliseconds timeout);
  // Waits until the text contains `needle`.
  bool WaitForText(std::string_view needle, std::chrono::milliseconds timeout);
  // Waits until the source has ended.
  bool WaitForEnd(std::chrono::milliseconds timeout);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;    // guarded by mu_
  bool ended_ = false;  // guarded by mu_
};

struct SpawnOptions {
  // Arguments after the program path.
  std::vector<std::string> args;
  // Also copy what the child writes on standard error to ours.
  bool echo_stderr = false;
  // The child is killed when the thread that spawned it ends (so a crashed
  // test leaves no plugin behind). Spawn from a thread that outlives the
  // child, or turn this off.
  bool kill_with_parent = true;
  // The child leads a process group of its own, so that signals sent to
  // the parent's group (a terminal's Ctrl-C, `timeout`) do not reach it.
  bool own_process_group = false;
};

class ChildProcess {
 public:
  // Starts `path` with exactly `env` ("NAME=value" entries) as its
  // environment.
  static base::Result<std::unique_ptr<ChildProcess>> Spawn(const std::string& path,
                                                           const std::vector<std::string>& env,
                                                           SpawnOptions options = {});
  // Kills the child if it still runs, reaps it and joins the helpers.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Everything the child wrote on its standard output / standard error.
  TextCollector& Stdout() { return stdout_; }
  TextCollector& Stderr() { return stderr_; }

  // The exit status once the child has ended within `timeout`: the exit
  // code, or 128 + the signal number when a signal ended it.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  bool Running();
  // Sends `sig` to the child while it runs.
  void Signal(int sig);
  // SIGKILL, then waits for the end; returns the exit status.
  int Kill();

 private:
  ChildProcess(pid_t pid, int out_fd, int err_fd, bool echo_stderr);
  void Reap();

  const pid_t pid_;  // constant after construction
  TextCollector stdout_;
  TextCollector stderr_;

  std::mutex mu_;
  std::condition_variable exited_cv_;
  std::optional<int> status_;  // guarded by mu_; set once the child is reaped

  std::thread out_reader_;
  std::thread err_reader_;
  std::thread reaper_;
};

// The environment of this process as "NAME=value" entries.
std::vector<std::string> CurrentEnvironment();
// `env` with every entry named `name` removed, then "name=value" added when
// `value` is present.
void SetEnv(std::vector<std::string>* env, std::string_view name,
            const std::optional<std::string>& value);

}  // namespace host

#endif  // VD_HOST_CHILD_PROCESS_H_
