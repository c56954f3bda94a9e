// The scripted peer of the multiplexer's protocol tests: a session over a
// socket pair whose other end writes and reads exact frame bytes, with a
// capture of the session's log lines.
//
// Threading: a Peer is driven by one test thread; LogCapture is thread-safe.
#ifndef VD_MUX_SCRIPTED_PEER_TESTING_H_
#define VD_MUX_SCRIPTED_PEER_TESTING_H_

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mux/session.h"
#include "mux/stream.h"

namespace mux {

// Reaches the identifier counter, which cannot be driven to its end by
// opening four billion streams.
struct SessionTestPeer {
  static void SetNextStreamID(Session& s, uint32_t id) { s.next_stream_id_.store(id); }
  // Whether a reader of `s` waits with its buffer lent.
  static bool Lending(Stream& s) {
    std::lock_guard<std::mutex> lock(s.recv_lock_);
    return s.target_ != nullptr;
  }
};

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr auto kWait = std::chrono::seconds(20);  // only bounds a broken run

struct Frame {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t id = 0;
  uint32_t length = 0;
  std::string payload;

  bool operator==(const Frame& o) const {
    return version == o.version && type == o.type && flags == o.flags && id == o.id &&
           length == o.length && payload == o.payload;
  }
  friend void PrintTo(const Frame& f, std::ostream* os) {
    *os << "{vsn " << int(f.version) << " type " << int(f.type) << " flags " << f.flags << " id "
        << f.id << " len " << f.length << " payload " << f.payload.size() << "B}";
  }
};

Frame F(uint8_t type, uint16_t flags, uint32_t id, uint32_t length, std::string payload = "") {
  return Frame{0, type, flags, id, length, std::move(payload)};
}

std::string Bytes(const Frame& f) {
  Header h;
  h.Encode(f.type, f.flags, f.id, f.length);
  std::string out(h.data(), kHeaderSize);
  out[0] = static_cast<char>(f.version);
  return out + f.payload;
}

// Collects the multiplexer's log lines without their time stamps.
class LogCapture {
 public:
  base::LogSink Sink() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      std::string text(line.substr(20));  // "YYYY/MM/DD HH:MM:SS "
      if (!text.empty() && text.back() == '\n') text.pop_back();
      lines_.push_back(std::move(text));
      cv_.notify_all();
    };
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  bool WaitFor(const std::string& line) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(
        lock, kWait, [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// The scripted side of the connection.
class Peer {
 public:
  explicit Peer(int fd) : fd_(fd) {}
  ~Peer() { ::close(fd_); }

  void Send(const Frame& f) { SendBytes(Bytes(f)); }
  void SendBytes(const std::string& b) {
    size_t off = 0;
    while (off < b.size()) {
      const ssize_t n = ::send(fd_, b.data() + off, b.size() - off, MSG_NOSIGNAL);
      ASSERT_GT(n, 0) << std::strerror(errno);
      off += static_cast<size_t>(n);
    }
  }
  void CloseWrite() { ::shutdown(fd_, SHUT_WR); }
  void CloseBoth() { ::shutdown(fd_, SHUT_RDWR); }

  // The next frame, or nothing at the end of the connection.
  std::optional<Frame> Next() {
    char h[kHeaderSize];
    if (!ReadFull(h, kHeaderSize)) return std::nullopt;
    Header hdr;
    std::memcpy(hdr.data(), h, kHeaderSize);
    Frame f{hdr.Version(), hdr.MsgType(), hdr.Flags(), hdr.StreamID(), hdr.Length(), ""};
    if (f.type == kMsgData) {
      f.payload.resize(f.length);
      if (!ReadFull(f.payload.data(), f.length)) ADD_FAILURE() << "payload cut short";
    }
    return f;
  }
  Frame Expect() {
    auto f = Next();
    if (!f) {
      ADD_FAILURE() << "connection ended";
      return Frame{};
    }
    return *f;
  }
  // All frames up to the end of the connection.
  std::vector<Frame> Rest() {
    std::vector<Frame> out;
    while (auto f = Next()) out.push_back(*f);
    return out;
  }
  // Sends a ping and returns the frames that arrive before its reply: every
  // frame the session had queued before it read the ping.
  std::vector<Frame> Barrier() {
    const uint32_t id = 0xC0DE0000 + barriers_++;
    Send(F(kMsgPing, kFlagSyn, 0, id));
    std::vector<Frame> before;
    for (;;) {
      auto f = Next();
      if (!f) {
        ADD_FAILURE() << "connection ended before the barrier";
        return before;
      }
      if (*f == F(kMsgPing, kFlagAck, 0, id)) return before;
      before.push_back(*f);
    }
  }
  int fd() const { return fd_; }

 private:
  bool ReadFull(char* dst, size_t n) {
    size_t off = 0;
    while (off < n) {
      pollfd p{fd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count()));
      if (rc <= 0) {
        ADD_FAILURE() << "peer read timed out";
        return false;
      }
      const ssize_t got = ::read(fd_, dst + off, n - off);
      if (got <= 0) return false;
      off += static_cast<size_t>(got);
    }
    return true;
  }

  const int fd_;
  uint32_t barriers_ = 0;
};

class ProtocolTest : public ::testing::Test {
 protected:
  Config TestConfig() {
    Config c;
    c.enable_keep_alive = false;
    c.log_output = log_.Sink();
    return c;
  }

  // Starts a session in the given role over a socket pair with the peer on
  // the other end.
  void Start(bool client, Config config) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    auto s = client ? Client(sv[0], &config) : Server(sv[0], &config);
    ASSERT_TRUE(s.ok()) << s.status().message();
    session_ = *s;
    peer_ = std::make_unique<Peer>(sv[1]);
  }
  void StartServer() { Start(false, TestConfig()); }

  // Peer opens stream `id`; the session accepts it; the ACK is checked.
  std::shared_ptr<Stream> AcceptFromPeer(uint32_t id) {
    peer_->Send(F(kMsgWindowUpdate, kFlagSyn, id, 0));
    auto s = session_->AcceptStream();
    EXPECT_TRUE(s.ok()) << s.status().message();
    EXPECT_EQ(peer_->Expect(), F(kMsgWindowUpdate, kFlagAck, id, 0));
    return s.ok() ? *s : nullptr;
  }

  // Waits until a reader of `s` waits with its buffer lent.
  static void WaitLending(Stream& s) {
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (!SessionTestPeer::Lending(s) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_TRUE(SessionTestPeer::Lending(s));
  }

  // Writes a whole send window on `s` while the peer reads it.
  void UseUpSendWindow(Stream& s) {
    const std::string full(kInitialStreamWindow, 'w');
    auto writer = std::async(std::launch::async, [&] { return s.Write(full.data(), full.size()); });
    size_t seen = 0;
    while (seen < full.size()) {
      Frame f = peer_->Expect();
      ASSERT_EQ(f.type, kMsgData);
      ASSERT_EQ(f.id, s.StreamID());
      seen += f.length;
    }
    EXPECT_EQ(seen, full.size());
    EXPECT_TRUE(writer.get().ok());
  }

  void TearDown() override {
    if (session_) (void)session_->Close();
  }

  LogCapture log_;
  std::shared_ptr<Session> session_;
  std::unique_ptr<Peer> peer_;
};

}  // namespace
}  // namespace mux

#endif  // VD_MUX_SCRIPTED_PEER_TESTING_H_
