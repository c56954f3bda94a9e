#include "rpc/server.h"

#include <condition_variable>
#include <thread>
#include <unordered_map>
#include <vector>

namespace rpc {

struct Server::Registry {
  std::mutex mu;
  // guarded by mu
  std::map<std::string, std::shared_ptr<const Service>, std::less<>> services;
};

namespace {

// What the request threads of one stream share.
class Replier {
 public:
  Replier(Conn& conn, const GobOptions& options) : conn_(conn), encoder_(options) {}

  // Writes the reply of `req`: the method's reply when `error` is empty and
  // `inv` is given, otherwise `error` with an empty struct as the body.
  void Send(const Request& req, internal::Invocation* inv, std::string error) {
    Response header{req.ServiceMethod, req.Seq, std::move(error)};
    std::lock_guard<std::mutex> lock(mu_);
    out_.clear();
    base::Status st;
    if (header.Error.empty() && inv != nullptr) {
      st = inv->EncodeReply(encoder_, header, &out_);
      // A reply that cannot be encoded (a null list entry) still answers the
      // call, with the encoder's text, rather than leaving the caller waiting.
      if (!st.ok()) header.Error = st.message();
    }
    if (!header.Error.empty() || inv == nullptr) {
      st = encoder_.EncodeAll(&out_, header, Empty{});
    }
    // A failed write shows up as the end of the stream on the reading side.
    if (st.ok()) (void)conn_.Write(out_.data(), out_.size());
  }

 private:
  Conn& conn_;
  std::mutex mu_;    // one reply at a time
  Encoder encoder_;  // guarded by mu_
  std::string out_;  // guarded by mu_
};

// The request threads of one stream; finished ones are joined as new ones
// start, the rest when serving ends.
class Workers {
 public:
  ~Workers() { JoinAll(); }

  template <class F>
  void Start(F fn) {
    std::lock_guard<std::mutex> lock(mu_);
    Reap();
    uint64_t id = next_++;
    threads_.emplace(id, std::thread([this, id, fn = std::move(fn)]() mutable {
                       fn();
                       std::lock_guard<std::mutex> l(mu_);
                       finished_.push_back(id);
                     }));
  }

  void JoinAll() {
    std::unordered_map<uint64_t, std::thread> all;
    {
      std::lock_guard<std::mutex> lock(mu_);
      all.swap(threads_);
      finished_.clear();
    }
    for (auto& [id, t] : all) t.join();
  }

 private:
  void Reap() {
    for (uint64_t id : finished_) {
      auto it = threads_.find(id);
      it->second.join();  // it has left its function; the join is short
      threads_.erase(it);
    }
    finished_.clear();
  }

  std::mutex mu_;
  uint64_t next_ = 0;                                  // guarded by mu_
  std::unordered_map<uint64_t, std::thread> threads_;  // guarded by mu_
  std::vector<uint64_t> finished_;                     // guarded by mu_
};

}  // namespace

Server::Server(GobOptions options) : options_(options), registry_(std::make_shared<Registry>()) {}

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

base::Status Server::ServeConn(Conn& conn) {
  Decoder dec(&conn, options_);
  Replier replier(conn, options_);
  Workers workers;
  base::Status result;
  for (;;) {
    Request req;
    base::Status st = dec.Decode(&req);
    if (!st.ok()) {
      if (!IsEndOfStream(st) && st.message() != "unexpected EOF") {
        result = base::Status::Error("rpc: server cannot decode request: " + st.message());
      }
      break;
    }
    std::string error;
    std::shared_ptr<const Service> service;
    const internal::MethodEntry* method = nullptr;
    size_t dot = req.ServiceMethod.rfind('.');
    if (dot == std::string::npos) {
      error = "rpc: service/method request ill-formed: " + req.ServiceMethod;
    } else {
      std::string_view name(req.ServiceMethod);
      {
        std::lock_guard<std::mutex> lock(registry_->mu);
        auto it = registry_->services.find(name.substr(0, dot));
        if (it != registry_->services.end()) service = it->second;
      }
      if (service == nullptr) {
        error = "rpc: can't find service " + req.ServiceMethod;
      } else {
        auto m = service->methods_.find(name.substr(dot + 1));
        if (m == service->methods_.end()) {
          error = "rpc: can't find method " + req.ServiceMethod;
        } else {
          method = &m->second;
        }
      }
    }
    if (method == nullptr) {
      // The body is read and dropped; if that breaks the stream, the next
      // header says so.
      (void)dec.Skip();
      replier.Send(req, nullptr, std::move(error));
      continue;
    }
    base::Result<std::unique_ptr<internal::Invocation>> inv = (*method)(dec);
    if (!inv.ok()) {
      replier.Send(req, nullptr, inv.status().message());
      continue;
    }
    // The service (and with it the method) stays alive with the call.
    workers.Start([&replier, req = std::move(req), service, inv = std::move(inv).value()] {
      base::Status done = inv->Run();
      replier.Send(req, inv.get(), done.message());
    });
  }
  workers.JoinAll();
  (void)conn.Close();
  return result;
}

}  // namespace rpc
