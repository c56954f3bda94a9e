#include "host/child_process.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace host {

void TextCollector::Append(std::string_view piece) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    text_.append(piece);
  }
  cv_.notify_all();
}

void TextCollector::End() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
  }
  cv_.notify_all();
}

std::string TextCollector::Text() {
  std::lock_guard<std::mutex> lock(mu_);
  return text_;
}

bool TextCollector::Ended() {
  std::lock_guard<std::mutex> lock(mu_);
  return ended_;
}

bool TextCollector::WaitUntil(const std::function<bool(std::string_view, bool)>& ready,
                              std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return ready(text_, ended_); });
}

bool TextCollector::WaitForText(std::string_view needle, std::chrono::milliseconds timeout) {
  return WaitUntil([needle](std::string_view t, bool) { return t.find(needle) != t.npos; },
                   timeout);
}

bool TextCollector::WaitForEnd(std::chrono::milliseconds timeout) {
  return WaitUntil([](std::string_view, bool ended) { return ended; }, timeout);
}

namespace {

void Drain(int fd, TextCollector* into, int echo_fd) {
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    into->Append(std::string_view(buf, static_cast<size_t>(n)));
    if (echo_fd >= 0) static_cast<void>(::write(echo_fd, buf, static_cast<size_t>(n)));
  }
  ::close(fd);
  into->End();
}

// What the child does between its start and exec; everything it needs is
// prepared by the parent, since the child runs in the parent's memory.
struct ChildSetup {
  char* const* argv;
  char* const* envp;
  int out_fd;
  int err_fd;
  bool kill_with_parent;
  bool own_process_group;
  pid_t parent;
};

// Runs in the child, on its own stack, while the parent waits: only system
// calls, no allocation, no locks (the parent's memory is shared until exec).
int RunChild(void* arg) {
  const ChildSetup* setup = static_cast<const ChildSetup*>(arg);
  if (setup->kill_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != setup->parent) ::_exit(127);
  }
  if (setup->own_process_group) ::setpgid(0, 0);
  // Handlers are the parent's code: none may run here, so every caught
  // signal goes back to its default before signals are let through.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) != 0) continue;
    if (sig == SIGPIPE || sig == SIGINT ||
        (old.sa_handler != SIG_DFL && old.sa_handler != SIG_IGN)) {
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  const int null_fd = ::open("/dev/null", O_RDONLY);
  if (null_fd >= 0) ::dup2(null_fd, 0);
  ::dup2(setup->out_fd, 1);
  ::dup2(setup->err_fd, 2);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(setup->argv[0], setup->argv, setup->envp);
  ::_exit(127);
}

// Starts the child as vfork does (the parent's memory shared, the parent
// held until the child has exec'd or ended), which costs the same for a
// large parent as for a small one, unlike copying its page tables with
// fork; it is also how the host starts its plugins. All signals are blocked
// meanwhile. The pid, or -errno.
pid_t StartChild(ChildSetup* setup) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // The checkers' run-time cannot follow a child that runs in its parent's
  // memory: there the child gets a copy, as with fork.
  const pid_t pid = ::fork();
  if (pid == 0) RunChild(setup);
  return pid < 0 ? -errno : pid;
#else
  constexpr size_t kStackSize = 64 * 1024;
  void* stack = ::mmap(nullptr, kStackSize, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -errno;
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::clone(RunChild, static_cast<char*>(stack) + kStackSize,
                            CLONE_VM | CLONE_VFORK | SIGCHLD, setup);
  const int e = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::munmap(stack, kStackSize);
  return pid < 0 ? -e : pid;
#endif
}

}  // namespace

base::Result<std::unique_ptr<ChildProcess>> ChildProcess::Spawn(const std::string& path,
                                                                const std::vector<std::string>& env,
                                                                SpawnOptions options) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : options.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return base::Status::Error(std::strerror(errno));
  if (::pipe2(err, O_CLOEXEC) != 0) {
    const int e = errno;
    ::close(out[0]);
    ::close(out[1]);
    return base::Status::Error(std::strerror(e));
  }
  ChildSetup setup{
      argv.data(), envp.data(), out[1], err[1], options.kill_with_parent, options.own_process_group,
      ::getpid()};
  const pid_t pid = StartChild(&setup);
  // Also from this side, for the fork path where the parent does not wait
  // for the child to exec (refused harmlessly once it has).
  if (pid > 0 && options.own_process_group) ::setpgid(pid, pid);
  if (pid < 0) {
    const int e = -pid;
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return base::Status::Error(std::string("clone: ") + std::strerror(e));
  }
  ::close(out[1]);
  ::close(err[1]);
  return std::unique_ptr<ChildProcess>(new ChildProcess(pid, out[0], err[0], options.echo_stderr));
}

ChildProcess::ChildProcess(pid_t pid, int out_fd, int err_fd, bool echo_stderr) : pid_(pid) {
  out_reader_ = std::thread([this, out_fd] { Drain(out_fd, &stdout_, -1); });
  err_reader_ = std::thread(
      [this, err_fd, echo_stderr] { Drain(err_fd, &stderr_, echo_stderr ? STDERR_FILENO : -1); });
  reaper_ = std::thread([this] { Reap(); });
}

void ChildProcess::Reap() {
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0) {
    if (errno != EINTR) {
      st = -1;
      break;
    }
  }
  const int status = st < 0 ? -1 : WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  {
    std::lock_guard<std::mutex> lock(mu_);
    status_ = status;
  }
  exited_cv_.notify_all();
}

ChildProcess::~ChildProcess() {
  Kill();
  reaper_.join();
  // The pipes end when the child and everything that inherited them end.
  out_reader_.join();
  err_reader_.join();
}

std::optional<int> ChildProcess::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  exited_cv_.wait_for(lock, timeout, [this] { return status_.has_value(); });
  return status_;
}

bool ChildProcess::Running() {
  std::lock_guard<std::mutex> lock(mu_);
  return !status_.has_value();
}

void ChildProcess::Signal(int sig) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!status_.has_value()) ::kill(pid_, sig);
}

int ChildProcess::Kill() {
  Signal(SIGKILL);
  std::unique_lock<std::mutex> lock(mu_);
  exited_cv_.wait(lock, [this] { return status_.has_value(); });
  return *status_;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  return env;
}

void SetEnv(std::vector<std::string>* env, std::string_view name,
            const std::optional<std::string>& value) {
  std::erase_if(*env, [name](const std::string& e) {
    return e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=';
  });
  if (value.has_value()) env->push_back(std::string(name) + "=" + *value);
}

}  // namespace host
