// libFuzzer target for the multiplexer's receive path: a server-role Session
// over one end of a socket pair, the fuzz input written as the peer's bytes
// into the other end, then the peer's write side closed. Meanwhile the
// session has one stream of its own open (identifier 2, which the input may
// acknowledge, feed or reset), accepts every stream the input opens and
// writes a little on each, and a drain thread reads whatever the session
// sends so that it never blocks on a full socket.
//
// Whatever the frames, the session must end once the peer's bytes run out,
// every stream read must end, and nothing may crash, hang or leak. The log
// lines go to a sink that drops them.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thread>
#include <vector>

#include "mux/session.h"
#include "mux/stream.h"

namespace {

void WriteAll(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return;  // the session closed its end: the rest is never read
    data += n;
    size -= static_cast<size_t>(n);
  }
}

void Touch(mux::Stream& s) {
  const auto soon = std::chrono::steady_clock::now() + std::chrono::milliseconds(20);
  static_cast<void>(s.SetWriteDeadline(soon));
  static_cast<void>(s.Write("fuzz", 4));
}

void Drain(mux::Stream& s) {
  char buf[4096];
  for (int i = 0; i < 1024; ++i) {  // more than the largest window the peer can fill
    base::Result<size_t> n = s.Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) return;
  }
  std::fprintf(stderr, "mux_session_fuzz: a stream kept giving data after the session ended\n");
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  const int peer = fds[1];

  mux::Config config = mux::DefaultConfig();
  config.enable_keep_alive = false;
  config.connection_write_timeout = std::chrono::seconds(2);
  config.log_output = [](std::string_view) {};
  base::Result<std::shared_ptr<mux::Session>> made = mux::Server(fds[0], &config);
  if (!made.ok()) {
    ::close(fds[0]);
    ::close(peer);
    return 0;
  }
  std::shared_ptr<mux::Session> session = *made;

  std::thread drain([peer] {
    char buf[65536];
    while (::recv(peer, buf, sizeof buf, 0) > 0) {
    }
  });

  std::vector<std::shared_ptr<mux::Stream>> streams;
  if (base::Result<std::shared_ptr<mux::Stream>> own = session->OpenStream(); own.ok()) {
    streams.push_back(*own);
  }
  std::vector<std::shared_ptr<mux::Stream>> accepted;
  std::thread acceptor([&session, &accepted] {
    for (;;) {
      base::Result<std::shared_ptr<mux::Stream>> s = session->AcceptStream();
      if (!s.ok()) return;
      Touch(**s);
      accepted.push_back(*s);
    }
  });

  WriteAll(peer, data, size);
  ::shutdown(peer, SHUT_WR);
  acceptor.join();  // AcceptStream fails once the session has ended

  for (auto& s : accepted) streams.push_back(std::move(s));
  for (auto& s : streams) {
    Drain(*s);
    static_cast<void>(s->Close());
  }
  static_cast<void>(session->Close());
  streams.clear();
  session.reset();
  ::shutdown(peer, SHUT_RDWR);
  drain.join();
  ::close(peer);
  return 0;
}
