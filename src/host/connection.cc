/*
 * Builds a plugin connection from a socket and runs it until it is closed. Open dials and hands
 * the descriptor to OverSocket, whose Start creates the session, the broker and, unless told
 * otherwise, the streams and their background tasks. Dispense yields an identifier that Dial turns
 * into a stream, and DispenseProvider chains the two. Closing the session is what makes the
 * background tasks finish, so it has to come before they are joined.
 */
#include "host/connection.h"

#include <unistd.h>

#include "host/handshake.h"
#include "host/provider_client.h"
#include "rpc/gob.h"

namespace host {
namespace {

constexpr const char kNoControlStream[] = "the connection has no control stream";

// Runs as a task until the stream fails or reads zero bytes. Both count as the end, and End()
// releases those waiting on the collector; the read error itself is not kept.
void CollectRelay(const std::shared_ptr<mux::Stream>& stream, TextCollector* into) {
  char buf[16384];
  for (;;) {
    base::Result<size_t> n = stream->Read(buf, sizeof buf);
    if (!n.ok() || *n == 0) break;
    into->Append(std::string_view(buf, *n));
  }
  into->End();
}

}  // namespace

base::Result<std::unique_ptr<Connection>> Connection::Open(std::string_view address,
                                                           ConnectionOptions options) {
  VD_ASSIGN_OR_RETURN(const int fd, DialTcp(address));
  return OverSocket(fd, options);
}

base::Result<std::unique_ptr<Connection>> Connection::OverSocket(int fd,
                                                                 ConnectionOptions options) {
  // The constructor is private, so make_unique cannot be used. If Start fails, the destructor of
  // `c` cleans up whatever was already set up.
  std::unique_ptr<Connection> c(new Connection());
  VD_RETURN_IF_ERROR(c->Start(fd, options));
  return c;
}

base::Status Connection::Start(int fd, const ConnectionOptions& options) {
  mux::Config config = mux::DefaultConfig();
  // The callback holds a raw `this`, which is why the object lives on the heap and is not moved
  // after Start.
  config.log_output = [this](std::string_view line) { host_log_.Append(line); };
  base::Result<std::shared_ptr<mux::Session>> session = mux::Client(fd, &config);
  if (!session.ok()) {
    ::close(fd);
    return session.status();
  }
  session_ = std::move(session).value();
  broker_ = serving::MuxBroker::New(session_, &tasks_, &log_, options.broker);
  // Without streams control_ stays null, so Dispense and Quit return an error, and the broker
  // exists but its Run loop is not started.
  if (!options.open_streams) return base::Status::OK();

  // All three streams are opened before a task starts, so a failure here returns with nothing
  // running in the background.
  VD_ASSIGN_OR_RETURN(control_stream_, session_->OpenStream());
  VD_ASSIGN_OR_RETURN(std::shared_ptr<mux::Stream> out, session_->OpenStream());
  VD_ASSIGN_OR_RETURN(std::shared_ptr<mux::Stream> err, session_->OpenStream());
  tasks_.Spawn([out, this] { CollectRelay(out, &stdout_relay_); });
  tasks_.Spawn([err, this] { CollectRelay(err, &stderr_relay_); });
  control_ = std::make_unique<rpc::Client>(control_stream_);
  tasks_.Spawn([broker = broker_] { broker->Run(); });
  return base::Status::OK();
}

Connection::~Connection() {
  // The relay tasks block in Read until their stream ends, so joining before closing the session
  // could wait forever.
  Close();
  control_.reset();
  tasks_.Join();
}

void Connection::Close() {
  // The session is null when Start failed to create it, and the destructor still comes through
  // here.
  if (session_ != nullptr) static_cast<void>(session_->Close());
}

base::Result<uint32_t> Connection::Dispense(std::string_view name) {
  if (control_ == nullptr) return base::Status::Error(kNoControlStream);
  uint32_t id = 0;
  VD_RETURN_IF_ERROR(control_->Call("Dispenser.Dispense", std::string(name), &id));
  return id;
}

base::Result<std::shared_ptr<mux::Stream>> Connection::Dial(uint32_t id) {
  return broker_->Dial(id);
}

base::Result<std::unique_ptr<ProviderClient>> Connection::DispenseProvider() {
  VD_ASSIGN_OR_RETURN(const uint32_t id, Dispense("provider"));
  VD_ASSIGN_OR_RETURN(std::shared_ptr<mux::Stream> stream, Dial(id));
  return std::make_unique<ProviderClient>(this, std::move(stream));
}

base::Status Connection::Quit() {
  if (control_ == nullptr) return base::Status::Error(kNoControlStream);
  rpc::Empty reply;
  base::Status st = control_->Call("Control.Quit", true, &reply);
  // Any error that is not a server error becomes OK, so OK does not prove that the plugin handled
  // the request.
  if (!st.ok() && !rpc::IsServerError(st)) return base::Status::OK();
  return st;
}

}  // namespace host
