// ostrelo-sandbox: a local stand-in for the Ostrelo metrics service, for the
// tests and the demo. The first line on standard output is
// "listening 127.0.0.1:PORT"; SIGINT or SIGTERM end it.
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "flags.h"
#include "server.h"

namespace {

int Usage(const std::string& problem) {
  std::fprintf(stderr, "ostrelo-sandbox: %s\n%s", problem.c_str(), sandbox::kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sandbox::CommandLine cmd;
  std::string problem;
  if (!sandbox::ParseFlags(std::vector<std::string>(argv + 1, argv + argc), &cmd, &problem)) {
    return Usage(problem);
  }
  if (cmd.help) {
    std::fputs(sandbox::kUsage, stdout);
    return 0;
  }
  const sandbox::Options& options = cmd.options;

  // Block the stop signals in every thread; the main thread takes them with
  // sigwait. A client closing early must not kill the server.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  sandbox::Sandbox server(options);
  std::string error;
  const int port = server.Start(&error);
  if (port < 0) {
    std::fprintf(stderr, "ostrelo-sandbox: %s\n", error.c_str());
    return 1;
  }
  std::printf("listening 127.0.0.1:%d\n", port);
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  // Every change is on disk before its reply goes out, so there is nothing
  // to save. Let open connections finish for a moment, but do not wait for
  // idle keep-alive connections to time out; holding the lock at the end
  // makes sure no change is half done when the process ends.
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  std::thread stopper([&] {
    server.Stop();
    std::lock_guard<std::mutex> lock(mu);
    stopped = true;
    cv.notify_all();
  });
  bool done;
  {
    std::unique_lock<std::mutex> lock(mu);
    done = cv.wait_for(lock, std::chrono::milliseconds(500), [&] { return stopped; });
  }
  if (done) {
    stopper.join();
  } else {
    stopper.detach();
  }
  server.Freeze();
  std::fflush(stdout);
  _exit(0);
}
