// The RPC client: calls "Service.Method" on the other side of a byte stream
// and waits for the reply, in the host's request/reply framing (see
// server.h). Calls from several threads go out concurrently and are matched
// to their replies by sequence number (0, 1, 2, ... per stream).
//
// Errors of a call, as the host's library words them:
// - the server's error text (the reply header's Error), with a ServerError
//   detail (IsServerError);
// - "connection is shut down" for a call made after Close or after the
//   stream ended, and for calls still waiting when Close is called;
// - "unexpected EOF" for calls still waiting when the stream ends;
// - "reading body " + the decoder's text when a reply does not decode into
//   the reply type; this ends the stream for every later call, as the
//   reader can no longer trust its position, and resets it (as does any
//   other failure of the reader short of the stream's end), so that the
//   peer learns that its replies are no longer read.
//
// Threading: Call and Close are safe from any thread. One reader thread per
// client receives replies; the destructor closes the stream and joins it.
#ifndef VD_RPC_CLIENT_H_
#define VD_RPC_CLIENT_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/status.h"
#include "base/conn.h"
#include "rpc/gob.h"
#include "rpc/header.h"

namespace rpc {

// The detail of a call error that the server sent (as opposed to a failure
// of the stream or of decoding).
class ServerError : public base::ErrorDetail {};
bool IsServerError(const base::Status& status);

// The text of calls on a closed or ended client.
inline constexpr const char kErrShutdown[] = "connection is shut down";

class Client {
 public:
  // Starts the reader thread on `conn`, which the client then owns. The
  // destructor relies on Conn::Close waking the reader (conn.h).
  explicit Client(std::shared_ptr<base::Conn> conn, GobOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Calls `service_method` with `arg` and waits for the reply, decoded into
  // `*reply` (which must stay alive until Call returns; a reply carrying an
  // Error text leaves it as it was).
  template <class Arg, class Reply>
  base::Status Call(std::string_view service_method, const Arg& arg, Reply* reply) {
    return DoCall(
        service_method,
        [&arg](Encoder& enc, const Request& header, std::string* out) {
          return enc.EncodeAll(out, header, arg);
        },
        [reply](Decoder& dec) { return dec.Decode(reply); });
  }

  // Closes the stream; calls waiting for replies fail with "connection is
  // shut down". A second Close returns that error too.
  base::Status Close();

 private:
  using EncodeFn = std::function<base::Status(Encoder&, const Request&, std::string*)>;
  using DecodeFn = std::function<base::Status(Decoder&)>;
  struct Pending;

  base::Status DoCall(std::string_view service_method, const EncodeFn& encode_arg,
                      DecodeFn decode_reply);
  // Writes the queue until it is empty; `send` holds send_mu_ and is held
  // again on return.
  void WriteQueued(std::unique_lock<std::mutex>& send);
  // Ends the calls `seqs` whose requests could not be written, unless the
  // reader has ended them already.
  void FailUnsent(const std::vector<uint64_t>& seqs, const base::Status& error);
  void ReadLoop();
  // Ends every pending call with `error` and refuses new ones.
  void Terminate(const base::Status& error);
  // Resets the stream when the reader stops before its end (unless Close
  // was called); reader thread only.
  void StopReading();

  const std::shared_ptr<base::Conn> conn_;  // constant after construction
  const GobOptions options_;          // constant after construction

  // Requests are encoded into a queue; the caller that finds nobody writing
  // writes it, with whatever the others add meanwhile.
  std::mutex send_mu_;              // guards the four fields below
  Encoder encoder_;
  std::string queue_;               // encoded requests not yet being written
  std::vector<uint64_t> queue_seqs_;  // their sequence numbers
  bool writing_ = false;            // a caller is writing; it also writes queue_
  std::string out_;                 // in writing; only the writing caller touches
  std::vector<uint64_t> out_seqs_;  // these two

  std::mutex mu_;  // guards the fields below
  uint64_t next_seq_ = 0;
  bool closing_ = false;   // Close was called
  bool shutdown_ = false;  // the reader has stopped
  std::map<uint64_t, std::shared_ptr<Pending>> pending_;

  std::thread reader_;  // runs ReadLoop; joined by the destructor
};

}  // namespace rpc

#endif  // VD_RPC_CLIENT_H_
