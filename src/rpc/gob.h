// The gob encoding of the host's RPC library: a self-describing binary
// stream in which each value is preceded, once per stream, by definitions
// of the record types it uses, and records are matched by field name.
//
// Which C++ types can travel, and as what:
//   bool, signed/unsigned integers, float/double, std::string   basic values
//   a struct with a static `Fields(self, visitor)`               a record
//   rpc::Empty                                                   struct{}
//   std::shared_ptr<T> (null = absent)                           *T
//   std::vector<T>                                               []T
//   std::map<std::string, T>                                     map[string]T
//   std::optional<std::map<...>> (nullopt = nil map)             a map field
//   base::Value (absent = nil)                                   interface{}
// A base::Value carries the host's registered kinds: string, the integer and
// float widths (its NumTag), bool, []interface {}, []map[string]interface {},
// map[string]interface {}, map[string]string.
//
// Encoder and Decoder each serve one direction of one stream: type
// definitions go out once per Encoder and are remembered per Decoder.
//
// Threading: an Encoder or a Decoder is used by one thread at a time (the
// RPC layer serialises each direction). Type descriptions are immutable and
// shared.
#ifndef VD_RPC_GOB_H_
#define VD_RPC_GOB_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/conn.h"
#include "rpc/gob_types.h"

namespace rpc {

// The largest message (and total of the messages of one value) that this
// program reads or writes: the one place that states it. The host's
// library takes far larger ones, so a configuration this size is still
// legal; above it a call fails (see server.h) instead of taking the memory.
inline constexpr size_t kMaxMessageSize = size_t{1} << 30;

// The message limit in force: kMaxMessageSize, or the smaller byte count
// that the environment variable VD_GOB_MAX_MESSAGE_BYTES gives (read once
// per process; a value that is not a count from 1 to kMaxMessageSize is
// ignored), so that tests reach the limit without sending a gigabyte.
size_t MaxMessageSize();

// Hard limits on what a decoder accepts and an encoder produces. Every
// input that exceeds one is an error, never a large allocation: messages
// are stored as their bytes arrive, not as their length claims.
struct GobOptions {
  // One message (and the total of the messages one value spans).
  size_t max_message_size = MaxMessageSize();
  // Nesting of interface values inside each other (and of skipped values).
  int max_depth = 100;
  // Type definitions one stream may carry.
  size_t max_types = 4096;
  // Fields of one struct definition.
  size_t max_fields = 4096;
  // Slice, map and field entries of one value, all levels together.
  size_t max_elements = size_t{1} << 20;
  // Texts from this size on are appended to the encoder's output rather
  // than copied into room grown (and zero-filled) for them; the bytes
  // written are the same either way.
  size_t large_text = size_t{1} << 20;
};

// The detail of the status Decode returns when the stream ends cleanly
// before a value (message "EOF").
class EndOfStream : public base::ErrorDetail {};
bool IsEndOfStream(const base::Status& status);

// The detail of the status Decode returns for a message, or a value's
// messages together, beyond max_message_size: how large it claimed to be.
class MessageTooLarge : public base::ErrorDetail {
 public:
  MessageTooLarge(uint64_t size, size_t limit) : size(size), limit(limit) {}
  const uint64_t size;  // bytes claimed (for a value: its messages so far)
  const size_t limit;   // the max_message_size it exceeds
};

namespace internal {
class EncState;
class DecStream;
}  // namespace internal

class Encoder {
 public:
  explicit Encoder(const GobOptions& options = {});
  ~Encoder();
  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;

  // Appends to `out` the messages that carry `value`: definitions of types
  // this stream has not sent yet, then the value. On failure nothing is
  // appended and the stream state is as before.
  template <class T>
  base::Status Encode(const T& value, std::string* out) {
    return EncodeAll(out, value);
  }

  // Encodes several values as one unit (a header and its body): either all
  // are appended or, on failure, none.
  template <class... T>
  base::Status EncodeAll(std::string* out, const T&... values);

 private:
  std::unique_ptr<internal::EncState> state_;
};

class Decoder {
 public:
  // Reads messages from `conn`, which must outlive the decoder.
  explicit Decoder(base::Conn* conn, const GobOptions& options = {});
  // Reads messages from `data`, which must outlive the decoder.
  explicit Decoder(std::string_view data, const GobOptions& options = {});
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  // Reads the next value (with the definitions before it) into `*value`,
  // which is reset first. At a clean end of the stream the status has an
  // EndOfStream detail. A value that does not fit T fails with the
  // decoder's text and the stream goes on with the next message, as the
  // host's library does; a broken stream (I/O error, truncation, a message
  // beyond the limit) fails every later call too.
  template <class T>
  base::Status Decode(T* value);

  // Reads the next value and throws it away.
  base::Status Skip();

  // Whether the stream itself failed (I/O error, truncation, a message
  // beyond the limit): the decoder is out of step and every later call
  // fails too, so the reader must stop.
  bool Broken() const;

 private:
  std::unique_ptr<internal::DecStream> stream_;
};

}  // namespace rpc

#include "rpc/gob_decode.h"  // IWYU pragma: export
#include "rpc/gob_encode.h"  // IWYU pragma: export

#endif  // VD_RPC_GOB_H_
