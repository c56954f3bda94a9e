#include "rpc/client.h"

namespace rpc {
namespace {

const std::shared_ptr<const ServerError>& ServerErrorDetail() {
  static const auto* detail =
      new std::shared_ptr<const ServerError>(std::make_shared<ServerError>());
  return *detail;
}

}  // namespace

bool IsServerError(const base::Status& status) {
  return status.detail_as<ServerError>() != nullptr;
}

struct Client::Pending {
  DecodeFn decode;  // reads the reply value into the caller's reply
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;    // guarded by mu
  base::Status status;  // guarded by mu

  // Whoever completes a call holds a reference to it, so notifying after
  // unlocking is safe; it spares the woken caller a second sleep on the
  // mutex the notifier still holds.
  void Complete(base::Status st) {
    {
      std::lock_guard<std::mutex> lock(mu);
      status = std::move(st);
      done = true;
    }
    cv.notify_one();
  }
  base::Status Wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [this] { return done; });
    return std::move(status);
  }
};

Client::Client(std::shared_ptr<base::Conn> conn, GobOptions options)
    : conn_(std::move(conn)), options_(options), encoder_(options) {
  reader_ = std::thread([this] { ReadLoop(); });
}

Client::~Client() {
  (void)Close();
  reader_.join();
}

base::Status Client::Close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return base::Status::Error(kErrShutdown);
    closing_ = true;
  }
  return conn_->Close();
}

base::Status Client::DoCall(std::string_view service_method, const EncodeFn& encode_arg,
                            DecodeFn decode_reply) {
  auto pending = std::make_shared<Pending>();
  pending->decode = std::move(decode_reply);
  {
    std::unique_lock<std::mutex> send(send_mu_);
    uint64_t seq;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (shutdown_ || closing_) return base::Status::Error(kErrShutdown);
      seq = next_seq_++;
      pending_.emplace(seq, pending);
    }
    // On failure nothing is added to the queue.
    base::Status st = encode_arg(encoder_, Request{std::string(service_method), seq}, &queue_);
    if (st.ok()) {
      queue_seqs_.push_back(seq);
      if (!writing_) WriteQueued(send);
    } else {
      send.unlock();
      std::lock_guard<std::mutex> lock(mu_);
      // Unless the reader has already ended the call, this error is its end.
      if (pending_.erase(seq) != 0) return st;
    }
  }
  return pending->Wait();
}

void Client::WriteQueued(std::unique_lock<std::mutex>& send) {
  writing_ = true;
  while (!queue_.empty()) {
    out_.swap(queue_);
    out_seqs_.swap(queue_seqs_);
    send.unlock();
    base::Status st = conn_->Write(out_.data(), out_.size());
    if (!st.ok()) FailUnsent(out_seqs_, st);
    out_.clear();
    out_seqs_.clear();
    send.lock();
  }
  writing_ = false;
}

void Client::FailUnsent(const std::vector<uint64_t>& seqs, const base::Status& error) {
  std::vector<std::shared_ptr<Pending>> failed;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (uint64_t seq : seqs) {
      auto it = pending_.find(seq);
      if (it == pending_.end()) continue;
      failed.push_back(std::move(it->second));
      pending_.erase(it);
    }
  }
  for (const auto& p : failed) p->Complete(error);
}

void Client::ReadLoop() {
  Decoder dec(conn_.get(), options_);
  base::Status err;
  for (;;) {
    Response resp;
    err = dec.Decode(&resp);
    if (!err.ok()) break;
    std::shared_ptr<Pending> pending;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = pending_.find(resp.Seq);
      if (it != pending_.end()) {
        pending = std::move(it->second);
        pending_.erase(it);
      }
    }
    if (pending == nullptr || !resp.Error.empty()) {
      // No caller (its request failed to go out), or an error reply: the
      // body is an empty struct that nobody reads.
      err = dec.Skip();
      if (pending != nullptr) {
        pending->Complete(base::Status::Error(resp.Error, ServerErrorDetail()));
      }
      if (!err.ok()) {
        err = base::Status::Error("reading error body: " + err.message());
        break;
      }
      continue;
    }
    err = pending->decode(dec);
    if (!err.ok()) {
      // The client is shut down before this caller learns of it, so that
      // its next call cannot slip in.
      Terminate(err);
      StopReading();
      pending->Complete(base::Status::Error("reading body " + err.message()));
      return;
    }
    pending->Complete(base::Status::OK());
  }
  Terminate(err);
  if (!IsEndOfStream(err)) StopReading();
}

void Client::StopReading() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closing_) return;  // the stream is closed already
  }
  // Nobody reads the stream any more: a peer still writing a reply must
  // fail rather than wait for room.
  (void)conn_->Reset();
}

void Client::Terminate(const base::Status& error) {
  std::map<uint64_t, std::shared_ptr<Pending>> pending;
  base::Status e = error;
  {
    std::lock_guard<std::mutex> lock(mu_);
    shutdown_ = true;
    if (closing_) {
      e = base::Status::Error(kErrShutdown);
    } else if (IsEndOfStream(error)) {
      e = base::Status::Error("unexpected EOF");
    }
    pending.swap(pending_);
  }
  for (auto& [seq, p] : pending) p->Complete(e);
}

}  // namespace rpc
