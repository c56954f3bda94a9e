// The gob encoder's machinery: the per-stream type table and the output
// buffer (EncState), and the templates that write each C++ type. Included
// by gob.h; not for direct use.
//
// Output layout. Everything is written in place into the caller's string.
// A "frame" is a length-prefixed piece whose length is only known at its
// end: a stream message, or the bytes of one interface value. Frames nest
// and the innermost one is always at the end of the output, so finishing a
// frame only writes its prefix (moving its bytes when the prefix is longer
// than the space reserved for it).
//
// Type definitions follow the host library's rules, so that a fresh
// encoder writes what a fresh Go process writes: a type gets its id when
// first met (a record as soon as it is met, then its fields; a slice or map
// after its element types), and definitions go out in another order (the
// type, then its field, element and key types). A definition needed inside
// an interface value is written right after the interface's name, and the
// frame it sits in is cut there: its bytes so far go out as one piece and
// it goes on empty.
//
// Threading: one EncState per stream direction, used by one thread at a time.
#ifndef VD_RPC_GOB_ENCODE_H_
#define VD_RPC_GOB_ENCODE_H_

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/status.h"
#include "base/value.h"
#include "rpc/gob.h"
#include "rpc/gob_types.h"

namespace rpc::internal {

class EncState {
 public:
  explicit EncState(const GobOptions& options) : options_(options) {}

  // Starts one unit of values appended to `out`.
  void Begin(std::string* out);
  // Ends the unit: OK, or the first error with the output and the type
  // table rolled back to Begin.
  base::Status End();

  template <class T>
  void EncodeTop(const T& value);

  bool failed() const { return failed_; }
  // Records the first error; always returns false.
  bool Fail(std::string message);

  void PutByte(uint8_t b) {
    *Grow(1) = static_cast<char>(b);
    ++n_;
  }
  void PutUint(uint64_t x) {
    char* p = Grow(9);
    if (x < 0x80) {
      *p = static_cast<char>(x);
      ++n_;
      return;
    }
    int nb = (71 - std::countl_zero(x)) / 8;  // bytes the value needs
    p[0] = static_cast<char>(256 - nb);
    uint64_t be = __builtin_bswap64(x << (8 * (8 - nb)));
    std::memcpy(p + 1, &be, 8);
    n_ += static_cast<size_t>(nb) + 1;
  }
  void PutInt(int64_t i) {
    uint64_t u = i < 0 ? (~static_cast<uint64_t>(i) << 1) | 1 : static_cast<uint64_t>(i) << 1;
    PutUint(u);
  }
  void PutFloat(double d) { PutUint(__builtin_bswap64(std::bit_cast<uint64_t>(d))); }
  void PutString(std::string_view s) {
    PutUint(s.size());
    if (s.size() >= options_.large_text) return PutLarge(s);
    std::memcpy(Grow(s.size()), s.data(), s.size());
    n_ += s.size();
  }
  // An interface value: its registered name, type id and delimited value.
  void PutInterface(const base::Value& v);

  // The wire id of `d`, sending its definitions (and those of the types it
  // uses) first when this stream has not sent them.
  int64_t EnsureType(const TypeDesc* d);

  // Opens a length-prefixed frame at the end of the output.
  void OpenFrame(uint8_t reserved);
  void CloseFrame();

 private:
  struct Frame {
    size_t start;      // first content byte
    uint8_t reserved;  // prefix bytes reserved before `start`
    bool message;
  };
  struct TypeEntry {
    int64_t id;
    std::string name;
    bool sent = false;
  };

  // The most zero-filled room one growth adds beyond what is asked for.
  static constexpr size_t kMaxSpareRoom = size_t{1} << 20;

  char* Grow(size_t k) {
    if (n_ + k > out_->size()) GrowSlow(k);
    return out_->data() + n_;
  }
  void GrowSlow(size_t k);
  void PutLarge(std::string_view s);
  void WidenFrames(size_t coming);
  void FinishFrame(const Frame& f);
  void CutFrame();
  int64_t Meet(const TypeDesc* d, std::string_view name);
  void Send(const TypeDesc* d);
  void WriteDefinition(const TypeDesc* d, const TypeEntry& e);
  int64_t IdOf(const TypeDesc* d) const;

  const GobOptions options_;

  // The unit being written.
  std::string* out_ = nullptr;
  size_t begin_ = 0;  // size of *out_ at Begin
  size_t n_ = 0;      // bytes written; out_->size() is capacity until End
  std::vector<Frame> frames_;
  bool failed_ = false;
  std::string error_;
  int depth_ = 0;

  // The stream's type table, with a journal of this unit's changes.
  std::unordered_map<const TypeDesc*, TypeEntry> types_;
  int64_t next_id_ = kFirstUserId;
  int64_t unit_next_id_ = kFirstUserId;
  std::vector<const TypeDesc*> added_;
  std::vector<const TypeDesc*> sent_;
};

template <class T>
void EncodeValue(EncState& st, const T& v);

// Whether a record field holding `v` is left out.
template <class T>
bool IsZeroField(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value || IsSharedPtr<T>::value) {
    return !v;
  } else if constexpr (std::is_same_v<T, base::Value>) {
    return v.is_absent();
  } else {
    return false;  // maps that cannot be nil, and records, are always sent
  }
}

template <class T>
void EncodeStruct(EncState& st, const T& v) {
  int index = 0;
  int last = -1;
  T::Fields(v, [&](std::string_view, const auto& field) {
    if (!IsZeroField(field)) {
      st.PutUint(static_cast<uint64_t>(index - last));
      last = index;
      EncodeValue(st, field);
    }
    ++index;
  });
  st.PutByte(0);
}

// Writes `v` in full (zero values included), as an element or a top-level
// value is written.
template <class T>
void EncodeValue(EncState& st, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    st.PutByte(v ? 1 : 0);
  } else if constexpr (Integer<T>) {
    if constexpr (std::is_signed_v<T>) {
      st.PutInt(static_cast<int64_t>(v));
    } else {
      st.PutUint(static_cast<uint64_t>(v));
    }
  } else if constexpr (std::is_floating_point_v<T>) {
    st.PutFloat(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string>) {
    st.PutString(v);
  } else if constexpr (std::is_same_v<T, base::Value>) {
    st.PutInterface(v);
  } else if constexpr (IsVector<T>::value) {
    st.PutUint(v.size());
    for (const auto& e : v) {
      if constexpr (IsSharedPtr<typename T::value_type>::value) {
        if (!e) {
          st.Fail("gob: encodeArray: nil element");
          return;
        }
      }
      EncodeValue(st, e);
    }
  } else if constexpr (IsStringMap<T>::value) {
    st.PutUint(v.size());
    for (const auto& [key, e] : v) {
      if constexpr (IsSharedPtr<typename T::mapped_type>::value) {
        if (!e) {
          st.Fail("gob: encodeReflectValue: nil element");
          return;
        }
      }
      st.PutString(key);
      EncodeValue(st, e);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      EncodeValue(st, *v);
    } else {
      st.PutUint(0);  // a nil map written in full is an empty one
    }
  } else if constexpr (IsSharedPtr<T>::value) {
    if (!v) {
      st.Fail("gob: cannot encode nil pointer of type " + TypeOf<T>()->spelling);
      return;
    }
    EncodeValue(st, *v);
  } else if constexpr (Record<T>) {
    EncodeStruct(st, v);
  } else {
    static_assert(sizeof(T) == 0, "type cannot travel over gob");
  }
}

template <class T>
void EncState::EncodeTop(const T& value) {
  if (failed_) return;
  OpenFrame(3);
  const TypeDesc* d = TypeOf<T>();
  int64_t id = EnsureType(d);
  PutInt(id);
  if (d->Base()->kind != GoKind::kStruct) PutUint(0);  // the singleton's field delta
  EncodeValue(*this, value);
  CloseFrame();
}

}  // namespace rpc::internal

namespace rpc {

template <class... T>
base::Status Encoder::EncodeAll(std::string* out, const T&... values) {
  state_->Begin(out);
  (state_->EncodeTop(values), ...);
  return state_->End();
}

}  // namespace rpc

#endif  // VD_RPC_GOB_ENCODE_H_
