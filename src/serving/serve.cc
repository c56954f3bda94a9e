#include "serving/serve.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "base/log.h"
#include "serving/plugin_cookie.h"
#include "base/write_all.h"

namespace serving {
namespace {

// The read end of one output pipe, as the source of the relay copies. Every
// connection's relay reads the same pipe; read(2) keeps each chunk whole.
class PipeReader : public base::Conn {
 public:
  explicit PipeReader(int fd) : fd_(fd) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      const ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return base::Status::Error(std::strerror(errno));
    }
  }
  base::Status Write(const char*, size_t) override {
    return base::Status::Error("write to the read end of a pipe");
  }
  // The pipe lives as long as the process.
  base::Status Close() override { return base::Status::OK(); }

 private:
  const int fd_;  // constant after construction; never closed
};

// Descriptors 0 to 2 that the process was started without are opened on
// /dev/null, so that the pipes made below never land on them.
void FillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
      const int null_fd = ::open("/dev/null", O_RDWR);
      if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
    }
  }
}

// The system's error text in the host platform's words ("pipe2: too many
// open files").
std::string SyscallError(const char* call, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return std::string(call) + ": " + text;
}

// Counts interrupts and logs each; they never stop the plugin. SIGINT is
// blocked in every thread (the mask is inherited), so it reaches only this
// task's wait, one notification at a time.
void InterruptTask(sigset_t set) {
  std::atomic<int32_t> count{0};
  for (;;) {
    int sig = 0;
    if (::sigwait(&set, &sig) != 0) continue;
    const int32_t n = count.fetch_add(1) + 1;
    base::ProcessLogger().Logf(base::LogLevel::kDebug,
                               "plugin: received interrupt signal (count: %d). Ignoring.", n);
  }
}

}  // namespace

std::string HandshakeLine(unsigned protocol_version, std::string_view network,
                          std::string_view address) {
  return base::Format("%d|%d|%s|%s\n", kServingProtocolVersion, protocol_version, network, address);
}

void ServePlugins(const ServeConfig& config) {
  // Only the host, which knows the cookie, may run the plugin.
  if (!serving::CheckPluginCookie(config.magic_cookie_key, config.magic_cookie_value,
                                  STDERR_FILENO)) {
    ::_exit(1);
  }
  FillStandardDescriptors();
  // Writes to a socket the host closed fail with an error instead of ending
  // the process.
  ::signal(SIGPIPE, SIG_IGN);

  // The logger keeps the inherited standard error for the whole run,
  // whatever later happens to descriptor 2; the inherited standard output
  // stays open too, as it was.
  const int inherited_err = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  const int inherited_out = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  static_cast<void>(inherited_out);
  base::Logger& log = base::ProcessLogger();
  if (inherited_err >= 0) log.SetOutput(inherited_err);

  // The standard-output pipe, then the standard-error pipe.
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    const std::string text =
        base::Format("Error preparing plugin: %s\n", SyscallError("pipe2", errno));
    (void)base::WriteAll(STDERR_FILENO, text);
    ::_exit(1);
  }

  // Without a listener there is nothing to announce: serving ends here.
  base::Result<std::unique_ptr<Listener>> listened = ServerListener();
  if (!listened.ok()) {
    log.Logf(base::LogLevel::kErr, "plugin: plugin init: %s", listened.status());
    return;
  }
  std::shared_ptr<Listener> listener = std::move(listened).value();

  // The server outlives ServePlugins (its tasks may still run while the process
  // ends), so it is deliberately never destroyed.
  auto done = std::make_shared<DoneSignal>();
  auto* server = new PluginServer(config.plugins, std::make_shared<PipeReader>(out_pipe[0]),
                                  std::make_shared<PipeReader>(err_pipe[0]), done, &log);

  // The announcement: logged, then the handshake line on the inherited
  // standard output.
  log.Logf(base::LogLevel::kDebug, "plugin: plugin address: %s %s\n", listener->Network(),
           listener->String());
  (void)base::WriteAll(STDOUT_FILENO, HandshakeLine(config.protocol_version, listener->Network(),
                                                    listener->String()));
  std::fflush(stdout);

  // Interrupts are blocked here, before any other thread exists, so every
  // thread inherits the mask and only the interrupt task receives them.
  sigset_t interrupts;
  sigemptyset(&interrupts);
  sigaddset(&interrupts, SIGINT);
  pthread_sigmask(SIG_BLOCK, &interrupts, nullptr);
  server->Spawn([interrupts] { InterruptTask(interrupts); });

  // Output that the program buffered so far still goes where it was
  // meant to; everything written from here on reaches the pipes.
  std::fflush(stdout);
  std::fflush(stderr);
  ::dup2(out_pipe[1], STDOUT_FILENO);
  ::dup2(err_pipe[1], STDERR_FILENO);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);

  // Serve connections until "Control.Quit" fires the done signal.
  server->Spawn([server, listener] { server->Accept(*listener); });
  done->Wait();
  listener->Close();
}

}  // namespace serving

#if defined(__SANITIZE_THREAD__)
// The process ends without joining its serving threads, by design; a
// thread-sanitizer build would report each of them as leaked and change
// the exit status. Races are still reported.
extern "C" const char* __tsan_default_options() { return "report_thread_leaks=0"; }
#endif
