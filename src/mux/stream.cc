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

Stream::Stream(std::shared_ptr<mux::Session> owner, uint32_t stream_id, streamState initial)
    : session(std::move(owner)), id(stream_id), state(initial) {}

Stream::~Stream() = default;

std::shared_ptr<mux::Session> Stream::Session() const { return session->handle_.lock(); }
NetAddr Stream::LocalAddr() const { return session->LocalAddr(); }
NetAddr Stream::RemoteAddr() const { return session->RemoteAddr(); }

base::Status Stream::SetDeadline(Deadline t) {
  readDeadline.store(ToNanos(t));
  writeDeadline.store(ToNanos(t));
  notifyWaiting();  // waiters look at the new deadline
  return base::Status::OK();
}

base::Status Stream::SetReadDeadline(Deadline t) {
  readDeadline.store(ToNanos(t));
  recvNotifyCh.Post();
  return base::Status::OK();
}

base::Status Stream::SetWriteDeadline(Deadline t) {
  writeDeadline.store(ToNanos(t));
  sendNotifyCh.Post();
  return base::Status::OK();
}

void Stream::Shrink() {
  std::lock_guard<std::mutex> lock(recvLock);
  if (recvWriting || recvStart != recvEnd) return;
  std::vector<char>().swap(recvBuf);
  recvStart = recvEnd = 0;
}

void Stream::noteFrame(size_t payload) {
  if (payload >= kBulkFrame) session->bulk_.Extend();
}

void Stream::notifyWaiting() {
  recvNotifyCh.Post();
  sendNotifyCh.Post();
}

uint16_t Stream::sendFlags() {
  std::lock_guard<std::mutex> lock(stateLock);
  switch (state) {
    case StreamInit:
      state = StreamSynSent;
      return FlagSYN;
    case StreamSynReceived:
      state = StreamEstablished;
      return FlagACK;
    default:
      return 0;
  }
}

base::Status Stream::sendWindowUpdate(bool wait) {
  std::lock_guard<std::mutex> lock(controlHdrLock);
  const uint32_t max = session->config.MaxStreamWindowSize;
  const uint32_t delta = max - recvWindow.load();
  const uint16_t flags = sendFlags();
  if (delta < max / 2 && flags == 0) return base::Status::OK();
  recvWindow.fetch_add(delta);
  header hdr;
  hdr.encode(MsgWindowUpdate, flags, id, delta);
  bool committed = false;
  base::Status st = session->sendFrame(hdr, nullptr, 0, wait, session->writeDeadline(), &committed);
  // Never sent: take the increment back so a later read offers it again
  // instead of the window shrinking for good.
  if (!committed) recvWindow.fetch_sub(delta);
  return st;
}

void Stream::offerWindowUpdate() {
  std::unique_lock<std::mutex> lock(controlHdrLock, std::try_to_lock);
  if (!lock.owns_lock()) return;
  const uint32_t max = session->config.MaxStreamWindowSize;
  const uint32_t delta = max - recvWindow.load();
  if (delta < max / 2 || !session->sendCh.TryAcquire()) return;
  recvWindow.fetch_add(delta);
  header hdr;
  hdr.encode(MsgWindowUpdate, 0, id, delta);
  (void)session->writeDirect(hdr, nullptr, 0, /*wait=*/false, session->writeDeadline());
}

void Stream::sendClose() {
  std::lock_guard<std::mutex> lock(controlHdrLock);
  header hdr;
  hdr.encode(MsgWindowUpdate, sendFlags() | FlagFIN, id, 0);
  (void)session->waitForSend(hdr);  // the outcome does not change Close
}

base::Status Stream::Close() {
  bool close_stream = false;
  {
    std::lock_guard<std::mutex> lock(stateLock);
    switch (state) {
      case StreamSynSent:
      case StreamSynReceived:
      case StreamEstablished:
        state = StreamLocalClose;
        break;
      case StreamRemoteClose:
        state = StreamClosed;
        close_stream = true;
        break;
      default:  // already closed or reset; StreamInit is never handed out
        return base::Status::OK();
    }
  }
  sendClose();
  notifyWaiting();
  if (close_stream) session->closeStream(id);
  return base::Status::OK();
}

base::Status Stream::Reset() {
  uint16_t flags = FlagRST;
  {
    std::lock_guard<std::mutex> control(controlHdrLock);
    {
      std::lock_guard<std::mutex> lock(stateLock);
      switch (state) {
        case StreamClosed:
        case StreamReset:
          return base::Status::OK();
        case StreamSynReceived:
          flags |= FlagACK;  // the acknowledgement was still due
          break;
        default:
          break;
      }
      state = StreamReset;
    }
    header hdr;
    hdr.encode(MsgWindowUpdate, flags, id, 0);
    (void)session->waitForSend(hdr);  // a failure ends the session, which ends the peer's waits
  }
  session->closeStream(id);
  notifyWaiting();
  return base::Status::OK();
}

void Stream::forceClose() {
  {
    std::lock_guard<std::mutex> lock(stateLock);
    state = StreamClosed;
  }
  notifyWaiting();
}

base::Status Stream::processFlags(uint16_t flags) {
  bool close_stream = false;
  bool notify = false;
  base::Status result;
  {
    std::lock_guard<std::mutex> lock(stateLock);
    if ((flags & FlagACK) != 0) {
      if (state == StreamSynSent) state = StreamEstablished;
      session->establishStream(id);
    }
    if ((flags & FlagFIN) != 0) {
      switch (state) {
        case StreamSynSent:
        case StreamSynReceived:
        case StreamEstablished:
          state = StreamRemoteClose;
          notify = true;
          break;
        case StreamLocalClose:
          state = StreamClosed;
          close_stream = true;
          notify = true;
          break;
        default:
          session->logger->Logf(base::LogLevel::kErr, "quillex: unexpected FIN flag in state %d",
                                static_cast<int>(state));
          result = ErrUnexpectedFlag();
          break;
      }
    }
    if (result.ok() && (flags & FlagRST) != 0) {
      state = StreamReset;
      close_stream = true;
      notify = true;
    }
  }
  // Waiters are woken once the stream has left the session's table, so one
  // that sees the stream end also finds it gone from NumStreams.
  if (close_stream) session->closeStream(id);
  if (notify) notifyWaiting();
  return result;
}

base::Status Stream::incrSendWindow(const header& hdr, uint16_t flags) {
  VD_RETURN_IF_ERROR(processFlags(flags));
  sendWindow.fetch_add(hdr.Length());
  // A writer whose loan is still being served sleeps on; it is woken when
  // its bytes are out or the loan cannot go on.
  if (!serveLoan()) sendNotifyCh.Post();
  return base::Status::OK();
}

bool Stream::serveLoan() {
  WriteLoan* loan = nullptr;
  {
    std::lock_guard<std::mutex> lock(loanLock_);
    if (loan_ == nullptr || loan_->busy) return false;
    loan = loan_;
    loan->busy = true;
  }
  bool open = true;
  while (loan->sent < loan->n && loan->err.ok()) {
    {
      std::lock_guard<std::mutex> lock(stateLock);
      open = state != StreamLocalClose && state != StreamClosed && state != StreamReset;
    }
    const uint32_t window = sendWindow.load();
    // Only a socket that takes the frame at once: the receive thread never
    // waits for the writer role or for room.
    if (!open || window == 0 || !session->sendCh.TryAcquire()) break;
    const size_t k = std::min({static_cast<size_t>(window), loan->n - loan->sent, kMaxDataFrame});
    noteFrame(k);
    header hdr;
    hdr.encode(MsgData, sendFlags(), id, static_cast<uint32_t>(k));
    loan->err = session->writeDirect(hdr, loan->p + loan->sent, k, /*wait=*/false,
                                     session->writeDeadline());
    if (!loan->err.ok()) break;
    sendWindow.fetch_sub(static_cast<uint32_t>(k));  // committed: the frame goes out whole
    loan->sent += k;
  }
  // The loan stays for the next update while the window alone stopped it.
  const bool keep = open && loan->sent < loan->n && loan->err.ok() && sendWindow.load() == 0;
  {
    std::lock_guard<std::mutex> lock(loanLock_);
    loan->busy = false;  // the writer may take it back from here on
    if (!keep) loan_ = nullptr;
  }
  loanDone_.notify_all();
  return keep;
}

base::Status Stream::readData(const header& hdr, uint16_t flags, BufferedReader& reader) {
  // An opening or acknowledging flag counts before the payload, an ending
  // one (FIN, RST) only once the payload is stored: a reader woken by the
  // end of the stream must find the bytes its last frame carried.
  constexpr uint16_t kEnding = FlagFIN | FlagRST;
  VD_RETURN_IF_ERROR(processFlags(flags & ~kEnding));
  VD_RETURN_IF_ERROR(storeData(hdr, reader));
  return processFlags(flags & kEnding);
}

base::Status Stream::storeData(const header& hdr, BufferedReader& reader) {
  uint32_t length = hdr.Length();
  if (length == 0) return base::Status::OK();
  const uint32_t remain = recvWindow.load();
  if (length > remain) {
    session->logger->Logf(base::LogLevel::kErr,
                          "quillex: receive window exceeded (stream: %d, remain: %d, recv: %d)", id,
                          remain, length);
    return ErrRecvWindowExceeded();
  }
  noteFrame(length);
  ReadTarget* target = nullptr;
  {
    std::lock_guard<std::mutex> lock(recvLock);
    if (target_ != nullptr && recvStart == recvEnd) {
      target = target_;
      target_ = nullptr;
      target->filling = true;
    }
  }
  if (target != nullptr) {
    VD_RETURN_IF_ERROR(fillTarget(target, &length, reader));
    if (length == 0) return base::Status::OK();
  }
  char* dst = nullptr;
  {
    std::lock_guard<std::mutex> lock(recvLock);
    if (recvStart == recvEnd) recvStart = recvEnd = 0;
    const size_t unread = recvEnd - recvStart;
    if (recvBuf.size() - recvEnd < length) {
      if (unread + length <= recvBuf.size()) {
        if (unread > 0) std::memmove(recvBuf.data(), recvBuf.data() + recvStart, unread);
      } else {
        std::vector<char> grown(std::max(unread + length, 2 * recvBuf.size()));
        if (unread > 0) std::memcpy(grown.data(), recvBuf.data() + recvStart, unread);
        recvBuf.swap(grown);
      }
      recvStart = 0;
      recvEnd = unread;
    }
    recvWriting = true;
    dst = recvBuf.data() + recvEnd;
  }
  // Readers only consume below recvEnd, so the payload goes in unlocked.
  base::Status st = reader.ReadFull(dst, length);
  {
    // Publishing the bytes and shrinking the window happen under one lock,
    // so a reader that takes them sees the window that counts them;
    // otherwise its update could miss them and the stream would stall.
    std::lock_guard<std::mutex> lock(recvLock);
    recvWriting = false;
    if (st.ok()) {
      recvEnd += length;
      recvWindow.fetch_sub(length);
    }
  }
  if (!st.ok()) {
    session->logger->Logf(base::LogLevel::kErr, "quillex: Failed to read stream data: %v", st);
    return st;
  }
  recvNotifyCh.Post();
  return base::Status::OK();
}

base::Status Stream::fillTarget(ReadTarget* target, uint32_t* length, BufferedReader& reader) {
  base::Status st;
  for (;;) {
    size_t got = 0;
    const size_t room = target->n - target->got;
    st = reader.ReadAvailable(target->buf + target->got, std::min<size_t>(*length, room), &got);
    // Counted before the reader can take the bytes, so its own window
    // update after the read covers them.
    recvWindow.fetch_sub(static_cast<uint32_t>(got));
    target->got += got;
    *length -= static_cast<uint32_t>(got);
    if (!st.ok()) break;
    if (got > 0) offerWindowUpdate();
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
    const char* next = reader.PeekAvailable(headerSize);
    if (next == nullptr) break;
    header hdr;
    std::memcpy(hdr.data(), next, headerSize);
    if (hdr.Version() != protoVersion || hdr.MsgType() != MsgData || hdr.Flags() != 0 ||
        hdr.StreamID() != id || hdr.Length() == 0 || hdr.Length() > recvWindow.load()) {
      break;
    }
    reader.Skip(headerSize);
    *length = hdr.Length();
    noteFrame(*length);
  }
  {
    std::lock_guard<std::mutex> lock(recvLock);
    target->filling = false;  // the reader may return from here on
  }
  targetDone_.notify_all();
  recvNotifyCh.Post();
  if (!st.ok()) {
    if (IsEndOfStream(st)) st = UnexpectedEndOfStream();  // always inside a frame
    session->logger->Logf(base::LogLevel::kErr, "quillex: Failed to read stream data: %v", st);
    return st;
  }
  return base::Status::OK();
}

size_t Stream::reclaim(ReadTarget* lent, bool timed_out) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(recvLock);
      if (target_ == lent) target_ = nullptr;  // not used
      if (!lent->filling) return lent->got;
    }
    // The receive thread is putting a frame in; that ends once the frame is
    // in, or early when the reader must go: its deadline passed or the
    // stream ended.
    bool leave = timed_out || std::chrono::steady_clock::now() >= FromNanos(readDeadline.load());
    if (!leave) {
      std::lock_guard<std::mutex> lock(stateLock);
      leave = state != StreamSynSent && state != StreamSynReceived && state != StreamEstablished;
    }
    if (leave) {
      std::unique_lock<std::mutex> lock(recvLock);
      lent->abandon.store(true);
      targetDone_.wait(lock, [&] { return !lent->filling; });
      return lent->got;
    }
    timed_out = !recvNotifyCh.Wait(FromNanos(readDeadline.load()), true, &session->bulk_);
  }
}

bool Stream::bufferedEmpty() {
  std::lock_guard<std::mutex> lock(recvLock);
  return recvStart == recvEnd;
}

base::Result<size_t> Stream::Read(char* buf, size_t n) {
  if (n == 0) return size_t{0};
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(stateLock);
      switch (state) {
        case StreamLocalClose:
        case StreamRemoteClose:
        case StreamClosed:
          if (bufferedEmpty()) {
            recvNotifyCh.Post();
            return size_t{0};
          }
          break;
        case StreamReset:
          recvNotifyCh.Post();
          return ErrConnectionReset();
        default:
          break;
      }
    }
    size_t got = 0;
    ReadTarget lent{buf, n};
    bool lending = false;
    {
      std::lock_guard<std::mutex> lock(recvLock);
      if (recvEnd > recvStart) {
        got = std::min(n, recvEnd - recvStart);
        std::memcpy(buf, recvBuf.data() + recvStart, got);
        recvStart += got;
      } else if (target_ == nullptr) {
        target_ = &lent;
        lending = true;
      }
    }
    bool woke = true;
    if (got == 0) {
      woke = recvNotifyCh.Wait(FromNanos(readDeadline.load()), true, &session->bulk_);
      if (lending) got = reclaim(&lent, !woke);
    }
    if (got > 0) {
      // Every byte just taken is already counted in recvWindow (readData
      // publishes data and shrinks the window in one step), so the update
      // below covers it. It is not waited for: its outcome could not take
      // back bytes handed out, and the session's end shows up on the next
      // call anyway.
      (void)sendWindowUpdate(/*wait=*/false);
      recvNotifyCh.Post();
      return got;
    }
    if (!woke) {
      recvNotifyCh.Post();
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
  std::lock_guard<std::mutex> lock(sendLock);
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
    base::Status st = session->sendCh.Wait(*oldest.item, oldest.deadline);
    if (st.ok()) *written += oldest.n;
    pending.pop_front();
    return st;
  };
  size_t sent = 0;
  base::Status err;
  while (sent < n && err.ok()) {
    Pending next;
    err = write(p + sent, n - sent, &next.item, &next.n, &next.deadline);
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

base::Status Stream::write(const char* p, size_t size, SendItemPtr* queued, size_t* n,
                           SteadyTime* deadline) {
  *n = 0;
  uint32_t window = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(stateLock);
      if (state == StreamLocalClose || state == StreamClosed) return ErrStreamClosed();
      if (state == StreamReset) return ErrConnectionReset();
    }
    window = sendWindow.load();
    if (window > 0) break;
    // Out of window: lend the bytes, so the receive thread writes them the
    // moment a window update arrives, and take them back when woken.
    WriteLoan loan;
    loan.p = p;
    loan.n = size;
    {
      std::lock_guard<std::mutex> lock(loanLock_);
      loan_ = &loan;
    }
    bool woke = true;
    // No spinning: the receive thread carries on without this thread.
    if (sendWindow.load() == 0) {
      woke = sendNotifyCh.Wait(FromNanos(writeDeadline.load()), /*spin=*/false);
    }
    {
      std::unique_lock<std::mutex> lock(loanLock_);
      loanDone_.wait(lock, [&] { return !loan.busy; });
      if (loan_ == &loan) loan_ = nullptr;
    }
    if (loan.sent > 0 || !loan.err.ok()) {
      *n = loan.sent;
      return loan.err;
    }
    if (!woke) return ErrTimeout();
  }
  const uint16_t flags = sendFlags();
  const size_t k = std::min({static_cast<size_t>(window), size, kMaxDataFrame});
  noteFrame(k);
  header hdr;
  hdr.encode(MsgData, flags, id, static_cast<uint32_t>(k));
  *deadline = session->writeDeadline();
  bool committed = false;
  base::Status st = session->sendFrame(hdr, p, k, /*wait=*/true, *deadline, &committed, queued);
  // A committed frame goes out whether or not this writer saw it finish,
  // so the window shrinks by it.
  if (committed) sendWindow.fetch_sub(static_cast<uint32_t>(k));
  if (!st.ok()) return st;
  *n = k;
  return base::Status::OK();
}

}  // namespace mux
