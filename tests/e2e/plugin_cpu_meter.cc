// plugin-cpu-meter: stands where a plugin executable is expected, runs the
// real plugin as its child with the same arguments, environment and
// standard streams, and when the child ends appends one line to a file:
//
//   PID USER_SECONDS SYSTEM_SECONDS STATUS
//
// so that a benchmark can learn the CPU time of a plugin that another
// program (devhost) starts and reaps. The child's CPU time comes from the
// kernel's accounting at its end (wait4), which a sampler of /proc could
// only approach. Exits with the child's status (128 + the signal number when
// a signal ended it).
//
//   VD_CPU_METER_PLUGIN  the plugin executable (required)
//   VD_CPU_METER_OUT     the file the line is appended to (required)
//
// Threading: single-threaded.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

double Seconds(const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; }

pid_t child_pid = 0;

// Passes a termination request on to the plugin; the meter ends with it.
void Forward(int sig) {
  if (child_pid > 0) ::kill(child_pid, sig);
}

}  // namespace

int main(int argc, char** argv) {
  const char* plugin = std::getenv("VD_CPU_METER_PLUGIN");
  const char* out = std::getenv("VD_CPU_METER_OUT");
  if (plugin == nullptr || out == nullptr || *plugin == '\0' || *out == '\0') {
    std::fputs("plugin-cpu-meter: VD_CPU_METER_PLUGIN and VD_CPU_METER_OUT must be set\n", stderr);
    return 1;
  }
  // The plugin ignores interrupts itself; the meter must not end first.
  ::signal(SIGINT, SIG_IGN);
  const pid_t parent = ::getpid();
  child_pid = ::fork();
  if (child_pid < 0) {
    std::perror("plugin-cpu-meter: fork");
    return 1;
  }
  if (child_pid == 0) {
    // No plugin outlives its meter.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) _exit(1);
    ::signal(SIGINT, SIG_DFL);
    argv[0] = const_cast<char*>(plugin);
    ::execv(plugin, argv);
    std::perror("plugin-cpu-meter: exec");
    _exit(127);
  }
  ::signal(SIGTERM, Forward);
  ::signal(SIGHUP, Forward);
  (void)argc;

  int status = 0;
  rusage usage{};
  while (::wait4(child_pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      std::perror("plugin-cpu-meter: wait4");
      return 1;
    }
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  char line[128];
  const int n = std::snprintf(line, sizeof line, "%d %.6f %.6f %d\n", static_cast<int>(child_pid),
                              Seconds(usage.ru_utime), Seconds(usage.ru_stime), code);
  const int fd = ::open(out, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd >= 0) {
    // One write of a short line to an O_APPEND file: lines of meters that
    // end at once do not interleave.
    if (::write(fd, line, static_cast<size_t>(n)) != n) std::perror("plugin-cpu-meter: write");
    ::close(fd);
  } else {
    std::perror("plugin-cpu-meter: open");
  }
  return code;
}
