// The byte stream that the RPC layer runs over: a TCP socket, one stream of
// the multiplexer, or an in-memory pipe in tests.
//
// Threading: one thread may be in Read while another is in Write; Write is
// never called by two threads at once (callers serialise it). Close and
// Reset may be called from any thread at any time, more than once, and make
// a Read that is blocked, or any later Read, return (end of stream or an
// error) and any later Write fail.
#ifndef VD_BASE_CONN_H_
#define VD_BASE_CONN_H_

#include <cstddef>
#include <memory>
#include <utility>

#include "base/status.h"

namespace base {

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads up to `n` (> 0) bytes into `buf`, blocking until at least one byte
  // is there. Returns the count, 0 at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // Writes all `n` bytes of `p` or fails.
  virtual Status Write(const char* p, size_t n) = 0;
  // Ends the stream in both directions. Releasing the underlying resource
  // (the descriptor) waits for the destructor, so a concurrent Read never
  // touches a reused descriptor.
  virtual Status Close() = 0;
  // Ends the stream at once, telling the peer that what it sends is no
  // longer read, so that a peer blocked writing to it fails instead of
  // waiting for room (a multiplexer stream sends a reset). Bytes not yet
  // delivered in either direction may be lost. The default is Close, for
  // byte streams whose close already tells the peer.
  virtual Status Reset() { return Close(); }
};

// A Conn over a connected stream socket descriptor, which it owns. It also
// reads and writes pipes, but on a pipe Close cannot wake a blocked Read.
class FdConn : public Conn {
 public:
  explicit FdConn(int fd);
  ~FdConn() override;
  FdConn(const FdConn&) = delete;
  FdConn& operator=(const FdConn&) = delete;

  Result<size_t> Read(char* buf, size_t n) override;
  Status Write(const char* p, size_t n) override;
  // Shuts the socket down both ways; the descriptor is closed by the destructor.
  Status Close() override;

  int fd() const { return fd_; }

 private:
  const int fd_;  // constant after construction
};

// Two connected FdConns over a local socket pair (tests, in-process wiring).
Result<std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>>> ConnPair();

// Connects to a TCP address "HOST:PORT" (IPv4 dotted quad) and returns the
// connection.
Result<std::unique_ptr<Conn>> DialTcp(const char* host_port);

}  // namespace base

#endif  // VD_BASE_CONN_H_
