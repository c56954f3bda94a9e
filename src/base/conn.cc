/*
 * Implements the byte stream over POSIX descriptors, with failures turned into Status texts built
 * from errno. ConnPair and DialTcp create descriptors and hand each to an FdConn, which alone
 * closes it, in its destructor. Close only shuts the socket down, so the descriptor number stays
 * reserved while another thread may still be reading.
 */
#include "base/conn.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace base {
namespace {

Status Errno(const char* what) {
  return Status::Error(std::string(what) + ": " + std::strerror(errno));
}

}  // namespace

FdConn::FdConn(int fd) : fd_(fd) {}

FdConn::~FdConn() {
  if (fd_ >= 0) ::close(fd_);
}

Result<size_t> FdConn::Read(char* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno == EINTR) continue;
    // A reset or a shut-down socket is the end of the stream for our peers.
    if (errno == ECONNRESET || errno == ENOTCONN) return size_t{0};
    return Errno("read");
  }
}

Status FdConn::Write(const char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::send(fd_, p, n, MSG_NOSIGNAL);
    // Pipes reject send with ENOTSOCK, so the same bytes go through plain write instead.
    if (r < 0 && errno == ENOTSOCK) r = ::write(fd_, p, n);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Errno("write");
    }
    // The kernel may take only part of the buffer: if 4 of 10 bytes go out, the loop continues
    // with the remaining 6.
    p += r;
    n -= static_cast<size_t>(r);
  }
  return Status::OK();
}

// ENOTCONN and ENOTSOCK count as success, so closing a pipe or an already disconnected socket
// returns OK.
Status FdConn::Close() {
  // shutdown wakes a blocked read without releasing the descriptor.
  if (::shutdown(fd_, SHUT_RDWR) != 0 && errno != ENOTCONN && errno != ENOTSOCK) {
    return Errno("shutdown");
  }
  return Status::OK();
}

Result<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> ConnPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Errno("socketpair");
  return std::make_pair(std::unique_ptr<Conn>(new FdConn(fds[0])),
                        std::unique_ptr<Conn>(new FdConn(fds[1])));
}

Result<std::unique_ptr<Conn>> DialTcp(const char* host_port) {
  std::string hp(host_port);
  size_t colon = hp.rfind(':');
  if (colon == std::string::npos) {
    return Status::Error("dial tcp " + hp + ": missing port in address");
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  std::string host = hp.substr(0, colon);
  std::string port = hp.substr(colon + 1);
  char* end = nullptr;
  long p = std::strtol(port.c_str(), &end, 10);
  // strtol yields 0 for an empty port, hence the separate check; "80x" fails because end stops at
  // the x. Port 0 passes.
  if (port.empty() || *end != '\0' || p < 0 || p > 65535 ||
      ::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    return Status::Error("dial tcp " + hp + ": invalid address");
  }
  addr.sin_port = htons(static_cast<uint16_t>(p));
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errno("socket");
  // Ownership passes to conn before connecting, so the error return below also closes the
  // descriptor.
  auto conn = std::make_unique<FdConn>(fd);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return Status::Error("dial tcp " + hp + ": " + std::strerror(errno));
  // TCP_NODELAY sends small writes without waiting to batch them; its result is ignored because
  // the connection works without it.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace base
