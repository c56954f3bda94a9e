#include "mux/session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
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

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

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
      bufRead(fd),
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
      logger->Log("[ERR] quillex: aborted stream open without inflight syn semaphore");
    return st;
  }
  return stream;
}

base::Result<std::shared_ptr<rpc::Conn>> Session::Open() {
  VD_ASSIGN_OR_RETURN(std::shared_ptr<Stream> stream, OpenStream());
  return std::shared_ptr<rpc::Conn>(std::move(stream));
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

base::Result<std::shared_ptr<rpc::Conn>> Session::Accept() {
  VD_ASSIGN_OR_RETURN(std::shared_ptr<Stream> stream, AcceptStream());
  return std::shared_ptr<rpc::Conn>(std::move(stream));
}

void Session::establishStream(uint32_t id) {
  std::lock_guard<std::mutex> lock(streamLock);
  if (inflight.erase(id) == 0) {
    logger->Log("[ERR] quillex: established stream without inflight SYN (no tracking entry)");
  }
  if (!returnSynSlot()) {
    logger->Log("[ERR] quillex: established stream without inflight SYN (didn't have semaphore)");
  }
}

void Session::closeStream(uint32_t id) {
  std::shared_ptr<Stream> gone;  // destroyed after the lock is released
  std::lock_guard<std::mutex> lock(streamLock);
  if (inflight.erase(id) > 0 && !returnSynSlot()) {
    logger->Log("[ERR] quillex: SYN tracking out of sync");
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
      logger->Logf("[ERR] quillex: keepalive failed: %v", rtt.status());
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

// ---- Sending.

base::Status Session::waitForSendErr(SendItemPtr item) {
  const SteadyTime deadline = std::chrono::steady_clock::now() + config.ConnectionWriteTimeout;
  VD_RETURN_IF_ERROR(sendCh.Push(item, deadline));  // the queue and this wait share the item
  return sendCh.Wait(*item, deadline);
}

base::Status Session::waitForSend(const header& hdr) {
  auto item = std::make_shared<sendReady>();
  item->Hdr = hdr;
  return waitForSendErr(std::move(item));
}

base::Status Session::sendNoWait(const header& hdr) {
  auto item = std::make_shared<sendReady>();
  item->Hdr = hdr;
  return sendCh.Push(std::move(item),
                     std::chrono::steady_clock::now() + config.ConnectionWriteTimeout);
}

void Session::send() {
  std::vector<SendItemPtr> batch;
  std::vector<uint32_t> pongs;
  while (sendCh.PopBatch(&batch, &pongs)) {
    // Ping replies go after the frames queued with them, so every frame
    // queued before a ping was answered precedes its reply on the wire.
    for (uint32_t id : pongs) {
      auto pong = std::make_shared<sendReady>();
      pong->Hdr.encode(MsgPing, FlagACK, 0, id);
      batch.push_back(std::move(pong));
    }
    base::Status st = writeBatch(batch);
    for (auto& item : batch) {
      if (item->Body.capacity > 0) sendCh.GiveBuffer(std::move(item->Body));
    }
    batch.clear();
    if (!st.ok()) {
      exitErr(st);
      return;
    }
  }
}

// Writes the frames of `batch` in order with as few system calls as the
// socket allows, completing each frame as soon as its last byte is out.
base::Status Session::writeBatch(std::vector<SendItemPtr>& batch) {
  constexpr size_t kMaxIov = 128;
  size_t next = 0;  // first frame not completely written
  size_t done = 0;  // bytes of that frame already written
  while (next < batch.size()) {
    iovec iov[kMaxIov];
    size_t count = 0;
    for (size_t i = next; i < batch.size() && count + 2 <= kMaxIov; ++i) {
      sendReady& item = *batch[i];
      size_t skip = i == next ? done : 0;
      if (skip < headerSize) {
        iov[count++] = {item.Hdr.data() + skip, headerSize - skip};
        skip = 0;
      } else {
        skip -= headerSize;
      }
      if (item.Body.size > skip)
        iov[count++] = {item.Body.data.get() + skip, item.Body.size - skip};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const base::Status err = SyscallError("write", errno);
      if (done < headerSize) {
        logger->Logf("[ERR] quillex: Failed to write header: %v", err);
      } else {
        logger->Logf("[ERR] quillex: Failed to write body: %v", err);
      }
      sendCh.Complete(*batch[next], err);
      for (size_t i = next + 1; i < batch.size(); ++i) {
        sendCh.Complete(*batch[i], ErrSessionShutdown());
      }
      return err;
    }
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      const size_t rest = headerSize + batch[next]->Body.size - done;
      if (left < rest) {
        done += left;
        break;
      }
      left -= rest;
      sendCh.Complete(*batch[next], base::Status::OK());
      ++next;
      done = 0;
    }
  }
  return base::Status::OK();
}

// ---- Receiving.

void Session::recv() {
  base::Status err = recvLoop();
  recvDoneCh.Fire();
  if (!err.ok()) exitErr(err);
}

base::Status Session::recvLoop() {
  header hdr;
  for (;;) {
    base::Status st = bufRead.ReadFull(hdr.data(), headerSize);
    if (!st.ok()) {
      const std::string& text = st.message();
      if (!IsEndOfStream(st) && !Contains(text, "closed") && !Contains(text, "reset by peer")) {
        logger->Logf("[ERR] quillex: Failed to read header: %v", st);
      }
      return st;
    }
    if (hdr.Version() != protoVersion) {
      logger->Logf("[ERR] quillex: Invalid protocol version: %d", hdr.Version());
      return ErrInvalidVersion();
    }
    switch (hdr.MsgType()) {
      case MsgData:
      case MsgWindowUpdate:
        st = handleStreamMessage(hdr);
        break;
      case MsgPing:
        st = handlePing(hdr);
        break;
      case MsgGoAway:
        st = handleGoAway(hdr);
        break;
      default:
        return ErrInvalidMsgType();
    }
    if (!st.ok()) return st;
  }
}

// Queues a protocol-error go away and waits (bounded by the write timeout)
// until it is written, so the peer learns why the connection ends before it
// is closed.
void Session::sendProtocolGoAway() {
  if (base::Status st = waitForSend(goAway(GoAwayProtocolError)); !st.ok()) {
    logger->Logf("[WARN] quillex: failed to send go away: %v", st);
  }
}

base::Status Session::handleStreamMessage(const header& hdr) {
  const uint32_t id = hdr.StreamID();
  const uint16_t flags = hdr.Flags();
  if ((flags & FlagSYN) != 0) VD_RETURN_IF_ERROR(incomingStream(id));
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> lock(streamLock);
    if (auto it = streams.find(id); it != streams.end()) stream = it->second;
  }
  if (stream == nullptr) {
    if (hdr.MsgType() == MsgData && hdr.Length() > 0) {
      logger->Logf("[WARN] quillex: Discarding data for stream: %d", id);
      if (base::Status st = bufRead.Discard(hdr.Length()); !st.ok()) {
        logger->Logf("[ERR] quillex: Failed to discard data: %v", st);
      }
    } else {
      logger->Logf("[WARN] quillex: frame for missing stream: %v", hdr.String());
    }
    return base::Status::OK();
  }
  base::Status st = hdr.MsgType() == MsgWindowUpdate ? stream->incrSendWindow(hdr, flags)
                                                     : stream->readData(hdr, flags, bufRead);
  if (!st.ok()) {
    sendProtocolGoAway();
    return st;
  }
  return base::Status::OK();
}

base::Status Session::incomingStream(uint32_t id) {
  if (localGoAway.load() == 1) {
    header rst;
    rst.encode(MsgWindowUpdate, FlagRST, id, 0);
    return sendNoWait(rst);
  }
  std::shared_ptr<Stream> stream(new Stream(self_.lock(), id, StreamSynReceived));
  std::unique_lock<std::mutex> lock(streamLock);
  if (streams.count(id) > 0) {
    logger->Log("[ERR] quillex: duplicate stream declared");
    lock.unlock();
    sendProtocolGoAway();
    return ErrDuplicateStream();
  }
  streams[id] = stream;
  bool queued = false;
  {
    std::lock_guard<std::mutex> wait_lock(waitLock_);
    if (acceptCh.size() < static_cast<size_t>(config.AcceptBacklog)) {
      acceptCh.push_back(stream);
      queued = true;
      waitCond_.notify_all();
    }
  }
  if (queued) return base::Status::OK();
  logger->Log("[WARN] quillex: backlog exceeded, forcing connection reset");
  streams.erase(id);
  header rst;
  rst.encode(MsgWindowUpdate, FlagRST, id, 0);
  return sendNoWait(rst);
}

base::Status Session::handlePing(const header& hdr) {
  const uint32_t ping_id = hdr.Length();
  if ((hdr.Flags() & FlagSYN) != 0) {
    if (base::Status st = sendCh.PushPong(ping_id); !st.ok()) {
      logger->Logf("[WARN] quillex: failed to send ping reply: %v", st);
    }
    return base::Status::OK();
  }
  std::shared_ptr<std::atomic<bool>> fired;
  {
    std::lock_guard<std::mutex> lock(pingLock);
    if (auto it = pings.find(ping_id); it != pings.end()) {
      fired = std::move(it->second);
      pings.erase(it);
    }
  }
  if (fired != nullptr) {
    std::lock_guard<std::mutex> lock(waitLock_);
    fired->store(true);
    waitCond_.notify_all();
  }
  return base::Status::OK();
}

base::Status Session::handleGoAway(const header& hdr) {
  switch (hdr.Length()) {
    case GoAwayNormal:
      remoteGoAway.exchange(1);
      return base::Status::OK();
    case GoAwayProtocolError:
      logger->Log("[ERR] quillex: received protocol error go away");
      return base::Status::Error("quillex protocol error");
    case GoAwayInternalError:
      logger->Log("[ERR] quillex: received internal error go away");
      return base::Status::Error("remote quillex internal error");
    default:
      logger->Log("[ERR] quillex: received unexpected go away");
      return base::Status::Error("unexpected go away received");
  }
}

}  // namespace mux
