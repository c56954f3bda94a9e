/*
 * Converts header fields to wire bytes and back, and holds the single instance behind each fixed
 * error. Encode and Get work by shifts, one byte at a time, so the host's byte order never
 * matters. Each error accessor builds its status once through MakeFixed, and Is relies on that: a
 * second build would not match the first.
 */
#include "mux/frame.h"

#include <memory>

#include "base/format.h"

namespace mux {

void Header::Encode(uint8_t msg_type, uint16_t flags, uint32_t stream_id, uint32_t length) {
  auto put = [this](size_t at, size_t width, uint32_t v) {
    for (size_t i = 0; i < width; ++i) {
      // Fills the field from its last byte backwards, lowest bits first: length 100000
      // (0x000186A0) at offset 8 leaves 00 01 86 A0 in bytes 8 to 11.
      bytes_[at + width - 1 - i] = static_cast<char>(v & 0xff);
      v >>= 8;
    }
  };
  bytes_[0] = static_cast<char>(kProtoVersion);
  bytes_[1] = static_cast<char>(msg_type);
  put(2, 2, flags);
  put(4, 4, stream_id);
  put(8, 4, length);
}

uint32_t Header::Get(size_t at, size_t width) const {
  uint32_t v = 0;
  // The cast to uint8_t matters where char is signed: a byte such as 0x86 would otherwise
  // sign-extend and overwrite the higher bytes already gathered in v.
  for (size_t i = 0; i < width; ++i) v = (v << 8) | static_cast<uint8_t>(bytes_[at + i]);
  return v;
}

std::string Header::String() const {
  return base::Format("Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d", Version(), MsgType(),
                      Flags(), StreamID(), Length());
}

namespace {

// Marks an error as one fixed value of this package: identity is the
// detail pointer, so two errors with the same text from elsewhere differ.
class FixedError : public base::ErrorDetail {};

base::Status MakeFixed(const char* text) {
  return base::Status::Error(text, std::make_shared<FixedError>());
}

}  // namespace

// The static is initialised once even under concurrent first calls, and is never deleted, so the
// returned reference stays valid during program exit.
#define VD_MUX_FIXED_ERROR(name, text)                                      \
  const base::Status& name() {                                              \
    static const base::Status* const s = new base::Status(MakeFixed(text)); \
    return *s;                                                              \
  }

VD_MUX_FIXED_ERROR(ErrInvalidVersion, "invalid protocol version")
VD_MUX_FIXED_ERROR(ErrInvalidMsgType, "invalid msg type")
VD_MUX_FIXED_ERROR(ErrSessionShutdown, "session shutdown")
VD_MUX_FIXED_ERROR(ErrStreamsExhausted, "streams exhausted")
VD_MUX_FIXED_ERROR(ErrDuplicateStream, "duplicate stream initiated")
VD_MUX_FIXED_ERROR(ErrRecvWindowExceeded, "recv window exceeded")
VD_MUX_FIXED_ERROR(ErrTimeout, "i/o deadline reached")
VD_MUX_FIXED_ERROR(ErrStreamClosed, "stream closed")
VD_MUX_FIXED_ERROR(ErrUnexpectedFlag, "unexpected flag")
VD_MUX_FIXED_ERROR(ErrRemoteGoAway, "remote end is not accepting connections")
VD_MUX_FIXED_ERROR(ErrConnectionReset, "connection reset")
VD_MUX_FIXED_ERROR(ErrConnectionWriteTimeout, "connection write timeout")
VD_MUX_FIXED_ERROR(ErrKeepAliveTimeout, "keepalive timeout")
VD_MUX_FIXED_ERROR(EndOfStream, "EOF")
VD_MUX_FIXED_ERROR(UnexpectedEndOfStream, "unexpected EOF")

#undef VD_MUX_FIXED_ERROR

bool Is(const base::Status& err, const base::Status& target) {
  // Without the null check, two errors that both lack a detail would compare equal.
  return !err.ok() && err.detail() != nullptr && err.detail() == target.detail();
}

}  // namespace mux
