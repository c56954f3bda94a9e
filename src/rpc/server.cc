#include "rpc/server.h"

#include <condition_variable>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/format.h"

namespace rpc {

struct Server::Registry {
  std::mutex mu;
  // guarded by mu
  std::map<std::string, std::shared_ptr<const Service>, std::less<>> services;
};

namespace {

// Writes the replies of one stream. A reply is encoded into a queue; the
// thread that finds nobody writing writes the queue, and whatever the others
// add meanwhile, in as few writes as the load allows. So replies go out
// whole, in the order they were encoded (the order the calls finished), and
// a busy stream does not queue its threads on the socket.
class Replier {
 public:
  Replier(base::Conn& conn, const GobOptions& options) : conn_(conn), encoder_(options) {}

  // Sends the reply of `req`: the method's reply when `error` is empty and
  // `inv` is given, otherwise `error` with an empty struct as the body. It
  // may return before the bytes are written; the thread writing them is one
  // of the stream's, so they are out when every thread has returned.
  void Send(Request&& req, internal::Invocation* inv, std::string error) {
    Response header{std::move(req.ServiceMethod), req.Seq, std::move(error)};
    std::unique_lock<std::mutex> lock(mu_);
    size_t mark = queue_.size();
    base::Status st;
    if (header.Error.empty() && inv != nullptr) {
      st = inv->EncodeReply(encoder_, header, &queue_);
      // A reply that cannot be encoded (a null list entry) still answers the
      // call, with the encoder's text, rather than leaving the caller waiting.
      if (!st.ok()) header.Error = st.message();
    }
    if (!header.Error.empty() || inv == nullptr) {
      st = encoder_.EncodeAll(&queue_, header, Empty{});
    }
    if (!st.ok()) queue_.resize(mark);
    if (writing_) return;
    writing_ = true;
    while (!queue_.empty()) {
      out_.swap(queue_);
      lock.unlock();
      // A failed write shows up as the end of the stream on the reading side.
      (void)conn_.Write(out_.data(), out_.size());
      out_.clear();
      lock.lock();
    }
    writing_ = false;
  }

 private:
  base::Conn& conn_;
  std::mutex mu_;         // guards the fields below
  Encoder encoder_;
  std::string queue_;     // encoded replies not yet being written
  bool writing_ = false;  // a thread is writing; it also writes queue_
  std::string out_;       // the bytes in writing; only the writing thread touches it
};

// Idle threads a stream keeps for later calls; a thread that finishes a
// call when this many are idle already ends.
constexpr int kMaxIdleThreads = 8;

}  // namespace

Server::Server(GobOptions options, base::Logger* log)
    : options_(options),
      log_(log != nullptr ? log : &base::ProcessLogger()),
      registry_(std::make_shared<Registry>()) {}

Server::~Server() = default;

base::Status Server::Register(Service service) {
  if (service.name().empty()) return base::Status::Error("rpc.Register: no service name");
  std::lock_guard<std::mutex> lock(registry_->mu);
  auto& services = registry_->services;
  if (services.count(service.name()) != 0) {
    return base::Status::Error("rpc: service already defined: " + service.name());
  }
  std::string name = service.name();
  services.emplace(std::move(name), std::make_shared<const Service>(std::move(service)));
  return base::Status::OK();
}

const internal::MethodEntry* Server::Resolve(const std::string& service_method,
                                             std::shared_ptr<const Service>* service,
                                             std::string* error) const {
  size_t dot = service_method.rfind('.');
  if (dot == std::string::npos) {
    *error = "rpc: service/method request ill-formed: " + service_method;
    return nullptr;
  }
  std::string_view name(service_method);
  {
    std::lock_guard<std::mutex> lock(registry_->mu);
    auto it = registry_->services.find(name.substr(0, dot));
    if (it != registry_->services.end()) *service = it->second;
  }
  if (*service == nullptr) {
    *error = "rpc: can't find service " + service_method;
    return nullptr;
  }
  auto m = (*service)->methods_.find(name.substr(dot + 1));
  if (m == (*service)->methods_.end()) {
    *error = "rpc: can't find method " + service_method;
    return nullptr;
  }
  return &m->second;
}

// The threads serving one stream. They take turns as the reader, the one
// thread that owns the decoder: the reader decodes a call, hands the reader
// role to an idle thread (or to a new one when none is idle) and then runs
// the call itself. So a call never waits for a thread to start or for
// another call, and a thread that has finished its call waits idle for the
// role again (up to kMaxIdleThreads of them; the others end). The thread
// that called ServeConn takes part, never ends early, and joins the others.
class Server::Stream {
 public:
  Stream(const Server& server, base::Conn& conn)
      : server_(server),
        conn_(conn),
        dec_(&conn, server.options_),
        replier_(conn, server.options_) {}

  // Serves until the stream ends and every call has replied; the outcome
  // is ServeConn's.
  base::Status Serve() {
    Work(0);
    std::unordered_map<uint64_t, std::thread> all;
    {
      // Reading has ended, so no thread starts any more.
      std::lock_guard<std::mutex> lock(mu_);
      all.swap(threads_);
      finished_.clear();
    }
    for (auto& [id, t] : all) t.join();
    std::lock_guard<std::mutex> lock(mu_);
    return result_;
  }

 private:
  struct Call {
    Request req;
    std::shared_ptr<const Service> service;  // keeps the method alive with the call
    std::unique_ptr<internal::Invocation> inv;
  };

  // The life of one thread (`id` 0: the one that called ServeConn), which
  // starts as the reader.
  void Work(uint64_t id) {
    Call call;
    for (;;) {
      if (!ReadCall(&call)) {
        std::lock_guard<std::mutex> lock(mu_);
        ended_ = true;
        cv_.notify_all();
        return;
      }
      PassReaderRole();
      base::Status done = call.inv->Run();
      replier_.Send(std::move(call.req), call.inv.get(), done.message());
      call.inv.reset();
      call.service.reset();
      std::unique_lock<std::mutex> lock(mu_);
      if (ended_) return;
      if (id != 0 && idle_ >= kMaxIdleThreads) {
        finished_.push_back(id);
        return;
      }
      ++idle_;
      cv_.wait(lock, [this] { return handoff_ || ended_; });
      --idle_;
      // A pending hand-off means nobody reads, so reading cannot have ended.
      if (!handoff_) return;
      handoff_ = false;
    }
  }

  // Reads requests, answering on the spot those that cannot run, until one
  // can; false when reading ends. Only the reader calls it.
  bool ReadCall(Call* call) {
    for (;;) {
      base::Status st = dec_.Decode(&call->req);
      if (!st.ok()) {
        // The peer's end, also inside a header: nobody writes any more.
        if (IsEndOfStream(st) || st.message() == "unexpected EOF") return false;
        Refuse(nullptr, st);
        return false;
      }
      std::string error;
      const internal::MethodEntry* method =
          server_.Resolve(call->req.ServiceMethod, &call->service, &error);
      if (method == nullptr) {
        // The body is read and dropped.
        st = dec_.Skip();
        call->service.reset();
        if (Unreadable(st, call->req)) return false;
        replier_.Send(std::move(call->req), nullptr, std::move(error));
        continue;
      }
      base::Result<std::unique_ptr<internal::Invocation>> inv = (*method)(dec_);
      if (!inv.ok()) {
        call->service.reset();
        if (Unreadable(inv.status(), call->req)) return false;
        replier_.Send(std::move(call->req), nullptr, inv.status().message());
        continue;
      }
      call->inv = std::move(inv).value();
      return true;
    }
  }

  // Whether the body of `req` failed in a way that leaves the stream out
  // of step; the request is then refused. A body cut by the peer's end is
  // answered like any other decoding error: the peer no longer writes.
  bool Unreadable(const base::Status& st, const Request& req) {
    if (st.ok() || !dec_.Broken() || st.message() == "unexpected EOF") return false;
    Refuse(&req, st);
    return true;
  }

  // Stops reading for good: records why, logs it, and resets the stream at
  // once so that the peer learns of it even while it is still writing the
  // request (`req`, when its header was read).
  void Refuse(const Request* req, const base::Status& why) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      result_ = base::Status::Error("rpc: server cannot decode request: " + why.message());
    }
    const std::string what =
        req == nullptr ? std::string("a request")
                       : base::Format("request %s (seq %d)", req->ServiceMethod, req->Seq);
    if (const auto* big = why.detail_as<MessageTooLarge>()) {
      server_.log_->Logf(base::LogLevel::kErr,
                         "plugin: rpc: %s refused: a message of %d bytes is over the limit of %d "
                         "bytes; stream reset",
                         what, big->size, big->limit);
    } else {
      server_.log_->Logf(base::LogLevel::kErr, "plugin: rpc: %s refused: %s; stream reset", what,
                         why.message());
    }
    (void)conn_.Reset();
  }

  // Gives the reader role away; the caller stops reading.
  void PassReaderRole() {
    std::unique_lock<std::mutex> lock(mu_);
    if (idle_ > 0) {
      handoff_ = true;
      lock.unlock();  // the woken thread need not wait for the mutex
      cv_.notify_one();
      return;
    }
    // Threads that ended are joined here, as new ones start; the join is
    // short, as they have left Work.
    for (uint64_t done : finished_) {
      auto it = threads_.find(done);
      it->second.join();
      threads_.erase(it);
    }
    finished_.clear();
    uint64_t id = ++next_id_;
    threads_.emplace(id, std::thread([this, id] { Work(id); }));
  }

  const Server& server_;
  base::Conn& conn_;   // outlives the Stream (ServeConn's argument)
  Decoder dec_;  // used by the reader only; the role passes under mu_
  Replier replier_;

  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;  // idle threads wait for handoff_ or ended_
  bool ended_ = false;    // reading has ended
  bool handoff_ = false;  // the reader role waits for an idle thread
  int idle_ = 0;          // threads waiting in Work
  base::Status result_;
  uint64_t next_id_ = 0;
  std::unordered_map<uint64_t, std::thread> threads_;  // all but the first
  std::vector<uint64_t> finished_;                     // ended, not yet joined
};

base::Status Server::ServeConn(base::Conn& conn) {
  base::Status result = Stream(*this, conn).Serve();
  (void)conn.Close();
  return result;
}

}  // namespace rpc
