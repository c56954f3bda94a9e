/*
 * Reads a socket through a fixed buffer whose unread bytes lie between start_ and end_. Blocking
 * reads take those bytes first and then go through ReadSocket, while ReadAvailable and
 * PeekAvailable ask the socket without waiting. An end or error that PeekAvailable meets is stored
 * in kept_ and reported by a later read, after the buffered bytes.
 */
#include "mux/bufread.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "mux/frame.h"
#include "mux/sync.h"

namespace mux {

// The cast matters because tolower is undefined for negative char values.
base::Status SyscallError(const char* op, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return base::Status::Error(std::string(op) + ": " + text);
}

// Success with a count of 0 means the end of the stream.
base::Status BufferedReader::ReadSocket(char* dst, size_t n, size_t* got) {
  if (!kept_.ok()) {
    *got = 0;
    // A kept end of stream stays and is reported again; another error is handed out once and
    // cleared.
    return IsEndOfStream(kept_) ? base::Status::OK() : std::exchange(kept_, base::Status::OK());
  }
  // Polling the socket briefly before blocking keeps the next frame of a
  // busy connection from paying for a sleep and a wake-up. Readiness is
  // asked with poll, which does not take the socket's lock: a receive
  // would, and would slow down the delivery of the very bytes awaited and
  // any writer of the same socket.
  std::optional<GateTimer> timed;
  if (gate_ != nullptr) timed.emplace(*gate_);
  if (gate_ != nullptr && SpinUntil(
                              [&] {
                                pollfd p{fd_, POLLIN, 0};
                                return ::poll(&p, 1, 0) != 0;
                              },
                              *gate_, horizon_)) {
    // Must not block: poll also returns nonzero when interrupted, with nothing to read. In that
    // case the blocking read below takes over.
    const ssize_t r = ::recv(fd_, dst, n, MSG_DONTWAIT);
    if (r >= 0) {
      *got = static_cast<size_t>(r);
      return base::Status::OK();
    }
    // A socket reports its error once: this receive took it, so the read
    // below would only see the end of the stream.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      return SyscallError("read", errno);
    }
  }
  for (;;) {
    const ssize_t r = ::read(fd_, dst, n);
    if (r >= 0) {
      *got = static_cast<size_t>(r);
      return base::Status::OK();
    }
    if (errno == EINTR) continue;
    return SyscallError("read", errno);
  }
}

// Drops whatever the buffer holds, so it is called only when that is empty.
base::Status BufferedReader::Fill() {
  start_ = 0;
  end_ = 0;
  size_t got = 0;
  VD_RETURN_IF_ERROR(ReadSocket(buf_, kSize, &got));
  if (got == 0) return EndOfStream();
  end_ = got;
  return base::Status::OK();
}

// An end before the first byte is a plain end of stream, but after 5 of 12 bytes it is an
// unexpected one.
base::Status BufferedReader::ReadFull(char* dst, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (start_ < end_) {
      const size_t k = std::min(n - done, end_ - start_);
      std::memcpy(dst + done, buf_ + start_, k);
      start_ += k;
      done += k;
      continue;
    }
    base::Status st;
    if (n - done >= kSize) {
      // Large remainder: straight into the destination, no second copy.
      size_t got = 0;
      st = ReadSocket(dst + done, n - done, &got);
      if (st.ok() && got == 0) st = EndOfStream();
      if (st.ok()) {
        done += got;
        continue;
      }
    } else {
      st = Fill();
      if (st.ok()) continue;
    }
    if (IsEndOfStream(st) && done > 0) return UnexpectedEndOfStream();
    return st;
  }
  return base::Status::OK();
}

// Waits only when the buffer is empty, and may return fewer bytes than asked for.
base::Status BufferedReader::ReadSome(char* dst, size_t n, size_t* got) {
  if (start_ == end_) {
    if (n >= kSize) {
      VD_RETURN_IF_ERROR(ReadSocket(dst, n, got));
      return *got == 0 ? EndOfStream() : base::Status::OK();
    }
    VD_RETURN_IF_ERROR(Fill());
  }
  *got = std::min(n, end_ - start_);
  std::memcpy(dst, buf_ + start_, *got);
  start_ += *got;
  return base::Status::OK();
}

// Success with a count of 0 means that nothing has arrived yet.
base::Status BufferedReader::ReadAvailable(char* dst, size_t n, size_t* got) {
  *got = std::min(n, end_ - start_);
  std::memcpy(dst, buf_ + start_, *got);
  start_ += *got;
  if (!kept_.ok()) {
    if (*got > 0) return base::Status::OK();
    return IsEndOfStream(kept_) ? kept_ : std::exchange(kept_, base::Status::OK());
  }
  while (*got < n) {
    const ssize_t r = ::recv(fd_, dst + *got, n - *got, MSG_DONTWAIT);
    if (r > 0) {
      *got += static_cast<size_t>(r);
      continue;
    }
    if (r < 0 && errno == EINTR) continue;
    // An end met after some bytes is left for the next call, which sees it again.
    if (*got > 0 || (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))) break;
    return r == 0 ? EndOfStream() : SyscallError("read", errno);
  }
  return base::Status::OK();
}

// Consumes nothing. The pointer holds only until the buffer is next refilled or moved, and n may
// be at most kSize.
const char* BufferedReader::PeekAvailable(size_t n) {
  if (end_ - start_ >= n) return buf_ + start_;
  if (!kept_.ok()) return nullptr;
  // Moves unread bytes to the front to make room: 10 to 14 becomes 0 to 4.
  if (start_ > 0) {
    std::memmove(buf_, buf_ + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  for (;;) {
    const ssize_t r = ::recv(fd_, buf_ + end_, kSize - end_, MSG_DONTWAIT);
    if (r > 0) {
      end_ += static_cast<size_t>(r);
      break;
    }
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) kept_ = EndOfStream();
    if (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK) kept_ = SyscallError("read", errno);
    break;
  }
  return end_ - start_ >= n ? buf_ + start_ : nullptr;
}

// Buffered bytes or a kept error count as readable, even when stop is set.
bool BufferedReader::WaitReadable(const std::atomic<bool>& stop) {
  if (start_ < end_ || !kept_.ok()) return true;
  auto ready = [this](int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) != 0;  // an interrupted poll reads as ready
  };
  if (gate_ != nullptr && SpinUntil([&] { return stop.load() || ready(0); }, *gate_, horizon_)) {
    return !stop.load();
  }
  for (;;) {
    if (stop.load()) return false;
    // The short timeout lets a stop be noticed within about 5 ms.
    if (ready(5)) return true;
  }
}

// Unlike ReadFull, passes on an end of stream midway as it is.
base::Status BufferedReader::Discard(size_t n) {
  while (n > 0) {
    if (start_ == end_) VD_RETURN_IF_ERROR(Fill());
    const size_t k = std::min(n, end_ - start_);
    start_ += k;
    n -= k;
  }
  return base::Status::OK();
}

}  // namespace mux
