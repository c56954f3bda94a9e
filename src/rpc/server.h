// The RPC server: services registered by name, each with typed methods, and
// a serving loop over any byte stream that speaks the host's request/reply
// framing (a request header {ServiceMethod, Seq} and an argument value, a
// reply header {ServiceMethod, Seq, Error} and a reply value, one gob stream
// per direction).
//
// Behaviour that the host relies on:
// - every request runs on its own thread (threads are reused from call to
//   call), so one stream may have several calls in flight and a slow call
//   never holds up another; replies are written one at a time, whole, in the order
//   the calls finish, each echoing the request's ServiceMethod and Seq;
// - a method that fails answers with its error text in Error and an empty
//   struct as the body (the host's client skips that body unread); a failure
//   with an empty text counts as success, as in the host's library;
// - an unknown service or method ("rpc: can't find service X.Y", "rpc: can't
//   find method X.Y", "rpc: service/method request ill-formed: X") and an
//   argument that does not decode (the decoder's text) are answered the same
//   way and serving goes on; so is a reply that cannot be encoded (a null
//   list entry), with the encoder's text, where the host's library would
//   drop the connection;
// - the end of the stream ends serving: the calls in flight still reply,
//   then the stream is closed;
// - a request that cannot be read (a header that does not decode, a
//   message beyond the size limit, a stream cut or broken inside a
//   request) also ends serving, since the reader is out of step with the
//   stream; it resets the stream at once, so that a peer still writing the
//   request fails instead of waiting for room that never comes, and logs
//   one "[ERR]" line (with the message's size and the limit when that was
//   the cause). Replies of the calls in flight are lost then. A value that
//   merely does not fit its type leaves the stream in step (see above).
//
// Threading: Register and ServeConn may be called from any thread; several
// streams may be served at once by one Server. Method functions run on
// request threads, concurrently with each other.
#ifndef VD_RPC_SERVER_H_
#define VD_RPC_SERVER_H_

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "base/status.h"
#include "base/conn.h"
#include "rpc/gob.h"
#include "rpc/header.h"

namespace rpc {

namespace internal {

// One decoded request, ready to run on its own thread.
class Invocation {
 public:
  virtual ~Invocation() = default;
  // Runs the method; its Status is the call's error (message = Error text).
  virtual base::Status Run() = 0;
  // Appends `header` and the reply value to `out` as one unit (called after
  // a successful Run).
  virtual base::Status EncodeReply(Encoder& enc, const Response& header, std::string* out) = 0;
};

// Decodes the argument of one method from the request stream.
using MethodEntry = std::function<base::Result<std::unique_ptr<Invocation>>(Decoder&)>;

template <class Arg, class Reply, class F>
class TypedInvocation final : public Invocation {
 public:
  explicit TypedInvocation(std::shared_ptr<const F> fn) : fn_(std::move(fn)) {}
  base::Status Run() override { return (*fn_)(arg_, &reply_); }
  base::Status EncodeReply(Encoder& enc, const Response& header, std::string* out) override {
    return enc.EncodeAll(out, header, reply_);
  }
  Arg arg_{};
  Reply reply_{};

 private:
  std::shared_ptr<const F> fn_;  // shared with the Service: calls may outlive it
};

}  // namespace internal

// A named set of methods. Build it, then hand it to Server::Register.
class Service {
 public:
  explicit Service(std::string name) : name_(std::move(name)) {}

  // Adds method `method` (the part after the full stop). `fn` is called as
  // `base::Status fn(Arg& arg, Reply* reply)` on the request's thread, with a
  // freshly decoded argument (owned by the request; the method may move from
  // it) and a default-constructed reply. Arg and Reply are any types the gob
  // layer knows (records with Fields, strings, bool, integers, base::Value,
  // Empty, vectors, maps). Calls may overlap, so `fn` must be safe to call
  // from several threads at once; it is kept alive until the last call ends.
  template <class Arg, class Reply, class F>
  Service& Method(std::string method, F fn) {
    auto shared = std::make_shared<const F>(std::move(fn));
    methods_[std::move(method)] =
        [shared](Decoder& dec) -> base::Result<std::unique_ptr<internal::Invocation>> {
      auto inv = std::make_unique<internal::TypedInvocation<Arg, Reply, F>>(shared);
      base::Status st = dec.Decode(&inv->arg_);
      if (!st.ok()) return st;
      return std::unique_ptr<internal::Invocation>(std::move(inv));
    };
    return *this;
  }

  const std::string& name() const { return name_; }

 private:
  friend class Server;
  std::string name_;
  std::map<std::string, internal::MethodEntry, std::less<>> methods_;
};

class Server {
 public:
  // Refused requests are logged to `log` (the process logger when null),
  // which must outlive the server.
  explicit Server(GobOptions options = {}, base::Logger* log = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Adds `service`. Fails with "rpc: service already defined: NAME" for a
  // name already taken and "rpc.Register: no service name" for an empty one.
  base::Status Register(Service service);

  // Serves `conn` until its end (see the file comment), then waits for the
  // calls in flight, closes `conn` and returns: OK at the end of the stream,
  // otherwise why serving stopped ("rpc: server cannot decode request: ...",
  // the stream then being reset).
  // `conn` must stay alive until the call returns.
  base::Status ServeConn(base::Conn& conn);

 private:
  struct Registry;
  class Stream;
  // The method that `service_method` names and, in `*service`, the service
  // holding it; nullptr with the call's error text in `*error` if none.
  const internal::MethodEntry* Resolve(const std::string& service_method,
                                       std::shared_ptr<const Service>* service,
                                       std::string* error) const;
  GobOptions options_;                  // constant after construction
  base::Logger* log_;                   // constant after construction
  std::shared_ptr<Registry> registry_;  // has its own mutex
};

}  // namespace rpc

#endif  // VD_RPC_SERVER_H_
