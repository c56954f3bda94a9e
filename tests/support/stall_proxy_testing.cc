/*
 * Relays bytes between loopback clients and one upstream port, and can freeze a chosen request on
 * the way. The constructor opens the listener and starts the accept thread, which gives each
 * client its own worker running Forward. A worker shows every chunk from its client to TakeArmed
 * before passing it on, then to CountForwarded. Tests and workers exchange the armed method, the
 * holds and the counts through the fields under mu_, with cv_ announcing each change a test can
 * wait for. A single byte in the wake pipe ends the poll loops.
 */
#include "support/stall_proxy_testing.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace plugin_testing {
namespace {

int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

bool WriteAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    // A send may take only part of the data, so the loop resumes after the bytes taken.
    // MSG_NOSIGNAL turns a write to a closed peer into an error; otherwise SIGPIPE could end the
    // whole test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// An early return leaves port_ at 0 and no thread started. The destructor copes with that by
// testing each descriptor and joinable().
StallProxy::StallProxy(int upstream_port) : upstream_port_(upstream_port) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = 0;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // Binding to port 0 lets the kernel pick a free port, so getsockname has to read the chosen one
  // back into addr.
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listen_fd_, SOMAXCONN) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return;
  }
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

StallProxy::~StallProxy() {
  if (wake_[1] >= 0) {
    const char byte = 0;
    while (::write(wake_[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  if (acceptor_.joinable()) acceptor_.join();
  // No worker starts once the acceptor has ended.
  std::vector<std::thread> workers;
  {
    // The threads are swapped out so that the joins run without mu_: an ending worker takes mu_ in
    // Forget, and joining it under the lock would deadlock.
    std::lock_guard<std::mutex> lock(mu_);
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : wake_) {
    if (fd >= 0) ::close(fd);
  }
}

void StallProxy::StallNext(const std::string& method) {
  std::lock_guard<std::mutex> lock(mu_);
  armed_ = method;
}

bool StallProxy::WaitStalled(int count, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  // A release does not lower stalled_, so a test waits for its second stall with count 2.
  return cv_.wait_for(lock, timeout, [&] { return stalled_ >= count; });
}

void StallProxy::ReleaseStalled() {
  std::lock_guard<std::mutex> lock(mu_);
  // The worker closes the socket only after taking it out of held_ under
  // mu_, so every descriptor here is still the held connection's.
  for (int fd : held_) ::shutdown(fd, SHUT_RDWR);
}

bool StallProxy::WaitForwarded(const std::string& method, int count,
                               std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return forwarded_[method] >= count; });
}

void StallProxy::CountForwarded(const char* chunk, size_t size) {
  // A request line starts with its method, in capitals, and a blank.
  size_t n = 0;
  while (n < size && n < 8 && chunk[n] >= 'A' && chunk[n] <= 'Z') ++n;
  // "GET /v1/" stops at n = 3 and counts under "GET"; a chunk that starts with "{" stops at 0 and
  // is ignored.
  if (n == 0 || n >= size || chunk[n] != ' ') return;
  std::lock_guard<std::mutex> lock(mu_);
  ++forwarded_[std::string(chunk, n)];
  cv_.notify_all();
}

void StallProxy::AcceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::lock_guard<std::mutex> lock(mu_);
    workers_.emplace_back([this, client] { Forward(client); });
  }
}

bool StallProxy::TakeArmed(const char* chunk, size_t size, int client) {
  std::lock_guard<std::mutex> lock(mu_);
  if (armed_.empty()) return false;
  // Armed with "PUT", this compares the first five bytes with "PUT /". Disarming happens under the
  // same lock, so two connections cannot both take one arming.
  const std::string head = armed_ + " /";
  if (size < head.size() || std::memcmp(chunk, head.data(), head.size()) != 0) return false;
  armed_.clear();
  ++stalled_;
  held_.insert(client);
  cv_.notify_all();
  return true;
}

void StallProxy::Forget(int client) {
  std::lock_guard<std::mutex> lock(mu_);
  held_.erase(client);
}

void StallProxy::Forward(int client) {
  const int upstream = ConnectLoopback(upstream_port_);
  bool held = false;
  char buf[16384];
  while (upstream >= 0) {
    // A held connection moves nothing; it waits for its release (a local
    // shutdown), the client's close, or the proxy's end.
    pollfd fds[3] = {{wake_[0], POLLIN, 0},
                     {client, static_cast<short>(held ? POLLRDHUP : POLLIN), 0},
                     {upstream, static_cast<short>(held ? 0 : POLLIN), 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents != 0) break;
    if (held) {
      // While held, the client is polled for POLLRDHUP, not POLLIN, so further bytes from it do
      // not end the hold.
      if (fds[1].revents != 0) break;
      continue;
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      // The held chunk is dropped here, so the upstream does not see that request.
      if (TakeArmed(buf, static_cast<size_t>(n), client)) {
        held = true;
        continue;
      }
      // Counted only after the write, so WaitForwarded cannot return before the chunk was handed
      // to the upstream socket.
      if (!WriteAll(upstream, buf, static_cast<size_t>(n))) break;
      CountForwarded(buf, static_cast<size_t>(n));
    }
    if (fds[2].revents != 0) {
      const ssize_t n = ::recv(upstream, buf, sizeof buf, 0);
      if (n <= 0) break;
      if (!WriteAll(client, buf, static_cast<size_t>(n))) break;
    }
  }
  // Also reached by connections that were never held, for which the erase does nothing.
  Forget(client);
  ::close(client);
  if (upstream >= 0) ::close(upstream);
}

}  // namespace plugin_testing
