#include "mux/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

#include "base/format.h"
#include "mux/stream.h"

namespace mux {

namespace {

// The socket's address for TCP sockets; otherwise quillex's own "local" or
// "remote" address.
NetAddr SocketAddr(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  auto* sa = reinterpret_cast<sockaddr*>(&ss);
  const int rc = peer ? ::getpeername(fd, sa, &len) : ::getsockname(fd, sa, &len);
  char ip[INET6_ADDRSTRLEN] = {};
  if (rc == 0 && ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
    return NetAddr("tcp", base::Format("%s:%d", ip, ntohs(in->sin_port)));
  }
  if (rc == 0 && ss.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
    return NetAddr("tcp", base::Format("[%s]:%d", ip, ntohs(in6->sin6_port)));
  }
  const char* word = peer ? "remote" : "local";
  return NetAddr("quillex", base::Format("quillex:%s", word));
}

}  // namespace

Config DefaultConfig() { return Config(); }

base::Status VerifyConfig(const Config& config) {
  if (config.AcceptBacklog <= 0) return base::Status::Error("backlog must be positive");
  if (config.KeepAliveInterval <= std::chrono::nanoseconds::zero()) {
    return base::Status::Error("keep-alive interval must be positive");
  }
  if (config.MaxStreamWindowSize < initialStreamWindow) {
    return base::Status::Error(
        base::Format("MaxStreamWindowSize must be larger than %d", initialStreamWindow));
  }
  return base::Status::OK();
}

base::Result<std::shared_ptr<Session>> newSession(int fd, const Config* config, bool client) {
  Config cfg = config != nullptr ? *config : DefaultConfig();
  VD_RETURN_IF_ERROR(VerifyConfig(cfg));
  std::shared_ptr<Session> core(new Session(fd, std::move(cfg), client));
  core->self_ = core;
  // The owner handle shares the object but has its own count: when the last
  // handle goes, the session closes and joins its threads, while streams
  // still holding the core keep the memory alive.
  std::shared_ptr<Session> handle(core.get(), [core](Session*) mutable {
    core->release();
    core.reset();
  });
  core->handle_ = handle;
  core->start();
  return handle;
}

base::Result<std::shared_ptr<Session>> Server(int fd, const Config* config) {
  return newSession(fd, config, false);
}

base::Result<std::shared_ptr<Session>> Client(int fd, const Config* config) {
  return newSession(fd, config, true);
}

Session::Session(int fd, Config cfg, bool client)
    : config(std::move(cfg)),
      fd_(fd),
      localAddr_(SocketAddr(fd, false)),
      remoteAddr_(SocketAddr(fd, true)),
      nextStreamID(client ? 1 : 2),
      bufRead(fd, &bulk_),
      synFree_(config.AcceptBacklog) {
  logger = config.LogOutput ? std::make_unique<base::Logger>(config.LogOutput)
                            : std::make_unique<base::Logger>(STDERR_FILENO);
  if (localAddr_.Network() == "tcp") {
    // Frames are written whole in one call; waiting to coalesce them only
    // delays replies.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

Session::~Session() {
  joinThreads();
  ::close(fd_);
}

void Session::start() {
  std::lock_guard<std::mutex> lock(joinLock_);
  recvThread_ = std::thread([this] { recv(); });
  sendThread_ = std::thread([this] { send(); });
  recvId_ = recvThread_.get_id();
  sendId_ = sendThread_.get_id();
  if (config.EnableKeepAlive) {
    keepaliveThread_ = std::thread([this] { keepalive(); });
    keepaliveId_ = keepaliveThread_.get_id();
  }
}

bool Session::onSessionThread() const {
  const auto me = std::this_thread::get_id();
  return me == recvId_ || me == sendId_ || me == keepaliveId_;
}

void Session::joinThreads() {
  std::lock_guard<std::mutex> lock(joinLock_);
  if (onSessionThread()) return;
  for (std::thread* t : {&recvThread_, &sendThread_, &keepaliveThread_}) {
    if (t->joinable()) t->join();
  }
}

void Session::release() {
  closeSession();
  joinThreads();
  // Streams hold the session and the session holds its streams; with the
  // threads gone nothing else needs the session's references.
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_left;
  std::deque<std::shared_ptr<Stream>> accept_left;
  {
    std::lock_guard<std::mutex> lock(streamLock);
    streams_left.swap(streams);
  }
  {
    std::lock_guard<std::mutex> lock(waitLock_);
    accept_left.swap(acceptCh);
  }
}

base::Status Session::Close() {
  closeSession();
  joinThreads();
  return base::Status::OK();
}

void Session::closeSession() {
  std::lock_guard<std::mutex> lock(shutdownLock);
  if (shutdown) return;
  shutdown = true;
  if (shutdownErr.ok()) shutdownErr = ErrSessionShutdown();
  fireShutdown();
  ::shutdown(fd_, SHUT_RDWR);
  recvDoneCh.Wait();
  // The streams are closed outside streamLock, so the only order between
  // a stream's stateLock and streamLock is stateLock first (processFlags).
  std::vector<std::shared_ptr<Stream>> open;
  {
    std::lock_guard<std::mutex> streams_lock(streamLock);
    open.reserve(streams.size());
    for (auto& [id, stream] : streams) open.push_back(stream);
  }
  for (auto& stream : open) stream->forceClose();
}

void Session::fireShutdown() {
  {
    std::lock_guard<std::mutex> lock(waitLock_);
    shutdownFired_.store(true);
    waitCond_.notify_all();
  }
  sendCh.Shutdown();
}

void Session::exitErr(const base::Status& err) {
  {
    std::lock_guard<std::mutex> lock(shutdownLock);
    if (shutdownErr.ok()) shutdownErr = err;
  }
  closeSession();
}

bool Session::IsClosed() const { return shutdownFired_.load(); }

NetAddr Session::LocalAddr() const { return localAddr_; }
NetAddr Session::RemoteAddr() const { return remoteAddr_; }

int Session::NumStreams() {
  std::lock_guard<std::mutex> lock(streamLock);
  return static_cast<int>(streams.size());
}

// ---- Opening and accepting streams.

bool Session::takeSynSlot() {
  std::unique_lock<std::mutex> lock(waitLock_);
  waitCond_.wait(lock, [this] { return synFree_ > 0 || shutdownFired_.load(); });
  if (shutdownFired_.load()) return false;
  --synFree_;
  return true;
}

bool Session::returnSynSlot() {
  std::lock_guard<std::mutex> lock(waitLock_);
  if (synFree_ >= config.AcceptBacklog) return false;
  ++synFree_;
  waitCond_.notify_all();
  return true;
}

base::Result<std::shared_ptr<Stream>> Session::OpenStream() {
  if (IsClosed()) return ErrSessionShutdown();
  if (remoteGoAway.load() == 1) return ErrRemoteGoAway();
  if (!takeSynSlot()) return ErrSessionShutdown();
  uint32_t id = nextStreamID.load();
  do {
    if (id >= 4294967294u) {
      returnSynSlot();  // the slot was never used by a stream
      return ErrStreamsExhausted();
    }
  } while (!nextStreamID.compare_exchange_weak(id, id + 2));
  std::shared_ptr<Stream> stream(new Stream(self_.lock(), id, StreamInit));
  {
    std::lock_guard<std::mutex> lock(streamLock);
    streams[id] = stream;
    inflight.insert(id);
  }
  if (base::Status st = stream->sendWindowUpdate(); !st.ok()) {
    if (!returnSynSlot())
      logger->Log(base::LogLevel::kErr,
                  "quillex: aborted stream open without inflight syn semaphore");
    return st;
  }
  return stream;
}

base::Result<std::shared_ptr<base::Conn>> Session::Open() {
  VD_ASSIGN_OR_RETURN(std::shared_ptr<Stream> stream, OpenStream());
  return std::shared_ptr<base::Conn>(std::move(stream));
}

base::Result<std::shared_ptr<Stream>> Session::AcceptStream() {
  std::shared_ptr<Stream> stream;
  {
    std::unique_lock<std::mutex> lock(waitLock_);
    waitCond_.wait(lock, [this] { return !acceptCh.empty() || shutdownFired_.load(); });
    if (!shutdownFired_.load()) {
      stream = std::move(acceptCh.front());
      acceptCh.pop_front();
    }
  }
  if (stream == nullptr) {
    std::lock_guard<std::mutex> lock(shutdownLock);
    return shutdownErr.ok() ? ErrSessionShutdown() : shutdownErr;
  }
  VD_RETURN_IF_ERROR(stream->sendWindowUpdate());
  return stream;
}

base::Result<std::shared_ptr<base::Conn>> Session::Accept() {
  VD_ASSIGN_OR_RETURN(std::shared_ptr<Stream> stream, AcceptStream());
  return std::shared_ptr<base::Conn>(std::move(stream));
}

void Session::establishStream(uint32_t id) {
  std::lock_guard<std::mutex> lock(streamLock);
  if (inflight.erase(id) == 0) {
    logger->Log(base::LogLevel::kErr,
                "quillex: established stream without inflight SYN (no tracking entry)");
  }
  if (!returnSynSlot()) {
    logger->Log(base::LogLevel::kErr,
                "quillex: established stream without inflight SYN (didn't have semaphore)");
  }
}

void Session::closeStream(uint32_t id) {
  std::shared_ptr<Stream> gone;  // destroyed after the lock is released
  std::lock_guard<std::mutex> lock(streamLock);
  if (inflight.erase(id) > 0 && !returnSynSlot()) {
    logger->Log(base::LogLevel::kErr, "quillex: SYN tracking out of sync");
  }
  if (auto it = streams.find(id); it != streams.end()) {
    gone = std::move(it->second);
    streams.erase(it);
  }
}

// ---- Ping, keep-alive and go away.

base::Result<std::chrono::nanoseconds> Session::Ping() {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(pingLock);
    id = pingID++;
    pings[id] = fired;
  }
  header hdr;
  hdr.encode(MsgPing, FlagSYN, 0, id);
  auto forget = [&] {
    std::lock_guard<std::mutex> lock(pingLock);
    pings.erase(id);
  };
  if (base::Status st = waitForSend(hdr); !st.ok()) {
    forget();
    return st;
  }
  const auto start = std::chrono::steady_clock::now();
  {
    std::unique_lock<std::mutex> lock(waitLock_);
    waitCond_.wait_until(lock, start + config.ConnectionWriteTimeout,
                         [&] { return fired->load() || shutdownFired_.load(); });
    if (fired->load()) return std::chrono::steady_clock::now() - start;
    if (shutdownFired_.load()) return ErrSessionShutdown();
  }
  forget();
  return ErrTimeout();
}

bool Session::waitShutdownFor(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lock(waitLock_);
  return waitCond_.wait_for(lock, d, [this] { return shutdownFired_.load(); });
}

void Session::keepalive() {
  while (!waitShutdownFor(config.KeepAliveInterval)) {
    auto rtt = Ping();
    if (!rtt.ok()) {
      logger->Logf(base::LogLevel::kErr, "quillex: keepalive failed: %v", rtt.status());
      exitErr(ErrKeepAliveTimeout());
      return;
    }
  }
}

header Session::goAway(uint32_t reason) {
  localGoAway.exchange(1);
  header hdr;
  hdr.encode(MsgGoAway, 0, 0, reason);
  return hdr;
}

base::Status Session::GoAway() { return waitForSend(goAway(GoAwayNormal)); }

}  // namespace mux
