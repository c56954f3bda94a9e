#include "mux/stream.h"

#include <algorithm>
#include <cstring>
#include <deque>

#include "base/format.h"

namespace mux {

namespace {

// Largest payload of one data frame this side writes: the default window,
// so each window update is answered by one frame (one system call on each
// side) instead of several; with a larger window it bounds the copy of a
// frame that has to queue. A receiver counts the bytes of a frame as they
// arrive, so a large frame does not hold back the update its first part
// earns.
constexpr size_t kMaxDataFrame = 256 * 1024;

// Bytes after which a waiting reader's buffer takes no further frame: the
// receive thread serves one stream at a time, and pings and other streams
// wait meanwhile.
constexpr size_t kMaxFill = 1 << 20;

// Data frames from this size on mark a bulk transfer, whose waiters spin
// longer (see SpinHorizon); request/reply messages stay below it.
constexpr size_t kBulkFrame = 64 * 1024;

// Frames one Write keeps queued beyond the one it waits for.
constexpr size_t kWriteDepth = 3;

int64_t ToNanos(Deadline t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

SteadyTime FromNanos(int64_t nanos) {
  if (nanos == 0) return SteadyTime::max();
  return SteadyTime(
      std::chrono::duration_cast<SteadyTime::duration>(std::chrono::nanoseconds(nanos)));
}

}  // namespace

Stream::Stream(std::shared_ptr<mux::Session> owner, uint32_t stream_id, StreamState initial)
    : session_(std::move(owner)), id_(stream_id), state_(initial) {}

Stream::~Stream() = default;

std::shared_ptr<mux::Session> Stream::Session() const { return session_->handle_.lock(); }
NetAddr Stream::LocalAddr() const { return session_->LocalAddr(); }
NetAddr Stream::RemoteAddr() const { return session_->RemoteAddr(); }

base::Status Stream::SetDeadline(Deadline t) {
  read_deadline_.store(ToNanos(t));
  write_deadline_.store(ToNanos(t));
  NotifyWaiting();  // waiters look at the new deadline
  return base::Status::OK();
}

base::Status Stream::SetReadDeadline(Deadline t) {
  read_deadline_.store(ToNanos(t));
  recv_notify_ch_.Post();
  return base::Status::OK();
}

base::Status Stream::SetWriteDeadline(Deadline t) {
  write_deadline_.store(ToNanos(t));
  send_notify_ch_.Post();
  return base::Status::OK();
}

void Stream::Shrink() {
  std::lock_guard<std::mutex> lock(recv_lock_);
  if (recv_writing_ || recv_start_ != recv_end_) return;
  std::vector<char>().swap(recv_buf_);
  recv_start_ = recv_end_ = 0;
}

void Stream::NoteFrame(size_t payload) {
  if (payload >= kBulkFrame) session_->bulk_.Extend();
}

void Stream::NotifyWaiting() {
  recv_notify_ch_.Post();
  send_notify_ch_.Post();
}

uint16_t Stream::SendFlags() {
  std::lock_guard<std::mutex> lock(state_lock_);
  switch (state_) {
    case kStreamInit:
      state_ = kStreamSynSent;
      return kFlagSyn;
    case kStreamSynReceived:
      state_ = kStreamEstablished;
      return kFlagAck;
    default:
      return 0;
  }
}

base::Status Stream::SendWindowUpdate(bool wait) {
  std::lock_guard<std::mutex> lock(control_hdr_lock_);
  const uint32_t max = session_->config_.max_stream_window_size;
  const uint32_t delta = max - recv_window_.load();
  const uint16_t flags = SendFlags();
  if (delta < max / 2 && flags == 0) return base::Status::OK();
  recv_window_.fetch_add(delta);
  Header hdr;
  hdr.Encode(kMsgWindowUpdate, flags, id_, delta);
  bool committed = false;
  base::Status st =
      session_->SendFrame(hdr, nullptr, 0, wait, session_->WriteDeadline(), &committed);
  // Never sent: take the increment back so a later read offers it again
  // instead of the window shrinking for good.
  if (!committed) recv_window_.fetch_sub(delta);
  return st;
}

void Stream::OfferWindowUpdate() {
  std::unique_lock<std::mutex> lock(control_hdr_lock_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const uint32_t max = session_->config_.max_stream_window_size;
  const uint32_t delta = max - recv_window_.load();
  if (delta < max / 2 || !session_->send_ch_.TryAcquire()) return;
  recv_window_.fetch_add(delta);
  Header hdr;
  hdr.Encode(kMsgWindowUpdate, 0, id_, delta);
  (void)session_->WriteDirect(hdr, nullptr, 0, /*wait=*/false, session_->WriteDeadline());
}

void Stream::SendClose() {
  std::lock_guard<std::mutex> lock(control_hdr_lock_);
  Header hdr;
  hdr.Encode(kMsgWindowUpdate, SendFlags() | kFlagFin, id_, 0);
  (void)session_->WaitForSend(hdr);  // the outcome does not change Close
}

base::Status Stream::Close() {
  bool close_stream = false;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    switch (state_) {
      case kStreamSynSent:
      case kStreamSynReceived:
      case kStreamEstablished:
        state_ = kStreamLocalClose;
        break;
      case kStreamRemoteClose:
        state_ = kStreamClosed;
        close_stream = true;
        break;
      default:  // already closed or reset; kStreamInit is never handed out
        return base::Status::OK();
    }
  }
  SendClose();
  NotifyWaiting();
  if (close_stream) session_->CloseStream(id_);
  return base::Status::OK();
}

base::Status Stream::Reset() {
  uint16_t flags = kFlagRst;
  {
    std::lock_guard<std::mutex> control(control_hdr_lock_);
    {
      std::lock_guard<std::mutex> lock(state_lock_);
      switch (state_) {
        case kStreamClosed:
        case kStreamReset:
          return base::Status::OK();
        case kStreamSynReceived:
          flags |= kFlagAck;  // the acknowledgement was still due
          break;
        default:
          break;
      }
      state_ = kStreamReset;
    }
    Header hdr;
    hdr.Encode(kMsgWindowUpdate, flags, id_, 0);
    (void)session_->WaitForSend(hdr);  // a failure ends the session, which ends the peer's waits
  }
  session_->CloseStream(id_);
  NotifyWaiting();
  return base::Status::OK();
}

void Stream::ForceClose() {
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    state_ = kStreamClosed;
  }
  NotifyWaiting();
}

base::Status Stream::ProcessFlags(uint16_t flags) {
  bool close_stream = false;
  bool notify = false;
  base::Status result;
  {
    std::lock_guard<std::mutex> lock(state_lock_);
    if ((flags & kFlagAck) != 0) {
      if (state_ == kStreamSynSent) state_ = kStreamEstablished;
      session_->EstablishStream(id_);
    }
    if ((flags & kFlagFin) != 0) {
      switch (state_) {
        case kStreamSynSent:
        case kStreamSynReceived:
        case kStreamEstablished:
          state_ = kStreamRemoteClose;
          notify = true;
          break;
        case kStreamLocalClose:
          state_ = kStreamClosed;
          close_stream = true;
          notify = true;
          break;
        default:
          session_->logger_->Logf(base::LogLevel::kErr, "quillex: unexpected FIN flag in state %d",
                                  static_cast<int>(state_));
          result = ErrUnexpectedFlag();
          break;
      }
    }
    if (result.ok() && (flags & kFlagRst) != 0) {
      state_ = kStreamReset;
      close_stream = true;
      notify = true;
    }
  }
  // Waiters are woken once the stream has left the session's table, so one
  // that sees the stream end also finds it gone from NumStreams.
  if (close_stream) session_->CloseStream(id_);
  if (notify) NotifyWaiting();
  return result;
}

base::Status Stream::IncrSendWindow(const Header& hdr, uint16_t flags) {
  VD_RETURN_IF_ERROR(ProcessFlags(flags));
  send_window_.fetch_add(hdr.Length());
  // A writer whose loan is still being served sleeps on; it is woken when
  // its bytes are out or the loan cannot go on.
  if (!ServeLoan()) send_notify_ch_.Post();
  return base::Status::OK();
}

bool Stream::ServeLoan() {
  WriteLoan* loan = nullptr;
  {
    std::lock_guard<std::mutex> lock(loan_lock_);
    if (loan_ == nullptr || loan_->busy) return false;
    loan = loan_;
    loan->busy = true;
  }
  bool open = true;
  while (loan->sent < loan->n && loan->err.ok()) {
    {
      std::lock_guard<std::mutex> lock(state_lock_);
      open = state_ != kStreamLocalClose && state_ != kStreamClosed && state_ != kStreamReset;
    }
    const uint32_t window = send_window_.load();
    // Only a socket that takes the frame at once: the receive thread never
    // waits for the writer role or for room.
    if (!open || window == 0 || !session_->send_ch_.TryAcquire()) break;
    const size_t k = std::min({static_cast<size_t>(window), loan->n - loan->sent, kMaxDataFrame});
    NoteFrame(k);
    Header hdr;
    hdr.Encode(kMsgData, SendFlags(), id_, static_cast<uint32_t>(k));
    loan->err = session_->WriteDirect(hdr, loan->p + loan->sent, k, /*wait=*/false,
                                      session_->WriteDeadline());
    if (!loan->err.ok()) break;
    send_window_.fetch_sub(static_cast<uint32_t>(k));  // committed: the frame goes out whole
    loan->sent += k;
  }
  // The loan stays for the next update while the window alone stopped it.
  const bool keep = open && loan->sent < loan->n && loan->err.ok() && send_window_.load() == 0;
  {
    std::lock_guard<std::mutex> lock(loan_lock_);
    loan->busy = false;  // the writer may take it back from here on
    if (!keep) loan_ = nullptr;
  }
  loan_done_.notify_all();
  return keep;
}

base::Status Stream::ReadData(const Header& hdr, uint16_t flags, BufferedReader& reader) {
  // An opening or acknowledging flag counts before the payload, an ending
  // one (FIN, RST) only once the payload is stored: a reader woken by the
  // end of the stream must find the bytes its last frame carried.
  constexpr uint16_t kEnding = kFlagFin | kFlagRst;
  VD_RETURN_IF_ERROR(ProcessFlags(flags & ~kEnding));
  VD_RETURN_IF_ERROR(StoreData(hdr, reader));
  return ProcessFlags(flags & kEnding);
}

base::Status Stream::StoreData(const Header& hdr, BufferedReader& reader) {
  uint32_t length = hdr.Length();
  if (length == 0) return base::Status::OK();
  const uint32_t remain = recv_window_.load();
  if (length > remain) {
    session_->logger_->Logf(base::LogLevel::kErr,
                            "quillex: receive window exceeded (stream: %d, remain: %d, recv: %d)",
                            id_, remain, length);
    return ErrRecvWindowExceeded();
  }
  NoteFrame(length);
  ReadTarget* target = nullptr;
  {
    std::lock_guard<std::mutex> lock(recv_lock_);
    if (target_ != nullptr && recv_start_ == recv_end_) {
      target = target_;
      target_ = nullptr;
      target->filling = true;
    }
  }
  if (target != nullptr) {
    VD_RETURN_IF_ERROR(FillTarget(target, &length, reader));
    if (length == 0) return base::Status::OK();
  }
  char* dst = nullptr;
  {
    std::lock_guard<std::mutex> lock(recv_lock_);
    if (recv_start_ == recv_end_) recv_start_ = recv_end_ = 0;
    const size_t unread = recv_end_ - recv_start_;
    if (recv_buf_.size() - recv_end_ < length) {
      if (unread + length <= recv_buf_.size()) {
        if (unread > 0) std::memmove(recv_buf_.data(), recv_buf_.data() + recv_start_, unread);
      } else {
        std::vector<char> grown(std::max(unread + length, 2 * recv_buf_.size()));
        if (unread > 0) std::memcpy(grown.data(), recv_buf_.data() + recv_start_, unread);
        recv_buf_.swap(grown);
      }
      recv_start_ = 0;
      recv_end_ = unread;
    }
    recv_writing_ = true;
    dst = recv_buf_.data() + recv_end_;
  }
  // Readers only consume below recv_end_, so the payload goes in unlocked.
  base::Status st = reader.ReadFull(dst, length);
  {
    // Publishing the bytes and shrinking the window happen under one lock,
    // so a reader that takes them sees the window that counts them;
    // otherwise its update could miss them and the stream would stall.
    std::lock_guard<std::mutex> lock(recv_lock_);
    recv_writing_ = false;
    if (st.ok()) {
      recv_end_ += length;
      recv_window_.fetch_sub(length);
    }
  }
  if (!st.ok()) {
    session_->logger_->Logf(base::LogLevel::kErr, "quillex: Failed to read stream data: %v", st);
    return st;
  }
  recv_notify_ch_.Post();
  return base::Status::OK();
}

base::Status Stream::FillTarget(ReadTarget* target, uint32_t* length, BufferedReader& reader) {
  base::Status st;
  for (;;) {
    size_t got = 0;
    const size_t room = target->n - target->got;
    st = reader.ReadAvailable(target->buf + target->got, std::min<size_t>(*length, room), &got);
    // Counted before the reader can take the bytes, so its own window
    // update after the read covers them.
    recv_window_.fetch_sub(static_cast<uint32_t>(got));
    target->got += got;
    *length -= static_cast<uint32_t>(got);
    if (!st.ok()) break;
    if (got > 0) OfferWindowUpdate();
    if (target->got == target->n) break;
    if (*length > 0) {
      // The frame is on its way: wait for the rest rather than hand the
      // reader a part and copy the rest twice.
      if (!reader.WaitReadable(target->abandon)) break;
      continue;
    }
    // The frame went in whole and the buffer has room: a plain data frame
    // of this stream that is already there goes in too, so one wake-up of
    // the reader hands over what the connection holds. Anything else
    // (flags, another stream, a frame beyond the window) is left to the
    // receive loop.
    if (target->got >= kMaxFill) break;
    const char* next = reader.PeekAvailable(kHeaderSize);
    if (next == nullptr) break;
    Header hdr;
    std::memcpy(hdr.data(), next, kHeaderSize);
    if (hdr.Version() != kProtoVersion || hdr.MsgType() != kMsgData || hdr.Flags() != 0 ||
        hdr.StreamID() != id_ || hdr.Length() == 0 || hdr.Length() > recv_window_.load()) {
      break;
    }
    reader.Skip(kHeaderSize);
    *length = hdr.Length();
    NoteFrame(*length);
  }
  {
    std::lock_guard<std::mutex> lock(recv_lock_);
    target->filling = false;  // the reader may return from here on
  }
  target_done_.notify_all();
  recv_notify_ch_.Post();
  if (!st.ok()) {
    if (IsEndOfStream(st)) st = UnexpectedEndOfStream();  // always inside a frame
    session_->logger_->Logf(base::LogLevel::kErr, "quillex: Failed to read stream data: %v", st);
    return st;
  }
  return base::Status::OK();
}

size_t Stream::Reclaim(ReadTarget* lent, bool timed_out) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(recv_lock_);
      if (target_ == lent) target_ = nullptr;  // not used
      if (!lent->filling) return lent->got;
    }
    // The receive thread is putting a frame in; that ends once the frame is
    // in, or early when the reader must go: its deadline passed or the
    // stream ended.
    bool leave = timed_out || std::chrono::steady_clock::now() >= FromNanos(read_deadline_.load());
    if (!leave) {
      std::lock_guard<std::mutex> lock(state_lock_);
      leave =
          state_ != kStreamSynSent && state_ != kStreamSynReceived && state_ != kStreamEstablished;
    }
    if (leave) {
      std::unique_lock<std::mutex> lock(recv_lock_);
      lent->abandon.store(true);
      target_done_.wait(lock, [&] { return !lent->filling; });
      return lent->got;
    }
    timed_out = !recv_notify_ch_.Wait(FromNanos(read_deadline_.load()), &read_gate_, &session_->bulk_);
  }
}

bool Stream::BufferedEmpty() {
  std::lock_guard<std::mutex> lock(recv_lock_);
  return recv_start_ == recv_end_;
}

base::Result<size_t> Stream::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(state_lock_);
      switch (state_) {
        case kStreamLocalClose:
        case kStreamRemoteClose:
        case kStreamClosed:
          if (BufferedEmpty()) {
            recv_notify_ch_.Post();
            return size_t{0};
          }
          break;
        case kStreamReset:
          recv_notify_ch_.Post();
          return ErrConnectionReset();
        default:
          break;
      }
    }
    size_t got = 0;
    ReadTarget lent{buf, n};
    bool lending = false;
    {
      std::lock_guard<std::mutex> lock(recv_lock_);
      if (recv_end_ > recv_start_) {
        got = std::min(n, recv_end_ - recv_start_);
        std::memcpy(buf, recv_buf_.data() + recv_start_, got);
        recv_start_ += got;
      } else if (target_ == nullptr) {
        target_ = &lent;
        lending = true;
      }
    }
    bool woke = true;
    if (got == 0) {
      woke = recv_notify_ch_.Wait(FromNanos(read_deadline_.load()), &read_gate_, &session_->bulk_);
      if (lending) got = Reclaim(&lent, !woke);
    }
    if (got > 0) {
      // Every byte just taken is already counted in recv_window_ (ReadData
      // publishes data and shrinks the window in one step), so the update
      // below covers it. It is not waited for: its outcome could not take
      // back bytes handed out, and the session's end shows up on the next
      // call anyway.
      (void)SendWindowUpdate(/*wait=*/false);
      recv_notify_ch_.Post();
      return got;
    }
    if (!woke) {
      recv_notify_ch_.Post();
      return ErrTimeout();
    }
  }
}

base::Status Stream::Write(const char* p, size_t n) {
  size_t written = 0;
  return Write(p, n, &written);
}

base::Status Stream::Write(const char* p, size_t n, size_t* written) {
  *written = 0;
  std::lock_guard<std::mutex> lock(send_lock_);
  // Frames written by this thread are done when write returns. Frames that
  // had to queue behind another writer are confirmed in order, with up to
  // kWriteDepth of them queued ahead of the one being confirmed, so the send
  // thread always has work.
  struct Pending {
    SendItemPtr item;
    size_t n = 0;
    SteadyTime deadline;
  };
  std::deque<Pending> pending;
  auto confirm_oldest = [&] {
    Pending& oldest = pending.front();
    base::Status st = session_->send_ch_.Wait(*oldest.item, oldest.deadline);
    if (st.ok()) *written += oldest.n;
    pending.pop_front();
    return st;
  };
  size_t sent = 0;
  base::Status err;
  while (sent < n && err.ok()) {
    Pending next;
    err = WriteFrame(p + sent, n - sent, &next.item, &next.n, &next.deadline);
    if (!err.ok()) {
      // Frames written from a loan before it failed are out all the same;
      // being written by the receive thread, nothing queued precedes them.
      if (next.n > 0 && pending.empty()) *written += next.n;
      break;
    }
    sent += next.n;
    if (next.item == nullptr) {
      // Written by this thread, so every frame queued before it is out.
      while (err.ok() && !pending.empty()) err = confirm_oldest();
      if (err.ok()) *written += next.n;
      continue;
    }
    pending.push_back(std::move(next));
    if (pending.size() > kWriteDepth) err = confirm_oldest();
  }
  while (err.ok() && !pending.empty()) err = confirm_oldest();
  return err;
}

base::Status Stream::WriteFrame(const char* p, size_t size, SendItemPtr* queued, size_t* n,
                           SteadyTime* deadline) {
  *n = 0;
  uint32_t window = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(state_lock_);
      if (state_ == kStreamLocalClose || state_ == kStreamClosed) return ErrStreamClosed();
      if (state_ == kStreamReset) return ErrConnectionReset();
    }
    window = send_window_.load();
    if (window > 0) break;
    // Out of window: lend the bytes, so the receive thread writes them the
    // moment a window update arrives, and take them back when woken.
    WriteLoan loan;
    loan.p = p;
    loan.n = size;
    {
      std::lock_guard<std::mutex> lock(loan_lock_);
      loan_ = &loan;
    }
    bool woke = true;
    // No spinning: the receive thread carries on without this thread.
    if (send_window_.load() == 0) {
      woke = send_notify_ch_.Wait(FromNanos(write_deadline_.load()));
    }
    {
      std::unique_lock<std::mutex> lock(loan_lock_);
      loan_done_.wait(lock, [&] { return !loan.busy; });
      if (loan_ == &loan) loan_ = nullptr;
    }
    if (loan.sent > 0 || !loan.err.ok()) {
      *n = loan.sent;
      return loan.err;
    }
    if (!woke) return ErrTimeout();
  }
  const uint16_t flags = SendFlags();
  const size_t k = std::min({static_cast<size_t>(window), size, kMaxDataFrame});
  NoteFrame(k);
  Header hdr;
  hdr.Encode(kMsgData, flags, id_, static_cast<uint32_t>(k));
  *deadline = session_->WriteDeadline();
  bool committed = false;
  base::Status st = session_->SendFrame(hdr, p, k, /*wait=*/true, *deadline, &committed, queued);
  // A committed frame goes out whether or not this writer saw it finish,
  // so the window shrinks by it.
  if (committed) send_window_.fetch_sub(static_cast<uint32_t>(k));
  if (!st.ok()) return st;
  *n = k;
  return base::Status::OK();
}

}  // namespace mux
