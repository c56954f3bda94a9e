#include "serving/broker.h"

#include <cstring>
#include <utility>

#include "base/format.h"

namespace serving {
namespace {

// Reads exactly 4 bytes: "EOF" when the stream ends before the first byte,
// "unexpected EOF" when it ends inside them.
base::Result<uint32_t> ReadId(base::Conn& conn) {
  unsigned char b[4];
  size_t have = 0;
  while (have < sizeof b) {
    base::Result<size_t> n = conn.Read(reinterpret_cast<char*>(b) + have, sizeof b - have);
    if (!n.ok()) return n.status();
    if (*n == 0) return base::Status::Error(have == 0 ? "EOF" : "unexpected EOF");
    have += *n;
  }
  return uint32_t{b[0]} | uint32_t{b[1]} << 8 | uint32_t{b[2]} << 16 | uint32_t{b[3]} << 24;
}

// ReadId within `limit`: a peer that opens a stream and stays silent
// (or never acknowledges one) must not hold the caller for ever. The
// deadline is lifted afterwards, as the stream then carries RPC traffic
// that may legitimately pause for as long as it likes.
base::Result<uint32_t> ReadIdWithin(mux::Stream& stream, std::chrono::nanoseconds limit) {
  static_cast<void>(stream.SetReadDeadline(std::chrono::steady_clock::now() + limit));
  base::Result<uint32_t> id = ReadId(stream);
  static_cast<void>(stream.SetReadDeadline(mux::Deadline{}));
  return id;
}

base::Status WriteId(base::Conn& conn, uint32_t id) {
  const char b[4] = {static_cast<char>(id & 0xff), static_cast<char>((id >> 8) & 0xff),
                     static_cast<char>((id >> 16) & 0xff), static_cast<char>((id >> 24) & 0xff)};
  return conn.Write(b, sizeof b);
}

}  // namespace

std::shared_ptr<MuxBroker> MuxBroker::New(std::shared_ptr<mux::Session> session, TaskGroup* tasks,
                                          base::Logger* log, BrokerOptions options) {
  return std::shared_ptr<MuxBroker>(new MuxBroker(std::move(session), tasks, log, options));
}

MuxBroker::MuxBroker(std::shared_ptr<mux::Session> session, TaskGroup* tasks, base::Logger* log,
                     BrokerOptions options)
    : session_(std::move(session)), tasks_(tasks), log_(log), options_(options) {}

uint32_t MuxBroker::NextId() { return next_id_.fetch_add(1, std::memory_order_relaxed) + 1; }

std::shared_ptr<MuxBrokerPending> MuxBroker::GetStream(uint32_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  std::shared_ptr<MuxBrokerPending>& entry = streams_[id];
  if (entry == nullptr) {
    entry = std::make_shared<MuxBrokerPending>();
    entry->shutdown = stopped_;
  }
  return entry;
}

void MuxBroker::Forget(uint32_t id, const std::shared_ptr<MuxBrokerPending>& entry) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = streams_.find(id);
  if (it != streams_.end() && it->second == entry) streams_.erase(it);
}

base::Result<std::shared_ptr<mux::Stream>> MuxBroker::Accept(uint32_t id) {
  std::shared_ptr<MuxBrokerPending> entry = GetStream(id);
  std::shared_ptr<mux::Stream> stream;
  {
    std::unique_lock<std::mutex> lock(entry->mu);
    if (!entry->cv.wait_for(lock, options_.accept_timeout, [&] { return entry->ch != nullptr; })) {
      lock.unlock();
      Forget(id, entry);
      return base::Status::Error("timeout waiting for accept");
    }
    stream = std::move(entry->ch);
    entry->ch = nullptr;
    entry->done_ch = true;
  }
  entry->cv.notify_all();
  if (base::Status st = WriteId(*stream, id); !st.ok()) {
    static_cast<void>(stream->Close());
    return st;
  }
  return stream;
}

void MuxBroker::AcceptAndServe(uint32_t id, const std::shared_ptr<ServedObject>& object) {
  base::Result<std::shared_ptr<mux::Stream>> stream = Accept(id);
  if (!stream.ok()) {
    log_->Logf(base::LogLevel::kErr, "plugin: plugin acceptAndServe error: %s", stream.status());
    return;
  }
  ServeObject(**stream, "Plugin", object, *log_);
}

base::Result<std::shared_ptr<mux::Stream>> MuxBroker::Dial(uint32_t id) {
  VD_ASSIGN_OR_RETURN(std::shared_ptr<mux::Stream> stream, session_->OpenStream());
  if (base::Status st = WriteId(*stream, id); !st.ok()) {
    static_cast<void>(stream->Close());
    return st;
  }
  // The other side's accept waits up to its own timeout for the stream and
  // then closes it, so twice ours never cuts a pairing that would succeed.
  base::Result<uint32_t> ack = ReadIdWithin(*stream, 2 * options_.accept_timeout);
  if (!ack.ok()) {
    static_cast<void>(stream->Close());
    return ack.status();
  }
  if (*ack != id) {
    static_cast<void>(stream->Close());
    return base::Status::Error(base::Format("bad ack: %d (expected %d)", *ack, id));
  }
  return stream;
}

void MuxBroker::Run() {
  for (;;) {
    base::Result<std::shared_ptr<mux::Stream>> accepted = session_->AcceptStream();
    if (!accepted.ok()) break;
    std::shared_ptr<mux::Stream> stream = std::move(accepted).value();
    // The dialler writes the identifier right after opening the stream; one
    // that does not within the accept timeout is given up, so that it cannot
    // hold back the streams behind it.
    base::Result<uint32_t> id = ReadIdWithin(*stream, options_.accept_timeout);
    if (!id.ok()) {
      static_cast<void>(stream->Close());
      continue;
    }
    std::shared_ptr<MuxBrokerPending> entry = GetStream(*id);
    bool delivered = false;
    {
      std::lock_guard<std::mutex> lock(entry->mu);
      if (entry->ch == nullptr && !entry->done_ch) {
        entry->ch = stream;
        delivered = true;
      }
    }
    if (!delivered) {
      // A second stream for an identifier: nobody will ever take it.
      static_cast<void>(stream->Close());
      continue;
    }
    entry->cv.notify_all();
    tasks_->Spawn([self = shared_from_this(), id = *id, entry] { self->TimeoutWait(id, entry); });
  }
  ShutdownPending();
}

void MuxBroker::TimeoutWait(uint32_t id, std::shared_ptr<MuxBrokerPending> entry) {
  std::shared_ptr<mux::Stream> unclaimed;
  {
    std::unique_lock<std::mutex> lock(entry->mu);
    entry->cv.wait_for(lock, options_.accept_timeout,
                       [&] { return entry->done_ch || entry->shutdown; });
    // Once taken, nobody takes from the entry again: whatever is left in it
    // is closed, whether the wait timed out or not.
    unclaimed = std::move(entry->ch);
    entry->ch = nullptr;
  }
  Forget(id, entry);
  if (unclaimed != nullptr) static_cast<void>(unclaimed->Close());
}

void MuxBroker::ShutdownPending() {
  std::map<uint32_t, std::shared_ptr<MuxBrokerPending>> entries;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    entries = streams_;
  }
  for (auto& [id, entry] : entries) {
    {
      std::lock_guard<std::mutex> lock(entry->mu);
      entry->shutdown = true;
    }
    entry->cv.notify_all();
  }
}

base::Status MuxBroker::Close() { return session_->Close(); }

size_t MuxBroker::PendingCount() {
  std::lock_guard<std::mutex> lock(mu_);
  return streams_.size();
}

}  // namespace serving
