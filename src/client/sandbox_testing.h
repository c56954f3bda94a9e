// Test support: runs the built ostrelo-sandbox executable as a child
// process on a free port and talks to its admin routes. Used by the
// client's tests and benchmark only.
//
// Threading: one owner thread.
#ifndef VD_CLIENT_SANDBOX_TESTING_H_
#define VD_CLIENT_SANDBOX_TESTING_H_

#include <fcntl.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace client::test_support {

class SandboxProcess {
 public:
  // Starts the sandbox with "--port 0" and `args`; `https` says whether
  // the admin calls must use TLS (the args then carry --cert and --key).
  explicit SandboxProcess(std::vector<std::string> args = {}, bool https = false) : https_(https) {
    const std::string exe = std::string(VD_BINARY_DIR) + "/bin/ostrelo-sandbox";
    std::vector<std::string> argv_s = {exe, "--port", "0"};
    argv_s.insert(argv_s.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) {
      error_ = "pipe failed";
      return;
    }
    const pid_t parent = getpid();
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls until exec. The sandbox dies with the
      // thread that started it (the test's main thread), even when the test
      // process is killed.
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != parent) _exit(127);
      dup2(out[1], 1);
      execv(exe.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    if (pid_ < 0) {
      close(out[0]);
      error_ = "cannot start " + exe;
      return;
    }
    // The first line names the port; a sandbox that fails to start closes
    // its output, so the wait is bounded by that or by the poll limit.
    std::string line;
    char c;
    while (line.size() < 200) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0 || read(out[0], &c, 1) != 1 || c == '\n') break;
      line.push_back(c);
    }
    close(out[0]);
    const std::string prefix = "listening 127.0.0.1:";
    if (line.rfind(prefix, 0) != 0) {
      error_ = "unexpected first line: " + line;
      return;
    }
    port_ = std::stoi(line.substr(prefix.size()));
  }

  ~SandboxProcess() {
    admin_.reset();  // its connection would keep the sandbox waiting
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status;
      waitpid(pid_, &status, 0);
    }
  }
  SandboxProcess(const SandboxProcess&) = delete;
  SandboxProcess& operator=(const SandboxProcess&) = delete;

  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  std::string BaseUrl() const {
    return std::string(https_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) +
           "/v1/";
  }

  nlohmann::json AdminGet(const std::string& path) {
    auto r = Admin()->Get(path.c_str());
    return r ? nlohmann::json::parse(r->body, nullptr, false) : nlohmann::json();
  }
  int AdminPost(const std::string& path, const std::string& body = "{}") {
    auto r = Admin()->Post(path.c_str(), body, "application/json");
    return r ? r->status : -1;
  }
  int AdminDelete(const std::string& path) {
    auto r = Admin()->Delete(path.c_str());
    return r ? r->status : -1;
  }
  // Adds a fault in its JSON form (see the sandbox's Fault).
  int AddFault(const nlohmann::json& fault) { return AdminPost("/_sandbox/faults", fault.dump()); }
  // The request log, oldest first.
  nlohmann::json Requests() { return AdminGet("/_sandbox/requests"); }
  nlohmann::json LastRequest() {
    nlohmann::json log = Requests();
    return log.is_array() && !log.empty() ? log.back() : nlohmann::json();
  }

 private:
  httplib::Client* Admin() {
    if (!admin_) {
      admin_ = std::make_unique<httplib::Client>(BaseUrl().substr(0, BaseUrl().size() - 4));
      admin_->enable_server_certificate_verification(false);
    }
    return admin_.get();
  }

  bool https_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string error_;
  std::unique_ptr<httplib::Client> admin_;
};

}  // namespace client::test_support

#endif  // VD_CLIENT_SANDBOX_TESTING_H_
