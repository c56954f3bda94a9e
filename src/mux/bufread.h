// The session's buffered reader over its socket: 4096 bytes of buffer, with
// large reads going straight into the destination once the buffer is empty,
// so payloads are copied once from the kernel.
//
// Threading: used by the receive thread only.
#ifndef VD_MUX_BUFREAD_H_
#define VD_MUX_BUFREAD_H_

#include <atomic>
#include <cstddef>

#include "base/status.h"
#include "mux/sync.h"

namespace mux {

// A failed system call in the form log lines show: "OP: " and the system
// text with a lower-case initial ("read: connection reset by peer").
base::Status SyscallError(const char* op, int err);

class BufferedReader {
 public:
  static constexpr size_t kSize = 4096;

  // Reads from `fd`, which the reader does not own; waits for data spin as
  // `gate` and `horizon` say, and are timed for `gate` (both, when given,
  // must outlive the reader). Without a gate waits never spin.
  BufferedReader(int fd, const SpinHorizon* horizon, SpinGate* gate = nullptr)
      : fd_(fd), horizon_(horizon), gate_(gate) {}

  // Fills dst[0, n). EndOfStream() when the stream ended before the first
  // byte, UnexpectedEndOfStream() when it ended after some, or the socket
  // error ("read: connection reset by peer").
  base::Status ReadFull(char* dst, size_t n);
  // Reads between 1 and n (> 0) bytes into dst, as many as one read of the
  // socket gives; *got is the count. EndOfStream() or the socket error.
  base::Status ReadSome(char* dst, size_t n, size_t* got);
  // Reads up to n bytes that are there without waiting: the buffered ones,
  // then what the socket holds. *got may be 0. EndOfStream() when the stream
  // ended before any byte; an end or error after some bytes is left for
  // the next read to report.
  base::Status ReadAvailable(char* dst, size_t n, size_t* got);
  // Reads and drops n bytes; errors as ReadFull except that an end inside
  // the run is EndOfStream().
  base::Status Discard(size_t n);
  // The next n (<= kSize) bytes when they are there without waiting (the
  // buffered ones, then one non-blocking read of the socket), else null.
  // They stay unread; an end or error met on the way is kept for the next
  // read to report.
  const char* PeekAvailable(size_t n);
  // Waits until a read would not block (buffered bytes, data, end or
  // error on the socket); false when `stop` was set first. Looks at `stop`
  // at least every few milliseconds.
  bool WaitReadable(const std::atomic<bool>& stop);
  // Drops n bytes that PeekAvailable returned.
  void Skip(size_t n) { start_ += n; }

 private:
  // One read(2) into dst; 0 at end of stream.
  base::Status ReadSocket(char* dst, size_t n, size_t* got);
  base::Status Fill();

  const int fd_;
  const SpinHorizon* const horizon_;
  SpinGate* const gate_;
  base::Status kept_;  // an end or error PeekAvailable met, not yet reported
  char buf_[kSize];
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace mux

#endif  // VD_MUX_BUFREAD_H_
