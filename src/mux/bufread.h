// The session's buffered reader over its socket: 4096 bytes of buffer, with
// large reads going straight into the destination once the buffer is empty,
// so payloads are copied once from the kernel.
//
// Threading: used by the receive thread only.
#ifndef VD_MUX_BUFREAD_H_
#define VD_MUX_BUFREAD_H_

#include <cstddef>

#include "base/status.h"

namespace mux {

// A failed system call in the form log lines show: "OP: " and the system
// text with a lower-case initial ("read: connection reset by peer").
base::Status SyscallError(const char* op, int err);

class BufferedReader {
 public:
  static constexpr size_t kSize = 4096;

  // Reads from `fd`, which the reader does not own.
  explicit BufferedReader(int fd) : fd_(fd) {}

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

 private:
  // One read(2) into dst; 0 at end of stream.
  base::Status ReadSocket(char* dst, size_t n, size_t* got);
  base::Status Fill();

  const int fd_;
  char buf_[kSize];
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace mux

#endif  // VD_MUX_BUFREAD_H_
