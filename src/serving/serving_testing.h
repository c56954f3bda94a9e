// Helpers of the serving tests: a captured log, a multiplexed session pair
// over a socket pair, and reading exact byte counts from a stream.
#ifndef VD_SERVING_SERVING_TESTING_H_
#define VD_SERVING_SERVING_TESTING_H_

#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/conn.h"
#include "base/log.h"
#include "gtest/gtest.h"
#include "mux/session.h"
#include "mux/stream.h"

namespace serving::testing {

// Bounds waits that only a broken build would hit.
inline constexpr auto kLongWait = std::chrono::seconds(20);

class LogCapture {
 public:
  std::string Text() {
    std::lock_guard<std::mutex> lock(mu_);
    return text_;
  }
  bool WaitFor(std::string_view needle) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, kLongWait, [&] { return text_.find(needle) != text_.npos; });
  }
  base::Logger& logger() { return logger_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;  // guarded by mu_
  base::Logger logger_{[this](std::string_view line) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      text_.append(line);
    }
    cv_.notify_all();
  }};
};

// The two ends of a socket pair.
inline std::pair<int, int> SocketPair() {
  int fds[2] = {-1, -1};
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], fds[1]};
}

// A server-role and a client-role session talking to each other.
struct SessionPair {
  std::shared_ptr<mux::Session> server;
  std::shared_ptr<mux::Session> client;
};

inline SessionPair MakeSessionPair() {
  auto [a, b] = SocketPair();
  SessionPair p;
  auto s = mux::Server(a);
  auto c = mux::Client(b);
  EXPECT_TRUE(s.ok() && c.ok());
  if (s.ok()) p.server = *s;
  if (c.ok()) p.client = *c;
  return p;
}

// Reads exactly `n` bytes, or what arrived before the end of the stream.
inline std::string ReadN(base::Conn& conn, size_t n) {
  std::string out(n, '\0');
  size_t have = 0;
  while (have < n) {
    base::Result<size_t> got = conn.Read(out.data() + have, n - have);
    if (!got.ok() || *got == 0) break;
    have += *got;
  }
  out.resize(have);
  return out;
}

// Reads until the end of the stream (or an error).
inline std::string ReadAll(base::Conn& conn) {
  std::string out;
  char buf[4096];
  for (;;) {
    base::Result<size_t> got = conn.Read(buf, sizeof buf);
    if (!got.ok() || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

inline std::string LittleEndian(uint32_t id) {
  std::string b(4, '\0');
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((id >> (8 * i)) & 0xff);
  return b;
}

// Polls `done` until it holds (bounded by kLongWait).
template <class F>
bool Eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + kLongWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace serving::testing

#endif  // VD_SERVING_SERVING_TESTING_H_
