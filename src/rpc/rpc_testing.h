// Helpers for the rpc tests: running the oracle and the gob-roundtrip tool,
// a child process that keeps running (an RPC server), and a loopback
// listener. Test code only.
//
// Threading: each helper object is used by one thread.
#ifndef VD_RPC_RPC_TESTING_H_
#define VD_RPC_RPC_TESTING_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "base/conn.h"

namespace rpc::test {

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary);
  out << data;
}

// A scratch directory removed with its contents at destruction.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/rpc-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { (void)std::system(("rm -rf " + path_).c_str()); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs `command` through the shell with `input` on standard input.
inline RunResult RunCommand(const std::string& command, const std::string& input) {
  TempDir dir;
  WriteFile(dir.File("in"), input);
  std::string cmd =
      command + " < " + dir.File("in") + " > " + dir.File("out") + " 2> " + dir.File("err");
  int raw = std::system(cmd.c_str());
  RunResult r;
  r.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  r.out = ReadFile(dir.File("out"));
  r.err = ReadFile(dir.File("err"));
  return r;
}

// A child process with its standard output readable line by line; killed
// and reaped at destruction.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close(fds[0]);
      ::close(fds[1]);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = ::fdopen(fds[0], "r");
  }
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
    }
    if (out_ != nullptr) ::fclose(out_);
  }
  // The next line without its line feed ("" at the end).
  std::string ReadLine() {
    std::string line;
    int c;
    while (out_ != nullptr && (c = std::fgetc(out_)) != EOF && c != '\n')
      line += static_cast<char>(c);
    return line;
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// A TCP listener on 127.0.0.1 with a free port.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~Listener() { ::close(fd_); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits for the next connection.
  std::unique_ptr<base::Conn> Accept() {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return nullptr;
    return std::make_unique<base::FdConn>(c);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

inline std::string Gobcheck() { return VD_GOBCHECK; }
inline std::string RoundTripTool() { return std::string(VD_BINARY_DIR) + "/bin/gob-roundtrip"; }
inline std::string FixtureDir() {
  return std::string(VD_SOURCE_DIR) + "/../shared/tools/gobcheck/fixtures";
}

}  // namespace rpc::test

#endif  // VD_RPC_RPC_TESTING_H_
