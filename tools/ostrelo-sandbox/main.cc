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

#include "server.h"

namespace {

constexpr const char* kUsage = R"(usage: ostrelo-sandbox [flags]

Serves the Ostrelo REST API under /v1/ on 127.0.0.1.

  --port N               port to listen on; 0 (the default) picks a free one
  --data FILE            keep the objects in FILE (rewritten atomically on change)
  --email E --token T    require HTTP basic authentication with these credentials
  --cert FILE --key FILE serve HTTPS with this certificate chain and key
  --create-delay N       a new object answers 404 to its first N reads
  --delete-delay N       a deleted object is still found by the next N reads
  --update-delay N       an updated object shows its old fields to the next N reads
  --latency-ms N         wait N milliseconds before answering each API request
  --fault JSON           inject a fault, e.g. {"method":"GET","path":"/v1/spaces/.*",
                         "status":503,"body":"busy","count":2} or {"drop":true}
  --keep-alive-seconds N close idle connections after N seconds (default 5)
)";

bool ParseCount(const std::string& s, int* out) {
  if (s.empty() || s.size() > 9) return false;
  int n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  *out = n;
  return true;
}

int Usage(const std::string& problem) {
  std::fprintf(stderr, "ostrelo-sandbox: %s\n%s", problem.c_str(), kUsage);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sandbox::Options options;
  for (int i = 1; i < argc; ++i) {
    std::string flag = argv[i];
    if (flag == "--help" || flag == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    std::string value;
    const size_t eq = flag.find('=');
    if (eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      return Usage("flag " + flag + " needs a value");
    }
    int n = 0;
    const bool numeric = ParseCount(value, &n);
    if (flag == "--port" && numeric && n <= 65535) {
      options.port = n;
    } else if (flag == "--data") {
      options.data_file = value;
    } else if (flag == "--email") {
      options.email = value;
    } else if (flag == "--token") {
      options.token = value;
    } else if (flag == "--cert") {
      options.cert_file = value;
    } else if (flag == "--key") {
      options.key_file = value;
    } else if (flag == "--create-delay" && numeric) {
      options.delays.create_reads = n;
    } else if (flag == "--delete-delay" && numeric) {
      options.delays.delete_reads = n;
    } else if (flag == "--update-delay" && numeric) {
      options.delays.update_reads = n;
    } else if (flag == "--latency-ms" && numeric) {
      options.latency_ms = n;
    } else if (flag == "--keep-alive-seconds" && numeric && n > 0) {
      options.keep_alive_seconds = n;
    } else if (flag == "--fault") {
      sandbox::Fault f;
      std::string why;
      if (!sandbox::ParseFault(sandbox::Json::parse(value, nullptr, false), &f, &why)) {
        return Usage(why);
      }
      options.faults.push_back(std::move(f));
    } else {
      return Usage("bad flag or value: " + flag + " " + value);
    }
  }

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
