// Wire vocabulary of the stream multiplexer: the 12-byte frame header, the
// message types, flags and go-away reasons, the stream states, and the fixed
// error values every operation of the multiplexer returns.
//
// Frame grammar (all multi-byte fields unsigned big-endian):
//   frame   = header payload
//   header  = version:u8 type:u8 flags:u16 stream_id:u32 length:u32
//   payload = length bytes when type is kMsgData, nothing otherwise
// version is always 0; for kMsgWindowUpdate length is a window increment, for
// kMsgPing a ping identifier and for kMsgGoAway a reason code.
//
// Threading: everything here is a value or a pure function.
#ifndef VD_MUX_FRAME_H_
#define VD_MUX_FRAME_H_

#include <array>
#include <cstdint>
#include <string>

#include "base/status.h"

namespace mux {

inline constexpr uint8_t kProtoVersion = 0;
inline constexpr size_t kHeaderSize = 12;
// Every stream starts with this receive and send window, whatever the
// configuration says.
inline constexpr uint32_t kInitialStreamWindow = 262144;

// Message types.
inline constexpr uint8_t kMsgData = 0;
inline constexpr uint8_t kMsgWindowUpdate = 1;
inline constexpr uint8_t kMsgPing = 2;
inline constexpr uint8_t kMsgGoAway = 3;

// Flags; a frame may carry several.
inline constexpr uint16_t kFlagSyn = 1;
inline constexpr uint16_t kFlagAck = 2;
inline constexpr uint16_t kFlagFin = 4;
inline constexpr uint16_t kFlagRst = 8;

// Go-away reason codes.
inline constexpr uint32_t kGoAwayNormal = 0;
inline constexpr uint32_t kGoAwayProtocolError = 1;
inline constexpr uint32_t kGoAwayInternalError = 2;

// Stream states; the numbers appear in log lines.
enum StreamState : int {
  kStreamInit = 0,
  kStreamSynSent = 1,
  kStreamSynReceived = 2,
  kStreamEstablished = 3,
  kStreamLocalClose = 4,
  kStreamRemoteClose = 5,
  kStreamClosed = 6,
  kStreamReset = 7,
};

// A frame header: 12 bytes read through accessors and filled in place.
class Header {
 public:
  Header() { bytes_.fill(0); }

  uint8_t Version() const { return static_cast<uint8_t>(bytes_[0]); }
  uint8_t MsgType() const { return static_cast<uint8_t>(bytes_[1]); }
  uint16_t Flags() const { return static_cast<uint16_t>(Get(2, 2)); }
  uint32_t StreamID() const { return Get(4, 4); }
  uint32_t Length() const { return Get(8, 4); }

  // Fills all five fields (version 0).
  void Encode(uint8_t msg_type, uint16_t flags, uint32_t stream_id, uint32_t length);

  // "Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d".
  std::string String() const;

  char* data() { return bytes_.data(); }
  const char* data() const { return bytes_.data(); }

 private:
  uint32_t Get(size_t at, size_t width) const;

  std::array<char, kHeaderSize> bytes_;
};

// The fixed errors. Compare with Is(err, ErrTimeout()), not by text.
const base::Status& ErrInvalidVersion();          // "invalid protocol version"
const base::Status& ErrInvalidMsgType();          // "invalid msg type"
const base::Status& ErrSessionShutdown();         // "session shutdown"
const base::Status& ErrStreamsExhausted();        // "streams exhausted"
const base::Status& ErrDuplicateStream();         // "duplicate stream initiated"
const base::Status& ErrRecvWindowExceeded();      // "recv window exceeded"
const base::Status& ErrTimeout();                 // "i/o deadline reached"
const base::Status& ErrStreamClosed();            // "stream closed"
const base::Status& ErrUnexpectedFlag();          // "unexpected flag"
const base::Status& ErrRemoteGoAway();            // "remote end is not accepting connections"
const base::Status& ErrConnectionReset();         // "connection reset"
const base::Status& ErrConnectionWriteTimeout();  // "connection write timeout"
const base::Status& ErrKeepAliveTimeout();        // "keepalive timeout"

// End of the byte stream ("EOF"): what AcceptStream returns after the peer
// closed the connection, and what the connection reader reports.
const base::Status& EndOfStream();
// "unexpected EOF": the stream ended inside a header or payload.
const base::Status& UnexpectedEndOfStream();

// True when `err` is the very error value `target` (one of the above).
bool Is(const base::Status& err, const base::Status& target);
inline bool IsEndOfStream(const base::Status& err) { return Is(err, EndOfStream()); }

}  // namespace mux

#endif  // VD_MUX_FRAME_H_
