// Helpers of the serving end-to-end tests.
#ifndef VD_TESTS_SERVING_SERVING_E2E_TESTING_H_
#define VD_TESTS_SERVING_SERVING_E2E_TESTING_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "host/plugin_process.h"

namespace serving_e2e {

// Bounds waits that only a broken build would hit.
inline constexpr std::chrono::milliseconds kWait{20000};

inline const std::string kPlugin = VD_PLUGIN_EXE;
inline const std::string kEchoPlugin = VD_ECHO_PLUGIN_EXE;

// A listening socket on 127.0.0.1:port, or -1 when the port is taken.
inline int Occupy(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Holds `n` consecutive free ports; they are released when it goes away.
class PortRun {
 public:
  explicit PortRun(int n) {
    std::mt19937 rng(std::random_device{}());
    for (int attempt = 0; attempt < 500 && fds_.empty(); ++attempt) {
      const int base = 30000 + static_cast<int>(rng() % 25000);
      std::vector<int> fds;
      for (int i = 0; i < n; ++i) {
        const int fd = Occupy(base + i);
        if (fd < 0) break;
        fds.push_back(fd);
      }
      if (static_cast<int>(fds.size()) == n) {
        fds_ = fds;
        first_ = base;
      } else {
        for (int fd : fds) ::close(fd);
      }
    }
    EXPECT_FALSE(fds_.empty()) << "no run of free ports";
  }
  ~PortRun() { ReleaseAll(); }
  int first() const { return first_; }
  // Frees the i-th port for the plugin to take.
  void Release(int i) {
    ::close(fds_.at(i));
    fds_.at(i) = -1;
  }
  void ReleaseAll() {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  std::vector<int> fds_;
  int first_ = -1;
};

// Starts `exe` with the host's defaults; fails the test when it cannot.
inline std::unique_ptr<host::PluginProcess> StartOrDie(const std::string& exe,
                                                       host::StartOptions options = {}) {
  auto p = host::PluginProcess::Start(exe, std::move(options));
  EXPECT_TRUE(p.ok()) << p.status().message();
  return p.ok() ? std::move(p).value() : nullptr;
}

// The log lines of `text` with their "YYYY/MM/DD HH:MM:SS " stamps checked
// and removed; a line without a stamp is kept with "<no stamp>" in front.
inline std::vector<std::string> Unstamped(const std::string& text) {
  static const std::regex stamp(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == text.npos) nl = text.size();
    const std::string line = text.substr(start, nl - start);
    std::smatch m;
    lines.push_back(std::regex_search(line, m, stamp) ? line.substr(m.length())
                                                      : "<no stamp>" + line);
    start = nl + 1;
  }
  return lines;
}

}  // namespace serving_e2e

#endif  // VD_TESTS_SERVING_SERVING_E2E_TESTING_H_
