// The session's socket traffic: the send thread writing queued frames and
// the receive thread reading and dispatching them.
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include "base/format.h"
#include "mux/session.h"
#include "mux/stream.h"

namespace mux {

namespace {

bool Contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

}  // namespace

// ---- Sending.

SteadyTime Session::WriteDeadline() const {
  return std::chrono::steady_clock::now() + config_.connection_write_timeout;
}

base::Status Session::SendFrame(const Header& hdr, const char* body, size_t n, bool wait,
                                SteadyTime deadline, bool* committed, SendItemPtr* pending) {
  if (send_ch_.TryAcquire()) {
    *committed = true;
    base::Status st = WriteDirect(hdr, body, n, wait, deadline);
    // A sender that does not wait learns of a write failure as it would
    // from a queued frame: through the session's end.
    if (!wait && !Is(st, ErrSessionShutdown())) return base::Status::OK();
    return st;
  }
  auto item = std::make_shared<SendReady>();
  item->hdr = hdr;
  if (n > 0) {
    item->body = send_ch_.TakeBuffer(n);
    std::memcpy(item->body.data.get(), body, n);
  }
  *committed = false;
  VD_RETURN_IF_ERROR(send_ch_.Push(item, deadline));  // the queue and this wait share the item
  *committed = true;
  if (!wait) return base::Status::OK();
  if (pending != nullptr) {
    *pending = std::move(item);
    return base::Status::OK();
  }
  return send_ch_.Wait(*item, deadline);
}

bool Session::WaitWritable(SteadyTime deadline) {
  // In slices, so the end of the session is seen even where shutting the
  // socket down does not wake a poll.
  constexpr auto kSlice = std::chrono::milliseconds(100);
  for (;;) {
    if (send_ch_.IsShutdown()) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    const auto wait = std::min<std::chrono::nanoseconds>(deadline - now, kSlice);
    const timespec ts{static_cast<time_t>(wait.count() / 1000000000),
                      static_cast<long>(wait.count() % 1000000000)};
    pollfd p{fd_, POLLOUT, 0};
    const int rc = ::ppoll(&p, 1, &ts, nullptr);
    if (rc > 0) return true;  // writable, or an error the next write reports
    if (rc < 0 && errno != EINTR) return true;
  }
}

base::Status Session::WriteDirect(const Header& hdr, const char* body, size_t n, bool wait,
                                  SteadyTime deadline) {
  const size_t total = kHeaderSize + n;
  size_t done = 0;
  while (done < total) {
    iovec iov[2];
    size_t count = 0;
    if (done < kHeaderSize) {
      iov[count++] = {const_cast<char*>(hdr.data()) + done, kHeaderSize - done};
    }
    const size_t body_done = done > kHeaderSize ? done - kHeaderSize : 0;
    if (n > body_done) iov[count++] = {const_cast<char*>(body) + body_done, n - body_done};
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t w = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) {
      done += static_cast<size_t>(w);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (wait && WaitWritable(deadline)) continue;
      if (send_ch_.IsShutdown()) {
        send_ch_.Release();
        return ErrSessionShutdown();
      }
      // The frame is committed: its first bytes may be out, and frames
      // after it must not cut into it. The send thread writes the rest
      // from a copy, since the caller's buffer is the caller's again.
      auto rest = std::make_shared<SendReady>();
      rest->hdr = hdr;
      if (n > 0) {
        rest->body = send_ch_.TakeBuffer(n);
        std::memcpy(rest->body.data.get(), body, n);
      }
      rest->skip = done;
      send_ch_.Handoff(std::move(rest));
      return wait ? ErrConnectionWriteTimeout() : base::Status::OK();
    }
    const base::Status err = SyscallError("write", errno);
    if (send_ch_.IsShutdown()) {
      // The session's own end shut the socket; not a connection failure.
      send_ch_.Release();
      return ErrSessionShutdown();
    }
    if (done < kHeaderSize) {
      logger_->Logf(base::LogLevel::kErr, "quillex: Failed to write header: %v", err);
    } else {
      logger_->Logf(base::LogLevel::kErr, "quillex: Failed to write body: %v", err);
    }
    // The send thread ends the session: this may be the receive thread,
    // which must not wait for its own end.
    send_ch_.Fail(err);
    return err;
  }
  send_ch_.Release();
  return base::Status::OK();
}

base::Status Session::WaitForSend(const Header& hdr) {
  bool committed = false;
  return SendFrame(hdr, nullptr, 0, /*wait=*/true, WriteDeadline(), &committed);
}

base::Status Session::SendNoWait(const Header& hdr) {
  bool committed = false;
  return SendFrame(hdr, nullptr, 0, /*wait=*/false, WriteDeadline(), &committed);
}

void Session::Send() {
  std::vector<SendItemPtr> batch;
  std::vector<uint32_t> pongs;
  base::Status failure;
  while (send_ch_.PopBatch(&batch, &pongs, &failure)) {
    // Ping replies go after the frames queued with them, so every frame
    // queued before a ping was answered precedes its reply on the wire.
    for (uint32_t id : pongs) {
      auto pong = std::make_shared<SendReady>();
      pong->hdr.Encode(kMsgPing, kFlagAck, 0, id);
      batch.push_back(std::move(pong));
    }
    base::Status st = WriteBatch(batch);
    for (auto& item : batch) {
      if (item->body.capacity > 0) send_ch_.GiveBuffer(std::move(item->body));
    }
    batch.clear();
    if (!st.ok()) {
      ExitErr(st);
      return;
    }
    send_ch_.EndBatch();
  }
  if (!failure.ok()) ExitErr(failure);
}

// Writes the frames of `batch` in order with as few system calls as the
// socket allows, completing each frame as soon as its last byte is out.
base::Status Session::WriteBatch(std::vector<SendItemPtr>& batch) {
  constexpr size_t kMaxIov = 128;
  size_t next = 0;                                   // first frame not completely written
  size_t done = batch.empty() ? 0 : batch[0]->skip;  // bytes of that frame already written
  while (next < batch.size()) {
    iovec iov[kMaxIov];
    size_t count = 0;
    for (size_t i = next; i < batch.size() && count + 2 <= kMaxIov; ++i) {
      SendReady& item = *batch[i];
      size_t skip = i == next ? done : item.skip;
      if (skip < kHeaderSize) {
        iov[count++] = {item.hdr.data() + skip, kHeaderSize - skip};
        skip = 0;
      } else {
        skip -= kHeaderSize;
      }
      if (item.body.size > skip)
        iov[count++] = {item.body.data.get() + skip, item.body.size - skip};
    }
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = count;
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      const base::Status err = SyscallError("write", errno);
      if (done < kHeaderSize) {
        logger_->Logf(base::LogLevel::kErr, "quillex: Failed to write header: %v", err);
      } else {
        logger_->Logf(base::LogLevel::kErr, "quillex: Failed to write body: %v", err);
      }
      send_ch_.Complete(*batch[next], err);
      for (size_t i = next + 1; i < batch.size(); ++i) {
        send_ch_.Complete(*batch[i], ErrSessionShutdown());
      }
      return err;
    }
    size_t left = static_cast<size_t>(n);
    while (left > 0) {
      const size_t rest = kHeaderSize + batch[next]->body.size - done;
      if (left < rest) {
        done += left;
        break;
      }
      left -= rest;
      send_ch_.Complete(*batch[next], base::Status::OK());
      ++next;
      done = next < batch.size() ? batch[next]->skip : 0;
    }
  }
  return base::Status::OK();
}

// ---- Receiving.

void Session::Recv() {
  base::Status err = RecvLoop();
  recv_done_ch_.Fire();
  if (!err.ok()) ExitErr(err);
}

base::Status Session::RecvLoop() {
  Header hdr;
  for (;;) {
    base::Status st = buf_read_.ReadFull(hdr.data(), kHeaderSize);
    if (!st.ok()) {
      const std::string& text = st.message();
      if (!IsEndOfStream(st) && !Contains(text, "closed") && !Contains(text, "reset by peer")) {
        logger_->Logf(base::LogLevel::kErr, "quillex: Failed to read header: %v", st);
      }
      return st;
    }
    if (hdr.Version() != kProtoVersion) {
      logger_->Logf(base::LogLevel::kErr, "quillex: Invalid protocol version: %d", hdr.Version());
      return ErrInvalidVersion();
    }
    switch (hdr.MsgType()) {
      case kMsgData:
      case kMsgWindowUpdate:
        st = HandleStreamMessage(hdr);
        break;
      case kMsgPing:
        st = HandlePing(hdr);
        break;
      case kMsgGoAway:
        st = HandleGoAway(hdr);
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
void Session::SendProtocolGoAway() {
  if (base::Status st = WaitForSend(GoAwayHeader(kGoAwayProtocolError)); !st.ok()) {
    logger_->Logf(base::LogLevel::kWarn, "quillex: failed to send go away: %v", st);
  }
}

base::Status Session::HandleStreamMessage(const Header& hdr) {
  const uint32_t id = hdr.StreamID();
  const uint16_t flags = hdr.Flags();
  if ((flags & kFlagSyn) != 0) VD_RETURN_IF_ERROR(IncomingStream(id));
  std::shared_ptr<Stream> stream;
  {
    std::lock_guard<std::mutex> lock(stream_lock_);
    if (auto it = streams_.find(id); it != streams_.end()) stream = it->second;
  }
  if (stream == nullptr) {
    if (hdr.MsgType() == kMsgData && hdr.Length() > 0) {
      logger_->Logf(base::LogLevel::kWarn, "quillex: Discarding data for stream: %d", id);
      if (base::Status st = buf_read_.Discard(hdr.Length()); !st.ok()) {
        logger_->Logf(base::LogLevel::kErr, "quillex: Failed to discard data: %v", st);
      }
    } else {
      logger_->Logf(base::LogLevel::kWarn, "quillex: frame for missing stream: %v", hdr.String());
    }
    return base::Status::OK();
  }
  base::Status st = hdr.MsgType() == kMsgWindowUpdate ? stream->IncrSendWindow(hdr, flags)
                                                     : stream->ReadData(hdr, flags, buf_read_);
  if (!st.ok()) {
    SendProtocolGoAway();
    return st;
  }
  return base::Status::OK();
}

base::Status Session::IncomingStream(uint32_t id) {
  if (local_go_away_.load() == 1) {
    Header rst;
    rst.Encode(kMsgWindowUpdate, kFlagRst, id, 0);
    return SendNoWait(rst);
  }
  std::shared_ptr<Stream> stream(new Stream(self_.lock(), id, kStreamSynReceived));
  std::unique_lock<std::mutex> lock(stream_lock_);
  if (streams_.count(id) > 0) {
    logger_->Log(base::LogLevel::kErr, "quillex: duplicate stream declared");
    lock.unlock();
    SendProtocolGoAway();
    return ErrDuplicateStream();
  }
  streams_[id] = stream;
  bool queued = false;
  {
    std::lock_guard<std::mutex> wait_lock(wait_lock_);
    if (accept_ch_.size() < static_cast<size_t>(config_.accept_backlog)) {
      accept_ch_.push_back(stream);
      queued = true;
      wait_cond_.notify_all();
    }
  }
  if (queued) return base::Status::OK();
  logger_->Log(base::LogLevel::kWarn, "quillex: backlog exceeded, forcing connection reset");
  streams_.erase(id);
  Header rst;
  rst.Encode(kMsgWindowUpdate, kFlagRst, id, 0);
  return SendNoWait(rst);
}

base::Status Session::HandlePing(const Header& hdr) {
  const uint32_t ping_id = hdr.Length();
  if ((hdr.Flags() & kFlagSyn) != 0) {
    base::Status st;
    if (send_ch_.TryAcquire()) {
      Header pong;
      pong.Encode(kMsgPing, kFlagAck, 0, ping_id);
      st = WriteDirect(pong, nullptr, 0, /*wait=*/false, WriteDeadline());
      if (!Is(st, ErrSessionShutdown())) st = base::Status::OK();  // logged, and ends the session
    } else {
      st = send_ch_.PushPong(ping_id);
    }
    if (!st.ok()) {
      logger_->Logf(base::LogLevel::kWarn, "quillex: failed to send ping reply: %v", st);
    }
    return base::Status::OK();
  }
  std::shared_ptr<std::atomic<bool>> fired;
  {
    std::lock_guard<std::mutex> lock(ping_lock_);
    if (auto it = pings_.find(ping_id); it != pings_.end()) {
      fired = std::move(it->second);
      pings_.erase(it);
    }
  }
  if (fired != nullptr) {
    std::lock_guard<std::mutex> lock(wait_lock_);
    fired->store(true);
    wait_cond_.notify_all();
  }
  return base::Status::OK();
}

base::Status Session::HandleGoAway(const Header& hdr) {
  switch (hdr.Length()) {
    case kGoAwayNormal:
      remote_go_away_.exchange(1);
      return base::Status::OK();
    case kGoAwayProtocolError:
      logger_->Log(base::LogLevel::kErr, "quillex: received protocol error go away");
      return base::Status::Error("quillex protocol error");
    case kGoAwayInternalError:
      logger_->Log(base::LogLevel::kErr, "quillex: received internal error go away");
      return base::Status::Error("remote quillex internal error");
    default:
      logger_->Log(base::LogLevel::kErr, "quillex: received unexpected go away");
      return base::Status::Error("unexpected go away received");
  }
}

}  // namespace mux
