// The gob decoder's machinery: the per-stream state (DecStream: message
// source, received type definitions, compiled decoding plans, the cursor in
// the current message) and the templates that read each C++ type. Included
// by gob.h; not for direct use.
//
// Grammar of a stream, as read here:
//   stream     = { message }
//   message    = uint(n) n*byte                     n <= max_message_size
//   item       = { definition } value               per Decode call
//   definition = int(-id) wireType                  a message of its own
//   value      = int(id) ( struct | uint(0) singleton )
//   struct     = { uint(delta) field } [ uint(0) ]  ends at 0 or with the message
//   interface  = uint(len) name                     empty name: nil
//                { int(-id) wireType [ uint ] }     definitions on the spot,
//                int(id) uint(count) value          continuing in later messages
//   slice      = uint(count) { element }
//   map        = uint(count) { key element }
// Messages are read whole; a value may continue into later messages only
// where an interface defines a type on the spot.
//
// A value is decoded through a plan compiled once per (wire type, C++ type)
// pair: for records, the wire fields are matched to the C++ fields by name
// and unknown ones are skipped; kinds are checked as the host's library
// checks them (every signed width reads a wire int, every unsigned width a
// wire uint, float and double a wire float, with range checks).
//
// Threading: one DecStream per stream direction, used by one thread at a time.
#ifndef VD_RPC_GOB_DECODE_H_
#define VD_RPC_GOB_DECODE_H_

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/status.h"
#include "base/value.h"
#include "base/conn.h"
#include "rpc/gob.h"
#include "rpc/gob_types.h"

namespace rpc::internal {

// A type definition as received.
struct WireType {
  enum class Kind : uint8_t { kArray, kSlice, kStruct, kMap, kExternal };
  struct Field {
    std::string name;
    int64_t id;
  };
  Kind kind = Kind::kStruct;
  std::string name;
  int64_t elem = 0;  // array, slice, map
  int64_t key = 0;   // map
  int64_t len = 0;   // array
  std::vector<Field> fields;
};

// How to decode one wire type into one C++ type.
struct DecPlan {
  struct Field {
    const DecPlan* plan;  // nullptr: the C++ type has no such field, skip it
    size_t offset;
    int64_t wire_id;
  };
  DecFn fn = nullptr;
  const TypeDesc* local = nullptr;
  int64_t wire_id = 0;
  std::string name;               // what a range error names
  const DecPlan* elem = nullptr;  // slice/map element, pointer/optional target
  std::vector<Field> fields;      // records: by wire field number
  bool none_matched = false;      // records: both sides have fields, none shared
};

class DecStream {
 public:
  DecStream(base::Conn* conn, const GobOptions& options);
  DecStream(std::string_view data, const GobOptions& options);

  // Starts a value: drops what is left of the current message, reads the
  // definitions before the value and its type id.
  bool BeginValue(int64_t* id);
  // The plan for decoding wire type `id` into `local` at the top level.
  const DecPlan* TopPlan(int64_t id, const TypeDesc* local);
  // Decodes a top-level value (a struct, or a singleton after its delta).
  bool DecodeTopValue(const DecPlan& plan, void* dst);
  bool SkipTopValue(int64_t id);
  // After a value was refused for its type, reads past it so that the
  // stream stays in step (its pieces may span several messages); the
  // refusal stays the value's error.
  void SkipRefused(int64_t id);
  // Ends a value: its status, with the per-value error state cleared.
  base::Status FinishValue();

  // Cursor primitives over the current message; false (with the error
  // recorded) when the data is short or malformed.
  bool ReadUint(uint64_t& v) {
    if (p_ != end_ && static_cast<uint8_t>(*p_) < 0x80) {
      v = static_cast<uint8_t>(*p_++);
      return true;
    }
    return ReadUintSlow(v);
  }
  bool ReadInt(int64_t& v) {
    uint64_t u;
    if (!ReadUint(u)) return false;
    v = (u & 1) ? static_cast<int64_t>(~(u >> 1)) : static_cast<int64_t>(u >> 1);
    return true;
  }
  bool ReadString(std::string* s) {
    uint64_t n;
    if (!ReadUint(n)) return false;
    if (n > static_cast<uint64_t>(end_ - p_)) return LengthError(n);
    if (s->capacity() >= n) {
      s->clear();  // appending into room is cheaper than a general assign
      s->append(p_, static_cast<size_t>(n));
    } else {
      AssignLong(s, static_cast<size_t>(n));
    }
    p_ += n;
    return true;
  }
  // A slice or map count, checked against the element budget; `reserve` is
  // how many elements may be allocated ahead.
  bool ReadCount(uint64_t& n, size_t& reserve) {
    if (!ReadUint(n)) return false;
    if (n > options_.max_elements - elements_) return Fail("gob: too many elements in one value");
    elements_ += static_cast<size_t>(n);
    reserve = static_cast<size_t>(
        std::min<uint64_t>({n, static_cast<uint64_t>(end_ - p_), uint64_t{1024}}));
    return true;
  }
  // Every element takes at least one byte, so a count beyond the data is
  // found before anything is allocated for it.
  bool ElementAvailable(uint64_t count) {
    if (p_ != end_) return true;
    return Fail("gob: decoding array or slice: length exceeds input size (" +
                std::to_string(count) + " elements)");
  }
  bool AtMessageEnd() const { return p_ == end_; }
  bool Overflow(const DecPlan& plan) {
    return Fail("value for \"" + plan.name + "\" out of range");
  }
  bool Fail(std::string message);
  // Whether the stream itself has failed (see Decoder::Broken).
  bool IsBroken() const { return !broken_.ok(); }

  bool DecodeStruct(const DecPlan& plan, char* dst);
  bool DecodeInterface(base::Value* dst);

 private:
  bool ReadUintSlow(uint64_t& v);
  void AssignLong(std::string* s, size_t n);
  bool LengthError(uint64_t n);
  // Makes the next message current. Returns 1, 0 at a clean end of the
  // stream, -1 on an error (recorded; the stream is then broken).
  int NextMessage();
  bool ReadRaw(char* dst, size_t n, bool* clean_eof);
  bool Broken(std::string message);
  // Breaks the stream for a message, or a value's messages, of `size`
  // bytes beyond the limit.
  bool TooLarge(const char* message, uint64_t size);
  // Reads definitions and then a type id (decodeTypeSequence).
  bool TypeSequence(bool in_interface, int64_t* id);
  bool RecvType(int64_t id);
  bool ReadCommon(WireType* w);
  bool ReadWireKind(int field, WireType* w);
  const WireType* Wire(int64_t id) const;
  std::string WireName(int64_t id) const;
  bool Compatible(const TypeDesc* local, int64_t wire_id) const;
  const DecPlan* Compile(int64_t wire_id, const TypeDesc* local, std::string_view name);
  bool CompileStruct(const WireType& w, DecPlan* plan);
  bool DecodeConcrete(int64_t id, const DecPlan& plan, void* dst);
  bool SkipValue(int64_t wire_id);

  const GobOptions options_;

  // Message source: a Conn with a read-ahead buffer, or memory.
  base::Conn* conn_ = nullptr;
  std::string rbuf_;
  size_t rpos_ = 0;
  size_t rend_ = 0;
  std::unique_ptr<char[]> msg_;  // the current message when reading from a base::Conn
  size_t msg_room_ = 0;          // bytes msg_ has room for
  std::string_view data_;
  size_t data_pos_ = 0;

  // The current message: [p_, end_).
  const char* p_ = nullptr;
  const char* end_ = nullptr;

  // Per value.
  bool failed_ = false;
  base::Status error_;
  int depth_ = 0;
  size_t elements_ = 0;
  size_t value_bytes_ = 0;

  // Per stream.
  base::Status broken_;  // sticky once the stream itself failed
  bool ended_ = false;   // a clean end of the stream was seen
  std::unordered_map<int64_t, WireType> wire_;
  // Plans are per wire type, C++ type and the field name a range error
  // names (names are static strings, compared by address).
  struct PlanKey {
    int64_t id;
    const TypeDesc* local;
    const char* name;
    bool operator==(const PlanKey& o) const {
      return id == o.id && local == o.local && name == o.name;
    }
  };
  struct PlanKeyHash {
    size_t operator()(const PlanKey& k) const {
      return (std::hash<int64_t>()(k.id) * 31 + std::hash<const void*>()(k.local)) * 31 +
             std::hash<const void*>()(k.name);
    }
  };
  std::unordered_map<PlanKey, std::unique_ptr<DecPlan>, PlanKeyHash> plans_;
  // The last plan used for each container kind of interface value, by the
  // kind's slot in the decoder's name table.
  struct IfacePlan {
    int64_t id = 0;
    const DecPlan* plan = nullptr;
  };
  IfacePlan iface_plans_[8];
};

// Maps from this many entries on are collected first and put into the tree
// in key order at the end. The sender's order is random, and inserting each
// entry where it belongs walks the whole height of the tree, a comparison
// of keys in scattered memory per level; appending sorted entries at the
// end of the tree costs one comparison each. Smaller trees are shallow
// enough that collecting the entries costs more than it saves.
inline constexpr uint64_t kSortedMapMin = 256;
// The collected entries live in blocks of about this many bytes, and maps
// up to kSortOnStack entries are sorted in buffers on the stack: a heap
// request of 1 KiB or more makes glibc first merge every small chunk freed
// since the last such request, which costs more than the sort saves. (A
// map is sorted after all its entries, nested maps included, are decoded,
// so one such buffer at most is on the stack at any time.)
inline constexpr size_t kStagingBlockBytes = 960;
inline constexpr size_t kSortOnStack = 2048;

// Key bytes [from, from + 8) as one big-endian number, zero past the end of
// the key: of two keys that share their first `from` bytes, the one with
// the smaller chunk sorts first, and equal chunks leave it open.
inline uint64_t KeyChunk(std::string_view key, size_t from) {
  uint64_t c = 0;
  if (key.size() >= from + 8) {
    std::memcpy(&c, key.data() + from, 8);
  } else {
    for (size_t i = from; i < key.size(); ++i) {
      c |= uint64_t{static_cast<uint8_t>(key[i])} << (8 * (i - from));
    }
  }
  return __builtin_bswap64(c);
}

// Length of the prefix `key` shares with `ref`, at most `limit`.
inline size_t SharedPrefix(std::string_view key, std::string_view ref, size_t limit) {
  size_t m = std::min(limit, key.size());
  size_t i = 0;
  while (i < m && key[i] == ref[i]) ++i;
  return i;
}

// The i-th key of the collection at `keys`.
using KeyAt = std::string_view (*)(const void* keys, size_t i);

// Sorts n keys that all begin with the same `shared` bytes. On entry
// `packed[i]` is KeyChunk(key i, shared) with its low `index_bits` bits
// replaced by i (n <= 2^index_bits); `scratch` has room for n values.
// Returns the array, `packed` or `scratch`, that holds the values in key
// order, repeated keys next to each other in arrival order.
uint64_t* SortKeys(uint64_t* packed, uint64_t* scratch, size_t n, int index_bits, size_t shared,
                   KeyAt key_at, const void* keys);

// The entries of a map being decoded, in arrival order, each with its
// chunk (see DecodeMap).
template <class E>
class StagedEntries {
 public:
  struct Entry {
    std::string key;
    E value;
    uint64_t chunk = 0;
  };
  // A new default entry at the end; references stay valid.
  Entry& Add() {
    if (used_ == kPerBlock || blocks_.empty()) {
      blocks_.push_back(std::make_unique<Block>());
      used_ = 0;
    }
    ++size_;
    return blocks_.back()->entries[used_++];
  }
  // Forgets the last entry added.
  void DropLast() {
    --used_;
    --size_;
  }
  Entry& operator[](size_t i) { return blocks_[i / kPerBlock]->entries[i % kPerBlock]; }
  const Entry& operator[](size_t i) const { return blocks_[i / kPerBlock]->entries[i % kPerBlock]; }
  size_t size() const { return size_; }

 private:
  // A power of two, so that indexing divides by shifting.
  static constexpr size_t kPerBlock =
      std::bit_floor(std::max<size_t>(1, kStagingBlockBytes / sizeof(Entry)));
  struct Block {
    Entry entries[kPerBlock];
  };
  std::vector<std::unique_ptr<Block>> blocks_;
  size_t used_ = 0;
  size_t size_ = 0;
};

// Moves the staged entries, whose chunks are taken after their first
// `shared` bytes, into the empty map `m`; of repeated keys the last arrival
// wins, as in the host's library. (An entry out of order would only cost
// time, the hint being checked; the result rests on repeated keys lying
// together.)
template <class M, class E>
[[gnu::noinline]] void InsertInKeyOrder(StagedEntries<E>& staged, size_t shared, M& m) {
  const size_t n = staged.size();
  if (n == 0) return;
  uint64_t on_stack[2 * kSortOnStack];
  std::vector<uint64_t> on_heap;
  uint64_t* packed = on_stack;
  if (n > kSortOnStack) {
    on_heap.resize(2 * n);
    packed = on_heap.data();
  }
  const int index_bits = std::bit_width(n - 1);
  const uint64_t index_mask = (uint64_t{1} << index_bits) - 1;
  for (size_t i = 0; i < n; ++i) packed[i] = (staged[i].chunk & ~index_mask) | i;
  const KeyAt key_at = [](const void* keys, size_t i) {
    return std::string_view((*static_cast<const StagedEntries<E>*>(keys))[i].key);
  };
  const uint64_t* sorted = SortKeys(packed, packed + n, n, index_bits, shared, key_at, &staged);
  for (size_t r = 0; r < n; ++r) {
    auto& e = staged[sorted[r] & index_mask];
    if (r + 1 < n) {
      const auto& next = staged[sorted[r + 1] & index_mask];
      if (next.chunk == e.chunk && next.key == e.key) continue;  // a later arrival follows
    }
    m.emplace_hint(m.end(), std::move(e.key), std::move(e.value));
  }
}

// Decodes a map's count and entries into `m`. On failure `m` holds the
// entries read so far, the last one as far as it was read.
template <class M>
bool DecodeMap(DecStream& st, const DecPlan& elem, M& m) {
  using E = typename M::mapped_type;
  uint64_t n;
  size_t reserve = 0;
  if (!st.ReadCount(n, reserve)) return false;
  m.clear();
  // (Counts beyond 2^30 cannot be real; they take the plain path, which
  // keeps the packed sort values' index bits clear of the sorted bits.)
  if (n < kSortedMapMin || n > (uint64_t{1} << 30)) {
    std::string key;
    for (uint64_t i = 0; i < n; ++i) {
      if (!st.ElementAvailable(n) || !st.ReadString(&key)) return false;
      auto [it, inserted] = m.try_emplace(std::move(key));
      if (!inserted) it->second = E();  // a repeated key: the last one wins
      if (!DecodeInto<E>(st, elem, &it->second)) return false;
    }
    return true;
  }
  // Each key's chunk is taken while the key is at hand, after the prefix
  // shared by the keys so far; when a key shortens that prefix, the chunks
  // of the keys before it are taken again at the end.
  StagedEntries<E> staged;
  std::string_view first;
  size_t shared = 0;
  size_t stale = 0;  // entries [0, stale) need their chunks again
  bool ok = true;
  for (uint64_t i = 0; i < n && ok; ++i) {
    if (!st.ElementAvailable(n)) {
      ok = false;
      break;
    }
    auto& e = staged.Add();
    if (!st.ReadString(&e.key)) {
      staged.DropLast();  // an entry without its key is none
      ok = false;
      break;
    }
    if (i == 0) {
      first = e.key;
      shared = first.size();
    } else if (size_t p = SharedPrefix(e.key, first, shared); p < shared) {
      shared = p;
      stale = static_cast<size_t>(i);
    }
    e.chunk = KeyChunk(e.key, shared);
    ok = DecodeInto<E>(st, elem, &e.value);
  }
  for (size_t i = 0; i < stale; ++i) staged[i].chunk = KeyChunk(staged[i].key, shared);
  InsertInKeyOrder(staged, shared, m);
  return ok;
}

template <class T>
bool DecodeInto(DecStream& st, const DecPlan& plan, void* dst) {
  T& v = *static_cast<T*>(dst);
  if constexpr (std::is_same_v<T, bool>) {
    uint64_t u;
    if (!st.ReadUint(u)) return false;
    v = u != 0;
    return true;
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      int64_t i;
      if (!st.ReadInt(i)) return false;
      if constexpr (sizeof(T) < 8) {
        if (i < std::numeric_limits<T>::min() || i > std::numeric_limits<T>::max()) {
          return st.Overflow(plan);
        }
      }
      v = static_cast<T>(i);
    } else {
      uint64_t u;
      if (!st.ReadUint(u)) return false;
      if constexpr (sizeof(T) < 8) {
        if (u > std::numeric_limits<T>::max()) return st.Overflow(plan);
      }
      v = static_cast<T>(u);
    }
    return true;
  } else if constexpr (std::is_floating_point_v<T>) {
    uint64_t u;
    if (!st.ReadUint(u)) return false;
    double d = std::bit_cast<double>(__builtin_bswap64(u));
    if constexpr (sizeof(T) == 4) {
      double a = d < 0 ? -d : d;
      if (a > std::numeric_limits<float>::max() && a <= std::numeric_limits<double>::max()) {
        return st.Overflow(plan);
      }
    }
    v = static_cast<T>(d);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return st.ReadString(&v);
  } else if constexpr (std::is_same_v<T, base::Value>) {
    return st.DecodeInterface(&v);
  } else if constexpr (IsVector<T>::value) {
    using E = typename T::value_type;
    uint64_t n;
    size_t reserve = 0;
    if (!st.ReadCount(n, reserve)) return false;
    v.clear();
    v.reserve(reserve);
    for (uint64_t i = 0; i < n; ++i) {
      if (!st.ElementAvailable(n)) return false;
      v.emplace_back();
      if (!DecodeInto<E>(st, *plan.elem, &v.back())) return false;
    }
    return true;
  } else if constexpr (IsStringMap<T>::value) {
    return DecodeMap(st, *plan.elem, v);
  } else if constexpr (IsOptional<T>::value) {
    v.emplace();
    return DecodeInto<typename T::value_type>(st, *plan.elem, &*v);
  } else if constexpr (IsSharedPtr<T>::value) {
    using E = typename T::element_type;
    if constexpr (kSetsEveryMember<E>) {
      v = std::make_shared_for_overwrite<E>();
    } else {
      v = std::make_shared<E>();
    }
    return DecodeInto<E>(st, *plan.elem, v.get());
  } else if constexpr (Record<T>) {
    return st.DecodeStruct(plan, reinterpret_cast<char*>(&v));
  } else {
    static_assert(sizeof(T) == 0, "type cannot travel over gob");
  }
}

}  // namespace rpc::internal

namespace rpc {

template <class T>
base::Status Decoder::Decode(T* value) {
  internal::DecStream& s = *stream_;
  *value = T();
  int64_t id;
  if (s.BeginValue(&id)) {
    if (const internal::DecPlan* plan = s.TopPlan(id, internal::TypeOf<T>())) {
      s.DecodeTopValue(*plan, value);
    } else {
      s.SkipRefused(id);
    }
  }
  return s.FinishValue();
}

}  // namespace rpc

#endif  // VD_RPC_GOB_DECODE_H_
