/*
 * Turns the bytes of a gob stream into typed values, keeping the stream's type definitions from
 * one value to the next. BeginValue collects definitions up to a value's type id, TopPlan matches
 * that wire type to a local one, DecodeTopValue runs the plan, and FinishValue must close the
 * sequence; SkipTopValue takes the middle part for an unwanted value. The range p_ to end_ is the
 * unread rest of one message, which NextMessage replaces, possibly in the middle of a value.
 * FinishValue clears a value's own error, while broken_ makes later values fail too.
 */
#include "rpc/gob_decode.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "base/huge_pages.h"
#include "rpc/gob.h"

namespace rpc {
namespace internal {
namespace {

// Read-ahead when decoding from a Conn.
constexpr size_t kReadBuffer = 64 << 10;

// One shared detail serves all clean ends. It is allocated on first use and never freed, so it
// stays valid for threads that still decode while static objects are destroyed at exit.
const std::shared_ptr<const EndOfStream>& EofDetail() {
  static const auto* detail =
      new std::shared_ptr<const EndOfStream>(std::make_shared<EndOfStream>());
  return *detail;
}

// Go's %q for the type names of error texts.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// What an interface name stands for.
struct Concrete {
  std::string_view name;
  base::Kind kind;
  base::NumTag tag;
  int64_t wire;  // built-in id of a basic kind, 0 for containers
  // Width for the range check in DecodeInterface; it matters for integers and floats and is 0
  // elsewhere.
  int bits;
  // A function rather than a pointer, so that the description is looked up at decode time and not
  // while this table is initialised.
  const TypeDesc* (*desc)();
};

// Placeholder for basic kinds. DecodeInterface calls desc() just for rows whose wire is 0, so the
// null is never dereferenced there.
const TypeDesc* NoDesc() { return nullptr; }

using base::Kind;
using base::NumTag;
// The host's registered kinds first, most frequent first.
const Concrete kConcrete[] = {
    {"string", Kind::kString, NumTag::kInt, kIdString, 0, NoDesc},
    {"int", Kind::kInt, NumTag::kInt, kIdInt, 64, NoDesc},
    {"bool", Kind::kBool, NumTag::kInt, kIdBool, 0, NoDesc},
    {"float64", Kind::kFloat, NumTag::kFloat64, kIdFloat, 64, NoDesc},
    {"[]interface {}", Kind::kList, NumTag::kInt, 0, 0, &TypeOf<base::ValueList>},
    {"map[string]interface {}", Kind::kMap, NumTag::kInt, 0, 0, &TypeOf<base::ValueMap>},
    {"[]map[string]interface {}", Kind::kMapList, NumTag::kInt, 0, 0, &TypeOf<base::MapList>},
    {"map[string]string", Kind::kStringMap, NumTag::kInt, 0, 0, &TypeOf<base::StringMap>},
    {"int64", Kind::kInt, NumTag::kInt64, kIdInt, 64, NoDesc},
    {"int8", Kind::kInt, NumTag::kInt8, kIdInt, 8, NoDesc},
    {"int16", Kind::kInt, NumTag::kInt16, kIdInt, 16, NoDesc},
    {"int32", Kind::kInt, NumTag::kInt32, kIdInt, 32, NoDesc},
    {"uint", Kind::kInt, NumTag::kUint, kIdUint, 64, NoDesc},
    {"uint8", Kind::kInt, NumTag::kUint8, kIdUint, 8, NoDesc},
    {"uint16", Kind::kInt, NumTag::kUint16, kIdUint, 16, NoDesc},
    {"uint32", Kind::kInt, NumTag::kUint32, kIdUint, 32, NoDesc},
    {"uint64", Kind::kInt, NumTag::kUint64, kIdUint, 64, NoDesc},
    {"uintptr", Kind::kInt, NumTag::kUintptr, kIdUint, 64, NoDesc},
    {"float32", Kind::kFloat, NumTag::kFloat32, kIdFloat, 32, NoDesc},
};

// Names the host's library registers by itself whose values the dynamic
// value cannot hold.
const std::string_view kUnsupported[] = {
    "complex64", "complex128",  "[]uint8",      "[]int",    "[]int8",   "[]int16",   "[]int32",
    "[]int64",   "[]uint",      "[]uint16",     "[]uint32", "[]uint64", "[]uintptr", "[]float32",
    "[]float64", "[]complex64", "[]complex128", "[]bool",   "[]string",
};

// The result points into kConcrete, and DecodeInterface uses its position there as an index into
// iface_plans_. That array must therefore reach at least as far as the last container row.
const Concrete* LookupConcrete(std::string_view name) {
  for (const Concrete& c : kConcrete) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string BuiltinName(int64_t id) {
  switch (id) {
    case kIdBool:
      return "bool";
    case kIdInt:
      return "int";
    case kIdUint:
      return "uint";
    case kIdFloat:
      return "float";
    case kIdBytes:
      return "[]byte";
    case kIdString:
      return "string";
    case kIdComplex:
      return "complex";
    case kIdInterface:
      return "interface";
    default:
      return "";
  }
}

// Relies on the built-in ids being one contiguous range. An id above kIdInterface but below
// kFirstUserId would be neither built-in nor definable, since RecvType refuses it.
bool IsBuiltin(int64_t id) { return id >= kIdBool && id <= kIdInterface; }

// Reads the fields of a record whose layout is fixed (the definitions'
// own records): `on_field(number)` reads the field's value.
template <class F>
bool ReadFixedStruct(DecStream& st, int nfields, F&& on_field) {
  // Fields travel as the distance from the previous field number, starting at -1, so a delta of 1
  // first means field 0. A delta of 0 or the end of the message ends the record; fields that were
  // left out are not reported to on_field.
  int64_t field = -1;
  while (!st.AtMessageEnd()) {
    uint64_t delta;
    if (!st.ReadUint(delta)) return false;
    if (delta == 0) return true;
    // Computed as the room left, so a huge delta cannot overflow field. With nfields 2 and field 0
    // read, one field remains: delta 1 is accepted and delta 2 fails.
    if (delta > static_cast<uint64_t>(nfields - 1 - field)) {
      return st.Fail("gob: bad data: field numbers out of bounds");
    }
    field += static_cast<int64_t>(delta);
    if (!on_field(static_cast<int>(field))) return false;
  }
  return true;
}

}  // namespace

// Each packed entry holds a chunk of its key in the high bits and the key's index in the low
// index_bits. The grouping below looks at the top 33 bits, so index_bits must not exceed 31. Every
// key needs at least `shared` characters, as substr throws beyond the end. Both arrays need n
// entries, and the result is whichever of them was written last, so the caller must use the
// returned pointer.
uint64_t* SortKeys(uint64_t* packed, uint64_t* scratch, size_t n, int index_bits, size_t shared,
                   KeyAt key_at, const void* keys) {
  // Input that is in order already (a sender that keeps its maps sorted)
  // is left as it is.
  size_t ordered = 1;
  while (ordered < n && packed[ordered - 1] <= packed[ordered]) ++ordered;
  if (ordered >= n) return packed;
  // Stable radix passes over the top bits, a digit of kDigitBits per pass:
  // no comparisons, so none of the mispredicted branches that a comparison
  // sort of random keys mostly costs.
  constexpr int kDigitBits = 11;
  constexpr int kSortedBits = 3 * kDigitBits;
  constexpr uint64_t kDigitMask = (uint64_t{1} << kDigitBits) - 1;
  uint32_t count[size_t{1} << kDigitBits];
  uint64_t* src = packed;
  uint64_t* dst = scratch;
  // Below this many keys clearing the counts costs more than it saves.
  constexpr size_t kRadixMin = 512;
  // Sorting the whole packed numbers also orders them by their top bits, which is all that the run
  // pass below needs; the radix loop then does not start, because its condition tests n again.
  if (n < kRadixMin) std::sort(src, src + n);
  // The shifts are 31, 42 and 53, least significant digit first. This order works because each
  // pass is stable and so keeps what the earlier ones sorted.
  for (int shift = 64 - kSortedBits; n >= kRadixMin && shift < 64; shift += kDigitBits) {
    std::fill(std::begin(count), std::end(count), 0);
    for (size_t i = 0; i < n; ++i) ++count[(src[i] >> shift) & kDigitMask];
    // A skipped pass does not swap the arrays. With one of the three digits shared by all keys,
    // two passes run and the result is back in packed; with three passes it is in scratch.
    if (count[(src[0] >> shift) & kDigitMask] == n) continue;  // a digit all share
    uint32_t at = 0;
    // Turns the counts into start positions: counts 3, 0, 2 become 0, 3, 3. The scatter loop then
    // advances each position as it places entries, which keeps equal digits in their previous
    // order.
    for (uint32_t& c : count) {
      const uint32_t k = c;
      c = at;
      at += k;
    }
    for (size_t i = 0; i < n; ++i) dst[count[(src[i] >> shift) & kDigitMask]++] = src[i];
    std::swap(src, dst);
  }
  // Runs that agree in the sorted bits are short for keys that differ early
  // and are sorted by the rest of their chunks, then by the keys themselves
  // where the chunks are equal, then by arrival.
  const uint64_t index_mask = (uint64_t{1} << index_bits) - 1;
  // Entries with the same top 33 bits are now adjacent; i to j is one such run, and a run of one
  // needs no work.
  for (size_t i = 0; i + 1 < n;) {
    size_t j = i + 1;
    while (j < n && (src[j] >> (64 - kSortedBits)) == (src[i] >> (64 - kSortedBits))) ++j;
    if (j - i > 1) {
      std::sort(src + i, src + j, [&](uint64_t a, uint64_t b) {
        // The index bits are masked out here, because two equal chunks say nothing yet about the
        // rest of their keys. In the last step a < b compares the indexes, so of two identical
        // keys the one that arrived first comes first.
        if ((a & ~index_mask) != (b & ~index_mask)) return a < b;
        std::string_view ka = key_at(keys, a & index_mask).substr(shared);
        std::string_view kb = key_at(keys, b & index_mask).substr(shared);
        int c = ka.compare(kb);
        return c != 0 ? c < 0 : a < b;
      });
    }
    i = j;
  }
  return src;
}

// The read-ahead buffer is needed for a Conn alone. With in-memory data, messages are decoded
// where they lie and conn_ stays null, which is how NextMessage tells the two sources apart.
DecStream::DecStream(base::Conn* conn, const GobOptions& options) : options_(options), conn_(conn) {
  rbuf_.resize(kReadBuffer);
}

DecStream::DecStream(std::string_view data, const GobOptions& options)
    : options_(options), data_(data) {}

// Records the first error of a value; later ones are usually its consequences and are dropped. The
// constant false lets readers write `return Fail(...)`.
bool DecStream::Fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    error_ = base::Status::Error(std::move(message));
  }
  return false;
}

// Fails the current value and the stream with it. BeginValue reports broken_ again for each later
// value, since the position in the stream can no longer be known. If the value had failed already,
// that first error becomes the stream's error.
bool DecStream::Broken(std::string message) {
  Fail(std::move(message));
  broken_ = error_;
  return false;
}

// Like Broken, but the status also carries a MessageTooLarge detail, so that a caller can tell a
// size limit from a damaged stream.
bool DecStream::TooLarge(const char* message, uint64_t size) {
  if (!failed_) {
    failed_ = true;
    error_ = base::Status::Error(message,
                                 std::make_shared<MessageTooLarge>(size, options_.max_message_size));
  }
  broken_ = error_;
  return false;
}

// Reads the multi-byte form: a first byte holding the negated count, then that many bytes, high
// byte first. 0xFE 0x01 0x00 has the count 256 - 254 = 2 and gives 256. One-byte values must be
// handled before this call, as a first byte below 0x80 would yield a count above 128 and fail.
bool DecStream::ReadUintSlow(uint64_t& v) {
  if (p_ == end_) return Fail("unexpected EOF");
  int n = 256 - static_cast<uint8_t>(*p_);
  if (n > 8) return Fail("gob: encoded unsigned integer out of range");
  // p_ moves only after this check, so the subtraction leaves exactly the bytes that follow the
  // count byte.
  if (n > end_ - p_ - 1) {
    return Fail("gob: invalid uint data length " + std::to_string(n) + ": exceeds input size " +
                std::to_string(end_ - p_ - 1));
  }
  uint64_t x = 0;
  for (int i = 1; i <= n; ++i) x = (x << 8) | static_cast<uint8_t>(p_[i]);
  p_ += n + 1;
  v = x;
  return true;
}

// Copies n bytes from p_ without checking them against end_ and without moving p_; both are left
// to the caller.
void DecStream::AssignLong(std::string* s, size_t n) {
  if (n < base::kHugePagesFrom) {
    *s = std::string(p_, n);  // one exact allocation, cheaper than growing `s`
    return;
  }
  std::string text;
  base::AppendLarge(&text, p_, n, 0);
  *s = std::move(text);
}

bool DecStream::LengthError(uint64_t n) {
  return Fail("gob: data length " + std::to_string(n) + " exceeds input size " +
              std::to_string(end_ - p_));
}

// Fills dst with exactly n bytes, however few each Read delivers. Just one case returns false
// without recording an error: the stream ends before the first byte and clean_eof is given. An end
// after that is a truncation.
bool DecStream::ReadRaw(char* dst, size_t n, bool* clean_eof) {
  size_t got = 0;
  while (got < n) {
    // The buffer is refilled only once it is drained, so bytes read ahead for the next message are
    // not lost. If 100000 bytes are wanted and the first direct read brings 40000, the remaining
    // 60000 are fewer than the buffer's 65536 and go through it.
    if (rpos_ == rend_) {
      // Large bodies go straight to their destination.
      char* into = (n - got >= rbuf_.size()) ? dst + got : rbuf_.data();
      size_t want = (into == rbuf_.data()) ? rbuf_.size() : n - got;
      base::Result<size_t> r = conn_->Read(into, want);
      if (!r.ok()) return Broken(r.status().message());
      if (*r == 0) {
        if (got == 0 && clean_eof != nullptr) {
          *clean_eof = true;
          return false;
        }
        return Broken("unexpected EOF");
      }
      if (into != rbuf_.data()) {
        got += *r;
        continue;
      }
      rpos_ = 0;
      rend_ = *r;
    }
    size_t k = std::min(n - got, rend_ - rpos_);
    std::memcpy(dst + got, rbuf_.data() + rpos_, k);
    rpos_ += k;
    got += k;
  }
  return true;
}

// Returns 1 with p_ and end_ set to the new message, 0 at a clean end, and -1 after a failure that
// breaks the stream. Pointers into the previous message may dangle afterwards, as msg_ is reused
// or replaced. The comma expressions below record the error and then yield -1.
int DecStream::NextMessage() {
  uint64_t n = 0;
  if (conn_ == nullptr) {
    if (data_pos_ == data_.size()) return 0;
    const char* p = data_.data() + data_pos_;
    const char* e = data_.data() + data_.size();
    uint8_t b = static_cast<uint8_t>(*p++);
    if (b < 0x80) {
      n = b;
    } else {
      // The length prefix uses the same coding as unsigned integers: 0xFD 0x01 0x00 0x00 means
      // three bytes and a length of 65536.
      int nb = 256 - b;
      if (nb > 8) return Broken("gob: invalid message length"), -1;
      if (e - p < nb) return Broken("unexpected EOF"), -1;
      for (int i = 0; i < nb; ++i) n = (n << 8) | static_cast<uint8_t>(*p++);
    }
    // Tested before the sum, so value_bytes_ grows by at most one permitted message before its own
    // check. It also precedes the truncation test, so an excessive claim is reported as too large
    // even when the bytes are not there.
    if (n > options_.max_message_size) return TooLarge("gob: invalid message length", n), -1;
    if (static_cast<uint64_t>(e - p) < n) return Broken("unexpected EOF"), -1;
    value_bytes_ += n;
    if (value_bytes_ > options_.max_message_size) {
      return TooLarge("gob: value too big", value_bytes_), -1;
    }
    p_ = p;
    end_ = p + n;
    data_pos_ = static_cast<size_t>(end_ - data_.data());
    return 1;
  }
  char c;
  bool clean = false;
  if (!ReadRaw(&c, 1, &clean)) {
    if (clean) {
      // No error is recorded here, because TypeSequence decides whether an end at a message
      // boundary is a normal EOF or cuts a value short.
      ended_ = true;
      return 0;
    }
    return -1;
  }
  uint8_t b = static_cast<uint8_t>(c);
  if (b < 0x80) {
    n = b;
  } else {
    int nb = 256 - b;
    if (nb > 8) return Broken("gob: invalid message length"), -1;
    char width[8];
    if (!ReadRaw(width, static_cast<size_t>(nb), nullptr)) return -1;
    for (int i = 0; i < nb; ++i) n = (n << 8) | static_cast<uint8_t>(width[i]);
  }
  if (n > options_.max_message_size) return TooLarge("gob: invalid message length", n), -1;
  value_bytes_ += n;
  if (value_bytes_ > options_.max_message_size) {
    return TooLarge("gob: value too big", value_bytes_), -1;
  }
  // Room for the whole length at once, left uninitialised: a block this
  // large comes fresh from the system, whose pages take memory only as the
  // bytes arrive, so a length that lies costs address space, not memory,
  // and a true one is read in place without growing and copying. The room
  // of an earlier huge message is given back at the next small one. Huge
  // pages for a huge room cut the faults of filling it; a lie then costs at
  // most the 2 MiB page its first bytes land in.
  if (n > msg_room_ || (msg_room_ > (size_t{4} << 20) && n < (size_t{1} << 20))) {
    // The old block goes before the new one is requested, so two huge rooms are never held
    // together, and msg_room_ is 0 if the allocation fails. After an 8 MiB message, one of 100
    // bytes leads here and leaves a room of 64 KiB.
    msg_.reset();
    msg_room_ = 0;
    const size_t room = std::max<size_t>(n, kReadBuffer);
    msg_.reset(new (std::nothrow) char[room]);
    if (msg_ == nullptr) {
      return Broken("gob: no memory for a message of " + std::to_string(n) + " bytes"), -1;
    }
    base::AdviseHugePages(msg_.get(), room);
    msg_room_ = room;
  }
  if (!ReadRaw(msg_.get(), n, nullptr)) return -1;
  p_ = msg_.get();
  end_ = p_ + n;
  return 1;
}

// Reads type ids until one is not negative: -70 announces the definition of type 70, while 70
// announces a value of that type. The id returned is not checked to be defined; the callers do
// that. Messages are fetched as needed, so p_ may point into a different one on return.
bool DecStream::TypeSequence(bool in_interface, int64_t* id) {
  bool first = true;
  for (;;) {
    if (p_ == end_) {
      int r = NextMessage();
      if (r < 0) return false;
      if (r == 0) {
        // An end is clean only for a top-level value of which no definition has been read. After a
        // definition, or inside an interface value, the same end means that a promised value is
        // missing.
        if (first && !in_interface) {
          if (!failed_) {
            failed_ = true;
            error_ = base::Status::Error("EOF", EofDetail());
          }
          return false;
        }
        return Broken("unexpected EOF");
      }
      continue;  // an empty message carries nothing
    }
    int64_t x;
    if (!ReadInt(x)) return false;
    if (x >= 0) {
      *id = x;
      return true;
    }
    // The smallest int64 has no positive counterpart, so negating it below would overflow.
    if (x == std::numeric_limits<int64_t>::min()) return Fail("gob: bad type id");
    if (!RecvType(-x)) return false;
    // At top level a definition must fill its message. Inside an interface value the type id may
    // follow in the same message, preceded by a byte count that is read to move past it and not
    // used.
    if (p_ != end_) {
      if (!in_interface) return Fail("gob: extra data in buffer");
      uint64_t count;  // the byte count of the interface value's rest
      if (!ReadUint(count)) return false;
    }
    first = false;
  }
}

bool DecStream::ReadCommon(WireType* w) {
  return ReadFixedStruct(*this, 2, [&](int f) {
    if (f == 0) return ReadString(&w->name);
    int64_t ignored;  // the sender's id of the type; the message's id rules
    return ReadInt(ignored);
  });
}

// `field` is the number of the one wireType field that is present, and it selects the kind of
// definition. Ids of element and field types are stored unchecked, because they may refer to types
// defined later; compiling or skipping looks them up.
bool DecStream::ReadWireKind(int field, WireType* w) {
  switch (field) {
    case 0:  // arrayType {CommonType, Elem, Len}
      w->kind = WireType::Kind::kArray;
      return ReadFixedStruct(*this, 3, [&](int f) {
        if (f == 0) return ReadCommon(w);
        return ReadInt(f == 1 ? w->elem : w->len);
      });
    case 1:  // sliceType {CommonType, Elem}
      w->kind = WireType::Kind::kSlice;
      return ReadFixedStruct(*this, 2, [&](int f) {
        if (f == 0) return ReadCommon(w);
        return ReadInt(w->elem);
      });
    case 2:  // structType {CommonType, Field []*fieldType{Name, Id}}
      w->kind = WireType::Kind::kStruct;
      return ReadFixedStruct(*this, 2, [&](int f) {
        if (f == 0) return ReadCommon(w);
        uint64_t n;
        if (!ReadUint(n)) return false;
        if (n > options_.max_fields) return Fail("gob: too many fields in a type definition");
        w->fields.clear();
        for (uint64_t i = 0; i < n; ++i) {
          // Needed because ReadFixedStruct accepts the end of the message as an empty record.
          // Without this test a count of 4000 in a short message would add thousands of nameless
          // fields.
          if (p_ == end_) return Fail("unexpected EOF");
          WireType::Field wf{std::string(), 0};
          if (!ReadFixedStruct(*this, 2, [&](int g) {
                return g == 0 ? ReadString(&wf.name) : ReadInt(wf.id);
              })) {
            return false;
          }
          w->fields.push_back(std::move(wf));
        }
        return true;
      });
    case 3:  // mapType {CommonType, Key, Elem}
      w->kind = WireType::Kind::kMap;
      return ReadFixedStruct(*this, 3, [&](int f) {
        if (f == 0) return ReadCommon(w);
        return ReadInt(f == 1 ? w->key : w->elem);
      });
    default:  // the three marshaller kinds {CommonType}: opaque bytes
      w->kind = WireType::Kind::kExternal;
      return ReadFixedStruct(*this, 1, [&](int) { return ReadCommon(w); });
  }
}

// Definitions are final: a second one for the same id is refused, since compiled plans already
// rely on the first. A type enters wire_ only once it has been read completely.
bool DecStream::RecvType(int64_t id) {
  if (id < kFirstUserId || wire_.count(id) != 0) return Fail("gob: duplicate type received");
  if (wire_.size() >= options_.max_types) return Fail("gob: too many type definitions");
  WireType w;
  int kinds = 0;
  bool ok = ReadFixedStruct(*this, 7, [&](int f) {
    ++kinds;
    return ReadWireKind(f, &w);
  });
  if (!ok) return false;
  // A definition must have exactly one kind; with none, w would say nothing, and a second would
  // overwrite parts of the first.
  if (kinds != 1) return Fail("gob: bad definition of type " + std::to_string(id));
  wire_.emplace(id, std::move(w));
  return true;
}

// SkipValue keeps this pointer while nested interface values add definitions, so wire_ has to be a
// container whose elements stay in place on insertion.
const WireType* DecStream::Wire(int64_t id) const {
  auto it = wire_.find(id);
  return it == wire_.end() ? nullptr : &it->second;
}

std::string DecStream::WireName(int64_t id) const {
  if (IsBuiltin(id)) return BuiltinName(id);
  const WireType* w = Wire(id);
  if (w == nullptr) return "type id " + std::to_string(id);
  if (!w->name.empty()) return w->name;
  switch (w->kind) {
    case WireType::Kind::kSlice:
      return "slice type id " + std::to_string(id);
    case WireType::Kind::kMap:
      return "map type id " + std::to_string(id);
    case WireType::Kind::kArray:
      return "array type id " + std::to_string(id);
    default:
      return "struct type id " + std::to_string(id);
  }
}

// Compares shapes without recording an error, so that each caller can word its own. kPtr and
// kOptional have no case here and would be refused, so Base() must strip them first. Fixed-size
// arrays match no local slice.
bool DecStream::Compatible(const TypeDesc* local, int64_t wire_id) const {
  local = local->Base();
  const WireType* w = Wire(wire_id);
  if (w != nullptr && w->kind == WireType::Kind::kExternal) return false;
  switch (local->kind) {
    case GoKind::kBool:
      return wire_id == kIdBool;
    case GoKind::kInt:
      return wire_id == kIdInt;
    case GoKind::kUint:
      return wire_id == kIdUint;
    case GoKind::kFloat:
      return wire_id == kIdFloat;
    case GoKind::kString:
      return wire_id == kIdString;
    case GoKind::kInterface:
      return wire_id == kIdInterface;
    case GoKind::kSlice:
      return w != nullptr && w->kind == WireType::Kind::kSlice && Compatible(local->elem, w->elem);
    case GoKind::kMap:
      return w != nullptr && w->kind == WireType::Kind::kMap && Compatible(local->key, w->key) &&
             Compatible(local->elem, w->elem);
    case GoKind::kStruct:
      return true;  // checked when its plan is compiled
    default:
      return false;
  }
}

// Builds the decoding plan for a pair of wire and local type, once. The key holds the address of
// the name, not its text, so names must have storage that outlives the plans, as spellings, field
// names and the kConcrete names do. The plans sit behind unique_ptr, so returned pointers stay
// valid as plans_ grows. A failed compilation is not cached and fails again next time.
const DecPlan* DecStream::Compile(int64_t wire_id, const TypeDesc* local, std::string_view name) {
  PlanKey key{wire_id, local, name.data()};
  auto it = plans_.find(key);
  if (it != plans_.end()) return it->second.get();
  auto plan = std::make_unique<DecPlan>();
  plan->fn = local->decode;
  plan->local = local;
  plan->wire_id = wire_id;
  plan->name = std::string(name);
  const WireType* w = Wire(wire_id);
  switch (local->kind) {
    case GoKind::kPtr:
    case GoKind::kOptional:
      // A pointer or optional leaves no trace in the wire type, so the element is compiled against
      // the same wire id.
      plan->elem = Compile(wire_id, local->elem, name);
      if (plan->elem == nullptr) return nullptr;
      break;
    case GoKind::kSlice:
      if (w == nullptr || w->kind != WireType::Kind::kSlice) {
        return Fail("gob: wrong type for slice " + local->spelling), nullptr;
      }
      plan->elem = Compile(w->elem, local->elem, name);
      if (plan->elem == nullptr) return nullptr;
      break;
    case GoKind::kMap:
      if (w == nullptr || w->kind != WireType::Kind::kMap || w->key != kIdString) {
        return Fail("gob: wrong type for map " + local->spelling), nullptr;
      }
      plan->elem = Compile(w->elem, local->elem, name);
      if (plan->elem == nullptr) return nullptr;
      break;
    case GoKind::kStruct:
      if (w == nullptr || w->kind != WireType::Kind::kStruct) {
        return Fail("gob: type mismatch in decoder: want struct type " + local->spelling +
                    "; got non-struct"),
               nullptr;
      }
      if (!CompileStruct(*w, plan.get())) return nullptr;
      break;
    default:
      if (!Compatible(local, wire_id)) {
        return Fail("gob: decoding into local type " + local->spelling + ", received remote type " +
                    WireName(wire_id)),
               nullptr;
      }
      break;
  }
  const DecPlan* result = plan.get();
  plans_.emplace(key, std::move(plan));
  return result;
}

// Lines the sender's fields up with the local ones by name, in the sender's order. If the wire has
// A, B and the local type has B, C, then entry 0 has no plan and is skipped, entry 1 writes at B's
// offset, and C keeps what the destination held.
bool DecStream::CompileStruct(const WireType& w, DecPlan* plan) {
  const TypeDesc* local = plan->local;
  plan->fields.resize(w.fields.size());
  int matched = 0;
  for (size_t i = 0; i < w.fields.size(); ++i) {
    const WireType::Field& wf = w.fields[i];
    if (wf.name.empty()) return Fail("gob: empty name for remote field of type " + w.name);
    const FieldDesc* lf = nullptr;
    for (const FieldDesc& f : local->fields) {
      if (f.name == wf.name) {
        lf = &f;
        break;
      }
    }
    if (lf == nullptr) {
      if (!IsBuiltin(wf.id) && Wire(wf.id) == nullptr) {
        return Fail("gob: bad data: undefined type " + std::to_string(wf.id));
      }
      plan->fields[i] = DecPlan::Field{nullptr, 0, wf.id};
      continue;
    }
    if (!Compatible(lf->type, wf.id)) {
      return Fail("gob: wrong type (" + lf->type->spelling + ") for received field " + w.name +
                  "." + wf.name);
    }
    const DecPlan* sub = Compile(wf.id, lf->type, lf->name);
    if (sub == nullptr) return false;
    plan->fields[i] = DecPlan::Field{sub, lf->offset, wf.id};
    ++matched;
  }
  // A record without fields on either side is no mismatch. DecodeTopValue turns this flag into an
  // error; DecodeStruct does not look at it.
  plan->none_matched = matched == 0 && !local->fields.empty() && !w.fields.empty();
  return true;
}

bool DecStream::BeginValue(int64_t* id) {
  if (!broken_.ok()) {
    failed_ = true;
    error_ = broken_;
    return false;
  }
  p_ = end_;  // what a failed value left of its message is dropped
  // The budgets for bytes, elements and depth are per value, so a long stream of small values
  // never exhausts them.
  value_bytes_ = 0;
  elements_ = 0;
  depth_ = 0;
  return TypeSequence(false, id);
}

const DecPlan* DecStream::TopPlan(int64_t id, const TypeDesc* local) {
  if (!IsBuiltin(id) && Wire(id) == nullptr) {
    return Fail("gob: unknown type id or corrupted data"), nullptr;
  }
  const TypeDesc* base = local->Base();
  // A local struct passes on to Compile, which words its own mismatch error.
  if (base->kind != GoKind::kStruct && !Compatible(local, id)) {
    if (base->kind == GoKind::kInterface) {
      return Fail(
                 "gob: local interface type *interface {} can only be decoded from remote "
                 "interface type; received concrete type " +
                 WireName(id)),
             nullptr;
    }
    return Fail("gob: decoding into local type *" + local->spelling + ", received remote type " +
                WireName(id)),
           nullptr;
  }
  return Compile(id, local, local->spelling);
}

// Expects a plan from TopPlan. A top-level value that is not a struct is preceded by a delta of 0,
// which has to be consumed first; a struct starts directly with its first field delta.
bool DecStream::DecodeTopValue(const DecPlan& plan, void* dst) {
  const DecPlan* base = &plan;
  while (base->local->kind == GoKind::kPtr || base->local->kind == GoKind::kOptional) {
    base = base->elem;
  }
  if (base->local->kind == GoKind::kStruct) {
    if (base->none_matched) {
      Fail("gob: type mismatch: no fields matched compiling decoder for " + base->local->name);
      // The refused value may continue in further messages when interface values inside it bring
      // type definitions. Dropping just the current message would make the next BeginValue start
      // in the middle of it.
      SkipRefused(plan.wire_id);
      return false;
    }
    return plan.fn(*this, plan, dst);
  }
  uint64_t delta;
  if (!ReadUint(delta)) return false;
  if (delta != 0) return Fail("gob: decode: corrupted data: non-zero delta for singleton");
  return plan.fn(*this, plan, dst);
}

bool DecStream::SkipTopValue(int64_t id) {
  const WireType* w = Wire(id);
  if (!IsBuiltin(id) && w == nullptr) return Fail("gob: unknown type id or corrupted data");
  if (w == nullptr || w->kind != WireType::Kind::kStruct) {
    uint64_t delta;
    if (!ReadUint(delta)) return false;
    if (delta != 0) return Fail("gob: decode: corrupted data: non-zero delta for singleton");
  }
  return SkipValue(id);
}

// Reads past a value whose refusal is already recorded. The refusal is set aside first, so that a
// stream failure during the skip reaches broken_ with its own text instead of the refusal's. The
// caller still gets the refusal, and a broken stream shows at the next value.
void DecStream::SkipRefused(int64_t id) {
  base::Status refusal = std::move(error_);
  failed_ = false;
  SkipTopValue(id);
  failed_ = true;
  error_ = std::move(refusal);
}

// Must end each value, failed or not. It clears the value's error so that the next one can be
// tried, but leaves broken_ alone. depth_ needs the reset because early returns in DecodeInterface
// leave it raised.
base::Status DecStream::FinishValue() {
  depth_ = 0;
  elements_ = 0;
  if (!failed_) return base::Status::OK();
  failed_ = false;
  base::Status e = std::move(error_);
  error_ = base::Status::OK();
  return e;
}

bool DecStream::DecodeStruct(const DecPlan& plan, char* dst) {
  const int64_t nf = static_cast<int64_t>(plan.fields.size());
  int64_t field = -1;
  // p_ and end_ are read afresh on each round, since an interface field may have moved on to
  // another message. They must not be copied into locals across a field.
  while (p_ != end_) {
    uint64_t delta;
    if (!ReadUint(delta)) return false;
    if (delta == 0) return true;
    if (delta > static_cast<uint64_t>(nf - 1 - field)) {
      return Fail("gob: bad data: field numbers out of bounds");
    }
    field += static_cast<int64_t>(delta);
    const DecPlan::Field& f = plan.fields[static_cast<size_t>(field)];
    if (f.plan != nullptr) {
      if (!f.plan->fn(*this, *f.plan, dst + f.offset)) return false;
    } else if (!SkipValue(f.wire_id)) {
      return false;
    }
  }
  return true;
}

// Reads a name length and name, then any type definitions, the type id, a byte count, a delta of 0
// and the value itself. An empty name stands for nil and has nothing after it.
bool DecStream::DecodeInterface(base::Value* dst) {
  uint64_t n;
  if (!ReadUint(n)) return false;
  if (n > static_cast<uint64_t>(end_ - p_)) {
    return Fail("gob: invalid type name length " + std::to_string(n) + ": exceeds input size");
  }
  if (n == 0) {
    *dst = base::Value();
    return true;
  }
  // Points into the current message, which TypeSequence below may replace. After that call use
  // c->name, which has static storage.
  std::string_view name(p_, static_cast<size_t>(n));
  p_ += n;
  const Concrete* c = LookupConcrete(name);
  if (c == nullptr) {
    for (std::string_view u : kUnsupported) {
      if (u == name)
        return Fail("gob: interface values of type " + Quote(name) + " are not supported");
    }
    return Fail("gob: name not registered for interface: " + Quote(name));
  }
  if (depth_ >= options_.max_depth) return Fail("gob: value nested too deeply");
  ++depth_;
  int64_t id;
  uint64_t count;  // the value's byte count; the value is read where it stands
  if (!TypeSequence(true, &id) || !ReadUint(count)) return false;
  if (!IsBuiltin(id) && Wire(id) == nullptr) return Fail("gob: unknown type id or corrupted data");
  // Containers: the plan of the last wire type seen for this kind, so that
  // nested values do not look their plan up each time.
  IfacePlan* cached = c->wire == 0 ? &iface_plans_[c - kConcrete] : nullptr;
  // A hit also spares the Compatible check, because a plan is cached only after that check passed
  // for the same id. The null test covers entries that are not filled yet.
  bool hit = cached != nullptr && cached->id == id && cached->plan != nullptr;
  if (!hit && (c->wire != 0 ? id != c->wire : !Compatible(c->desc(), id))) {
    return Fail("gob: decoding into local type " + std::string(c->name) +
                ", received remote type " + WireName(id));
  }
  uint64_t delta;
  if (!ReadUint(delta)) return false;
  if (delta != 0) return Fail("gob: decode: corrupted data: non-zero delta for singleton");
  bool ok = true;
  switch (c->kind) {
    case Kind::kString: {
      std::string s;
      ok = ReadString(&s);
      *dst = base::Value(std::move(s));
      break;
    }
    case Kind::kBool: {
      uint64_t u;
      ok = ReadUint(u);
      *dst = base::Value(u != 0);
      break;
    }
    case Kind::kInt:
      if (c->wire == kIdInt) {
        int64_t i;
        if (!ReadInt(i)) return false;
        if (c->bits < 64) {
          // For int8 lim is 128, so -128 to 127 pass and 128 fails. The test for 64 bits above
          // keeps the shifts here and in the unsigned branch within range.
          int64_t lim = int64_t{1} << (c->bits - 1);
          if (i < -lim || i >= lim)
            return Fail("value for \"" + std::string(c->name) + "\" out of range");
        }
        *dst = base::Value::Integer(i, c->tag);
      } else {
        uint64_t u;
        if (!ReadUint(u)) return false;
        if (c->bits < 64 && u >= (uint64_t{1} << c->bits)) {
          return Fail("value for \"" + std::string(c->name) + "\" out of range");
        }
        *dst = base::Value::Unsigned(u, c->tag);
      }
      break;
    case Kind::kFloat: {
      uint64_t u;
      if (!ReadUint(u)) return false;
      // Floats travel with their bytes reversed, so that the zero bytes of round numbers become
      // leading zeros and are not sent. 1.0 is 0x3FF0000000000000, reversed 0xF03F, and takes
      // three bytes: 0xFE 0xF0 0x3F.
      double d = std::bit_cast<double>(__builtin_bswap64(u));
      if (c->bits == 32) {
        double a = d < 0 ? -d : d;
        // Rejects finite numbers beyond the float32 range. Infinity passes because it exceeds the
        // largest double, and NaN because both comparisons are false.
        if (a > std::numeric_limits<float>::max() && a <= std::numeric_limits<double>::max()) {
          return Fail("value for \"float32\" out of range");
        }
        d = static_cast<double>(static_cast<float>(d));
      }
      *dst = base::Value::Float(d, c->tag);
      break;
    }
    default: {
      const DecPlan* plan = hit ? cached->plan : Compile(id, c->desc(), c->name);
      if (plan == nullptr) return false;
      *cached = IfacePlan{id, plan};
      // An empty container is put into *dst first and then filled in place, so a failure part way
      // leaves the entries decoded so far.
      switch (c->kind) {
        case Kind::kList:
          *dst = base::Value(base::ValueList());
          ok = DecodeInto<base::ValueList>(*this, *plan, &dst->AsList());
          break;
        case Kind::kMapList:
          *dst = base::Value(base::MapList());
          ok = DecodeInto<base::MapList>(*this, *plan, &dst->AsMapList());
          break;
        case Kind::kMap:
          *dst = base::Value(base::ValueMap());
          ok = DecodeInto<base::ValueMap>(*this, *plan, &dst->AsMap());
          break;
        default:
          *dst = base::Value(base::StringMap());
          ok = DecodeInto<base::StringMap>(*this, *plan, &dst->AsStringMap());
          break;
      }
    }
  }
  --depth_;
  return ok;
}

// Walks over a value by its wire type alone, so it needs no local type and accepts interface names
// that DecodeInterface would refuse. Struct fields without a local counterpart come through here.
bool DecStream::SkipValue(int64_t wire_id) {
  uint64_t u;
  switch (wire_id) {
    case kIdBool:
    case kIdInt:
    case kIdUint:
    case kIdFloat:
      return ReadUint(u);
    case kIdComplex:
      return ReadUint(u) && ReadUint(u);
    case kIdBytes:
    case kIdString:
      if (!ReadUint(u)) return false;
      if (u > static_cast<uint64_t>(end_ - p_)) return LengthError(u);
      p_ += u;
      return true;
    case kIdInterface: {
      if (!ReadUint(u)) return false;
      if (u > static_cast<uint64_t>(end_ - p_)) {
        return Fail("gob: invalid type name length " + std::to_string(u) + ": exceeds input size");
      }
      p_ += u;
      if (u == 0) return true;  // nil
      if (depth_ >= options_.max_depth) return Fail("gob: value nested too deeply");
      ++depth_;
      int64_t id;
      // The byte count is read but not used to jump ahead: definitions inside the value are sent
      // once per stream, and later values may depend on them, so the contents have to be walked.
      bool ok = TypeSequence(true, &id) && ReadUint(u) && SkipTopValue(id);
      --depth_;
      return ok;
    }
    default:
      break;
  }
  const WireType* w = Wire(wire_id);
  if (w == nullptr) return Fail("gob: bad data: undefined type " + std::to_string(wire_id));
  // Bounds the recursion for wire types that contain themselves.
  if (depth_ >= options_.max_depth) return Fail("gob: value nested too deeply");
  ++depth_;
  bool ok = true;
  // ReadCount asks for it; nothing is stored here, so it goes unused.
  size_t reserve = 0;
  switch (w->kind) {
    case WireType::Kind::kExternal:
      ok = ReadUint(u);
      if (ok && u > static_cast<uint64_t>(end_ - p_)) ok = LengthError(u);
      if (ok) p_ += u;
      break;
    case WireType::Kind::kArray:
    case WireType::Kind::kSlice:
    case WireType::Kind::kMap: {
      ok = ReadCount(u, reserve);
      if (ok && w->kind == WireType::Kind::kArray && static_cast<int64_t>(u) != w->len) {
        ok = Fail("gob: length mismatch in ignoreArray");
      }
      for (uint64_t i = 0; ok && i < u; ++i) {
        // A struct element at the end of the message would read as empty and succeed, so without
        // this test a count larger than the data would pass.
        if (p_ == end_) {
          ok = Fail("gob: decoding array or slice: length exceeds input size (" +
                    std::to_string(u) + " elements)");
          break;
        }
        if (w->kind == WireType::Kind::kMap) ok = SkipValue(w->key);
        ok = ok && SkipValue(w->elem);
      }
      break;
    }
    case WireType::Kind::kStruct: {
      const int64_t nf = static_cast<int64_t>(w->fields.size());
      int64_t field = -1;
      while (ok && p_ != end_) {
        uint64_t delta;
        if (!ReadUint(delta)) {
          ok = false;
          break;
        }
        if (delta == 0) break;
        if (delta > static_cast<uint64_t>(nf - 1 - field)) {
          ok = Fail("gob: bad data: field numbers out of bounds");
          break;
        }
        field += static_cast<int64_t>(delta);
        ok = SkipValue(w->fields[static_cast<size_t>(field)].id);
      }
      break;
    }
  }
  --depth_;
  return ok;
}

}  // namespace internal

bool IsEndOfStream(const base::Status& status) {
  return status.detail_as<EndOfStream>() != nullptr;
}

size_t MaxMessageSize() {
  // Set by the first call, with initialisation that is thread-safe in C++; later changes to the
  // environment have no effect.
  static const size_t limit = [] {
    const char* text = std::getenv("VD_GOB_MAX_MESSAGE_BYTES");
    if (text == nullptr || *text == '\0') return kMaxMessageSize;
    char* end = nullptr;
    // strtoull reports overflow through errno and does not clear it on success, so an old value
    // would look like a failure.
    errno = 0;
    const unsigned long long n = std::strtoull(text, &end, 10);
    // "4096" gives 4096, while "4096k" stops at the k and "0" is no usable limit, so both fall
    // back to the default. The minus sign is tested separately because strtoull accepts it and
    // wraps the number around.
    if (errno != 0 || *end != '\0' || *text == '-' || n == 0 || n > kMaxMessageSize) {
      return kMaxMessageSize;
    }
    return static_cast<size_t>(n);
  }();
  return limit;
}

bool Decoder::Broken() const { return stream_->IsBroken(); }

Decoder::Decoder(base::Conn* conn, const GobOptions& options)
    : stream_(std::make_unique<internal::DecStream>(conn, options)) {}
Decoder::Decoder(std::string_view data, const GobOptions& options)
    : stream_(std::make_unique<internal::DecStream>(data, options)) {}
// Defined here because destroying stream_ needs the complete DecStream, which is only declared
// where Decoder is. A moved-from Decoder has no stream_ and may only be assigned to or destroyed.
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

base::Status Decoder::Skip() {
  internal::DecStream& s = *stream_;
  int64_t id;
  // If BeginValue fails there is no value to skip, and FinishValue delivers its error, including
  // the EndOfStream status of a clean end.
  if (s.BeginValue(&id)) s.SkipTopValue(id);
  return s.FinishValue();
}

}  // namespace rpc
