#include "serving/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/format.h"
#include "base/numbers.h"

namespace serving {
namespace {

const char* EnvOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? "" : v;
}

// A listening socket on 127.0.0.1:`port`, or -1.
int ListenOn(int port, int* bound_port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // As the host's platform does for listeners: a port whose old connections
  // linger in TIME_WAIT is still free.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, SOMAXCONN) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  *bound_port = ntohs(addr.sin_port);
  return fd;
}

}  // namespace

TcpListener::~TcpListener() { ::close(fd_); }

base::Result<int> TcpListener::Accept() {
  for (;;) {
    if (closed_.load()) {
      return base::Status::Error("use of closed network connection",
                                 std::make_shared<ListenerClosed>());
    }
    const int fd = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    // Interruptions and connections the peer gave up before they were
    // taken are no reason to stop listening.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (closed_.load()) continue;
    return base::Status::Error(
        base::Format("accept tcp %s: %s", address_, std::string(std::strerror(errno))));
  }
}

void TcpListener::Close() {
  if (closed_.exchange(true)) return;
  // Wakes a thread blocked in accept; the descriptor stays valid until the
  // destructor, so that thread never touches a reused one.
  ::shutdown(fd_, SHUT_RDWR);
}

base::Result<std::unique_ptr<Listener>> ListenTcpRange(std::string_view min_port,
                                                       std::string_view max_port) {
  VD_ASSIGN_OR_RETURN(const int64_t min, base::ParseInt(min_port, 10, 32));
  VD_ASSIGN_OR_RETURN(const int64_t max, base::ParseInt(max_port, 10, 32));
  // Ports outside 0..65535 can never be bound; skipping them changes no
  // outcome and keeps a range like -2147483648..2147483647 quick.
  for (int64_t port = std::max<int64_t>(min, 0); port <= std::min<int64_t>(max, 65535); ++port) {
    int bound = 0;
    const int fd = ListenOn(static_cast<int>(port), &bound);
    if (fd >= 0) {
      return std::unique_ptr<Listener>(
          std::make_unique<TcpListener>(fd, base::Format("127.0.0.1:%d", bound)));
    }
  }
  return base::Status::Error("Couldn't bind plugin TCP listener");
}

base::Result<std::unique_ptr<Listener>> ServerListenerTcp() {
  return ListenTcpRange(EnvOrEmpty("PLUGIN_MIN_PORT"), EnvOrEmpty("PLUGIN_MAX_PORT"));
}

base::Result<std::unique_ptr<Listener>> ServerListener() { return ServerListenerTcp(); }

}  // namespace serving
