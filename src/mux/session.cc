/*
 * Runs the life of a multiplexer session over one socket: building it, starting and joining its
 * threads, opening and accepting streams, pinging, and shutting down. A shared owner handle
 * controls that life, while streams hold the underlying object. Blocking calls here sleep on
 * wait_cond_ under wait_lock_, each with its own predicate that also ends on shutdown_fired_.
 * Shutdown runs through CloseSession, which records a reason, wakes the waiters, stops the socket
 * and then force-closes the streams; joining the threads is a separate step after it.
 */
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
    // The brackets keep the colons inside an IPv6 address apart from the one before the port.
    return NetAddr("tcp", base::Format("[%s]:%d", ip, ntohs(in6->sin6_port)));
  }
  const char* word = peer ? "remote" : "local";
  return NetAddr("quillex", base::Format("quillex:%s", word));
}

}  // namespace

Config DefaultConfig() { return Config(); }

base::Status VerifyConfig(const Config& config) {
  if (config.accept_backlog <= 0) return base::Status::Error("backlog must be positive");
  if (config.keep_alive_interval <= std::chrono::nanoseconds::zero()) {
    return base::Status::Error("keep-alive interval must be positive");
  }
  if (config.max_stream_window_size < kInitialStreamWindow) {
    return base::Status::Error(
        base::Format("MaxStreamWindowSize must be larger than %d", kInitialStreamWindow));
  }
  return base::Status::OK();
}

base::Result<std::shared_ptr<Session>> NewSession(int fd, const Config* config, bool client) {
  Config cfg = config != nullptr ? *config : DefaultConfig();
  // A rejected config returns before a Session exists, so the descriptor is not closed here; once
  // constructed, the Session closes it in its destructor.
  VD_RETURN_IF_ERROR(VerifyConfig(cfg));
  std::shared_ptr<Session> core(new Session(fd, std::move(cfg), client));
  // self_ is weak, so the session does not keep itself alive; OpenStream locks it to give each new
  // stream a strong reference. It is set before Start so the threads never run without it.
  core->self_ = core;
  // The owner handle shares the object but has its own count: when the last
  // handle goes, the session closes and joins its threads, while streams
  // still holding the core keep the memory alive.
  std::shared_ptr<Session> handle(core.get(), [core](Session*) mutable {
    core->Release();
    core.reset();
  });
  core->handle_ = handle;
  core->Start();
  return handle;
}

base::Result<std::shared_ptr<Session>> Server(int fd, const Config* config) {
  return NewSession(fd, config, false);
}

base::Result<std::shared_ptr<Session>> Client(int fd, const Config* config) {
  return NewSession(fd, config, true);
}

Session::Session(int fd, Config cfg, bool client)
    : config_(std::move(cfg)),
      fd_(fd),
      local_addr_(SocketAddr(fd, false)),
      remote_addr_(SocketAddr(fd, true)),
      next_stream_id_(client ? 1 : 2),
      buf_read_(fd, &bulk_, &recv_gate_),
      syn_free_(config_.accept_backlog) {
  logger_ = config_.log_output ? std::make_unique<base::Logger>(config_.log_output)
                               : std::make_unique<base::Logger>(STDERR_FILENO);
  if (local_addr_.Network() == "tcp") {
    // Frames are written whole in one call; waiting to coalesce them only
    // delays replies.
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
}

Session::~Session() {
  // The threads are joined before the descriptor is closed, because the system may reuse its
  // number at once.
  JoinThreads();
  ::close(fd_);
}

void Session::Start() {
  // Held until the ids are stored: a new thread that fails at once and reaches JoinThreads waits
  // here, and then recognises itself in OnSessionThread.
  std::lock_guard<std::mutex> lock(join_lock_);
  recv_thread_ = std::thread([this] { Recv(); });
  send_thread_ = std::thread([this] { Send(); });
  recv_id_ = recv_thread_.get_id();
  send_id_ = send_thread_.get_id();
  if (config_.enable_keep_alive) {
    keepalive_thread_ = std::thread([this] { KeepAlive(); });
    keepalive_id_ = keepalive_thread_.get_id();
  }
}

bool Session::OnSessionThread() const {
  const auto me = std::this_thread::get_id();
  return me == recv_id_ || me == send_id_ || me == keepalive_id_;
}

void Session::JoinThreads() {
  std::lock_guard<std::mutex> lock(join_lock_);
  // A thread cannot join itself, so a close begun on a session thread leaves the joining to a
  // later call from outside.
  if (OnSessionThread()) return;
  for (std::thread* t : {&recv_thread_, &send_thread_, &keepalive_thread_}) {
    if (t->joinable()) t->join();
  }
}

// Both containers are swapped into locals declared outside the locked blocks, so the streams'
// references are dropped after the locks are released.
void Session::Release() {
  CloseSession();
  JoinThreads();
  // Streams hold the session and the session holds its streams; with the
  // threads gone nothing else needs the session's references.
  std::unordered_map<uint32_t, std::shared_ptr<Stream>> streams_left;
  std::deque<std::shared_ptr<Stream>> accept_left;
  {
    std::lock_guard<std::mutex> lock(stream_lock_);
    streams_left.swap(streams_);
  }
  {
    std::lock_guard<std::mutex> lock(wait_lock_);
    accept_left.swap(accept_ch_);
  }
}

base::Status Session::Close() {
  CloseSession();
  JoinThreads();
  return base::Status::OK();
}

// Holds shutdown_lock_ to the end, so a second caller returns only after the first has closed the
// streams. Nothing called from here may take that lock again.
void Session::CloseSession() {
  std::lock_guard<std::mutex> lock(shutdown_lock_);
  if (shutdown_) return;
  shutdown_ = true;
  if (shutdown_err_.ok()) shutdown_err_ = ErrSessionShutdown();
  FireShutdown();
  ::shutdown(fd_, SHUT_RDWR);
  // The socket shutdown above makes a blocked read return, which lets the receive side finish. If
  // the receive thread itself gets here, it must have signalled recv_done_ch_ already, or this
  // wait never ends.
  recv_done_ch_.Wait();
  // The streams are closed outside stream_lock_, so the only order between
  // a stream's state_lock_ and stream_lock_ is state_lock_ first (ProcessFlags).
  std::vector<std::shared_ptr<Stream>> open;
  {
    std::lock_guard<std::mutex> streams_lock(stream_lock_);
    open.reserve(streams_.size());
    for (auto& [id, stream] : streams_) open.push_back(stream);
  }
  for (auto& stream : open) stream->ForceClose();
}

void Session::FireShutdown() {
  {
    // The flag is set under wait_lock_ so that a waiter which has just tested its predicate, but
    // is not yet asleep, cannot miss the wake-up.
    std::lock_guard<std::mutex> lock(wait_lock_);
    shutdown_fired_.store(true);
    wait_cond_.notify_all();
  }
  send_ch_.Shutdown();
}

void Session::ExitErr(const base::Status& err) {
  {
    // The first recorded error wins. The lock is dropped before CloseSession, which takes it
    // again.
    std::lock_guard<std::mutex> lock(shutdown_lock_);
    if (shutdown_err_.ok()) shutdown_err_ = err;
  }
  CloseSession();
}

bool Session::IsClosed() const { return shutdown_fired_.load(); }

NetAddr Session::LocalAddr() const { return local_addr_; }
NetAddr Session::RemoteAddr() const { return remote_addr_; }

int Session::NumStreams() {
  std::lock_guard<std::mutex> lock(stream_lock_);
  return static_cast<int>(streams_.size());
}

// ---- Opening and accepting streams.

bool Session::TakeSynSlot() {
  // Limits opens that are still unacknowledged. With accept_backlog 2, two opens take syn_free_
  // from 2 to 0, and a third blocks until EstablishStream or CloseStream returns a slot.
  std::unique_lock<std::mutex> lock(wait_lock_);
  wait_cond_.wait(lock, [this] { return syn_free_ > 0 || shutdown_fired_.load(); });
  if (shutdown_fired_.load()) return false;
  --syn_free_;
  return true;
}

bool Session::ReturnSynSlot() {
  std::lock_guard<std::mutex> lock(wait_lock_);
  if (syn_free_ >= config_.accept_backlog) return false;
  ++syn_free_;
  // Wakes everyone because accepters and pings sleep on the same condition; a single wake-up could
  // go to a waiter that has no use for a slot.
  wait_cond_.notify_all();
  return true;
}

base::Result<std::shared_ptr<Stream>> Session::OpenStream() {
  if (IsClosed()) return ErrSessionShutdown();
  if (remote_go_away_.load() == 1) return ErrRemoteGoAway();
  if (!TakeSynSlot()) return ErrSessionShutdown();
  uint32_t id = next_stream_id_.load();
  do {
    // Stops before id + 2 can wrap. The last client id is 4294967293 and the last server id
    // 4294967292. A failed exchange reloads id, so this test runs again on the fresh value.
    if (id >= 4294967294u) {
      ReturnSynSlot();  // the slot was never used by a stream
      return ErrStreamsExhausted();
    }
  } while (!next_stream_id_.compare_exchange_weak(id, id + 2));
  std::shared_ptr<Stream> stream(new Stream(self_.lock(), id, kStreamInit));
  {
    // Registered before the opening frame goes out, so a quick reply finds both the stream and its
    // inflight entry.
    std::lock_guard<std::mutex> lock(stream_lock_);
    streams_[id] = stream;
    inflight_.insert(id);
  }
  if (base::Status st = stream->SendWindowUpdate(); !st.ok()) {
    if (!ReturnSynSlot())
      logger_->Log(base::LogLevel::kErr,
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
    std::unique_lock<std::mutex> lock(wait_lock_);
    wait_cond_.wait(lock, [this] { return !accept_ch_.empty() || shutdown_fired_.load(); });
    // Shutdown takes precedence: streams still queued are not handed out, and the caller gets the
    // recorded reason instead.
    if (!shutdown_fired_.load()) {
      stream = std::move(accept_ch_.front());
      accept_ch_.pop_front();
    }
  }
  if (stream == nullptr) {
    std::lock_guard<std::mutex> lock(shutdown_lock_);
    return shutdown_err_.ok() ? ErrSessionShutdown() : shutdown_err_;
  }
  // Sends the acknowledgement the opener is waiting for.
  VD_RETURN_IF_ERROR(stream->SendWindowUpdate());
  return stream;
}

base::Result<std::shared_ptr<base::Conn>> Session::Accept() {
  VD_ASSIGN_OR_RETURN(std::shared_ptr<Stream> stream, AcceptStream());
  return std::shared_ptr<base::Conn>(std::move(stream));
}

void Session::EstablishStream(uint32_t id) {
  // ReturnSynSlot takes wait_lock_ inside stream_lock_, here and in CloseStream, so no code may
  // take the two in the opposite order.
  std::lock_guard<std::mutex> lock(stream_lock_);
  if (inflight_.erase(id) == 0) {
    logger_->Log(base::LogLevel::kErr,
                 "quillex: established stream without inflight SYN (no tracking entry)");
  }
  if (!ReturnSynSlot()) {
    logger_->Log(base::LogLevel::kErr,
                 "quillex: established stream without inflight SYN (didn't have semaphore)");
  }
}

void Session::CloseStream(uint32_t id) {
  std::shared_ptr<Stream> gone;  // destroyed after the lock is released
  std::lock_guard<std::mutex> lock(stream_lock_);
  // A stream closed before its acknowledgement still holds a slot. Erasing the id first means that
  // the slot goes back once, whether this or EstablishStream comes first.
  if (inflight_.erase(id) > 0 && !ReturnSynSlot()) {
    logger_->Log(base::LogLevel::kErr, "quillex: SYN tracking out of sync");
  }
  if (auto it = streams_.find(id); it != streams_.end()) {
    gone = std::move(it->second);
    streams_.erase(it);
  }
}

// ---- Ping, keep-alive and go away.

base::Result<std::chrono::nanoseconds> Session::Ping() {
  auto fired = std::make_shared<std::atomic<bool>>(false);
  uint32_t id;
  {
    std::lock_guard<std::mutex> lock(ping_lock_);
    id = ping_id_++;
    pings_[id] = fired;
  }
  Header hdr;
  // The id travels in the length field and comes back in the reply, which tells concurrent pings
  // apart.
  hdr.Encode(kMsgPing, kFlagSyn, 0, id);
  auto forget = [&] {
    std::lock_guard<std::mutex> lock(ping_lock_);
    pings_.erase(id);
  };
  if (base::Status st = WaitForSend(hdr); !st.ok()) {
    forget();
    return st;
  }
  // The clock starts after the send has finished, so time spent queueing is not counted in the
  // round trip.
  const auto start = std::chrono::steady_clock::now();
  {
    std::unique_lock<std::mutex> lock(wait_lock_);
    wait_cond_.wait_until(lock, start + config_.connection_write_timeout,
                          [&] { return fired->load() || shutdown_fired_.load(); });
    if (fired->load()) return std::chrono::steady_clock::now() - start;
    if (shutdown_fired_.load()) return ErrSessionShutdown();
  }
  forget();
  return ErrTimeout();
}

bool Session::WaitShutdownFor(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lock(wait_lock_);
  return wait_cond_.wait_for(lock, d, [this] { return shutdown_fired_.load(); });
}

void Session::KeepAlive() {
  // The wait doubles as the stop signal: it returns true as soon as shutdown fires, without
  // sitting out the interval.
  while (!WaitShutdownFor(config_.keep_alive_interval)) {
    auto rtt = Ping();
    if (!rtt.ok()) {
      logger_->Logf(base::LogLevel::kErr, "quillex: keepalive failed: %v", rtt.status());
      ExitErr(ErrKeepAliveTimeout());
      return;
    }
  }
}

Header Session::GoAwayHeader(uint32_t reason) {
  // Marked before the frame is sent, so the local state already refuses by the time the peer
  // learns of it.
  local_go_away_.exchange(1);
  Header hdr;
  hdr.Encode(kMsgGoAway, 0, 0, reason);
  return hdr;
}

base::Status Session::GoAway() { return WaitForSend(GoAwayHeader(kGoAwayNormal)); }

}  // namespace mux
