#include "rpc/gob_encode.h"

#include <algorithm>
#include <cstring>

#include "base/huge_pages.h"
#include "rpc/gob.h"

namespace rpc {
namespace internal {

int64_t TypeDesc::BuiltinId() const {
  switch (kind) {
    case GoKind::kBool:
      return kIdBool;
    case GoKind::kInt:
      return kIdInt;
    case GoKind::kUint:
      return kIdUint;
    case GoKind::kFloat:
      return kIdFloat;
    case GoKind::kString:
      return kIdString;
    case GoKind::kInterface:
      return kIdInterface;
    default:
      return 0;
  }
}

void EncState::Begin(std::string* out) {
  out_ = out;
  begin_ = n_ = out->size();
  frames_.clear();
  failed_ = false;
  error_.clear();
  depth_ = 0;
  unit_next_id_ = next_id_;
  added_.clear();
  sent_.clear();
}

base::Status EncState::End() {
  if (failed_) {
    out_->resize(begin_);
    for (const TypeDesc* d : sent_) {
      auto it = types_.find(d);
      if (it != types_.end()) it->second.sent = false;
    }
    for (const TypeDesc* d : added_) types_.erase(d);
    next_id_ = unit_next_id_;
    out_ = nullptr;
    return base::Status::Error(error_);
  }
  out_->resize(n_);
  out_ = nullptr;
  return base::Status::OK();
}

bool EncState::Fail(std::string message) {
  if (!failed_) {
    failed_ = true;
    error_ = std::move(message);
  }
  return false;
}

// The room doubles while it is small. Past that it grows by at most
// kMaxSpareRoom beyond the need: the string's capacity still grows
// geometrically by itself, and a large output is not zero-filled ahead of
// its bytes.
void EncState::GrowSlow(size_t k) {
  const size_t spare = std::min(out_->size(), kMaxSpareRoom);
  out_->resize(std::max(out_->size() + spare, n_ + k + 256));
}

namespace {

// The bytes of the length prefix of a frame of `len` bytes.
uint8_t PrefixWidth(size_t len) {
  if (len < 0x80) return 1;
  return static_cast<uint8_t>(1 + (71 - std::countl_zero(static_cast<uint64_t>(len))) / 8);
}

}  // namespace

void EncState::PutLarge(std::string_view s) {
  WidenFrames(s.size());
  out_->resize(n_);  // only the written bytes stay; no reallocation
  base::AppendLarge(out_, s.data(), s.size(), kMaxSpareRoom);
  n_ = out_->size();
}

// Each open frame's prefix room becomes as wide as its length will need
// once `coming` more bytes are in it, moving the few bytes written so far
// rather than the large ones at the close. (A frame that grows further
// still is moved then, as before; the bytes written do not depend on it.)
// Frame i's bytes move by the widening of frames 0..i, so the innermost
// bytes move first and furthest.
void EncState::WidenFrames(size_t coming) {
  size_t total = 0;
  std::vector<size_t> shift(frames_.size());
  for (size_t i = 0; i < frames_.size(); ++i) {
    Frame& f = frames_[i];
    const uint8_t width = PrefixWidth(n_ - f.start + coming);
    if (width > f.reserved) {
      total += width - f.reserved;
      f.reserved = width;
    }
    shift[i] = total;
  }
  if (total == 0) return;
  Grow(total);
  char* base = out_->data();
  size_t end = n_;
  for (size_t i = frames_.size(); i-- > 0;) {
    Frame& f = frames_[i];
    std::memmove(base + f.start + shift[i], base + f.start, end - f.start);
    // The prefix room of frame i sits just before its start: what lies
    // before it moves by the widening of the outer frames only.
    const size_t own = shift[i] - (i == 0 ? 0 : shift[i - 1]);
    end = f.start - (f.reserved - own);
    f.start += shift[i];
  }
  n_ += total;
}

void EncState::OpenFrame(uint8_t reserved) {
  Grow(reserved);
  n_ += reserved;
  frames_.push_back(Frame{n_, reserved, frames_.empty()});
}

void EncState::CloseFrame() {
  FinishFrame(frames_.back());
  frames_.pop_back();
}

void EncState::FinishFrame(const Frame& f) {
  size_t len = n_ - f.start;
  if (f.message && len > options_.max_message_size) {
    Fail("gob: encoder: message too big");
  }
  char prefix[9];
  size_t k;
  if (len < 0x80) {
    prefix[0] = static_cast<char>(len);
    k = 1;
  } else {
    int nb = (71 - std::countl_zero(static_cast<uint64_t>(len))) / 8;
    prefix[0] = static_cast<char>(256 - nb);
    for (int i = 0; i < nb; ++i) prefix[1 + i] = static_cast<char>(len >> (8 * (nb - 1 - i)));
    k = static_cast<size_t>(nb) + 1;
  }
  size_t at = f.start - f.reserved;
  if (k != f.reserved) {
    if (k > f.reserved) Grow(k - f.reserved);
    char* base = out_->data();
    std::memmove(base + at + k, base + f.start, len);
    n_ = at + k + len;
  }
  std::memcpy(out_->data() + at, prefix, k);
}

void EncState::CutFrame() {
  Frame& f = frames_.back();
  FinishFrame(f);
  Grow(f.reserved);
  n_ += f.reserved;
  f.start = n_;
}

int64_t EncState::IdOf(const TypeDesc* d) const {
  d = d->Base();
  if (int64_t b = d->BuiltinId()) return b;
  return types_.at(d).id;
}

int64_t EncState::Meet(const TypeDesc* d, std::string_view name) {
  d = d->Base();
  if (int64_t b = d->BuiltinId()) return b;
  auto it = types_.find(d);
  if (it != types_.end()) return it->second.id;
  int64_t id;
  switch (d->kind) {
    case GoKind::kStruct:
      id = next_id_++;
      types_.emplace(d, TypeEntry{id, std::string(name)});
      added_.push_back(d);
      for (const FieldDesc& f : d->fields) {
        const TypeDesc* fb = f.type->Base();
        Meet(f.type, fb->name.empty() ? std::string_view(fb->spelling) : fb->name);
      }
      return id;
    case GoKind::kSlice:
      Meet(d->elem, d->elem->kind == GoKind::kPtr ? std::string_view() : d->elem->Base()->name);
      break;
    case GoKind::kMap:
      Meet(d->key, {});
      Meet(d->elem, {});
      break;
    default:
      break;
  }
  id = next_id_++;
  types_.emplace(d, TypeEntry{id, std::string(name)});
  added_.push_back(d);
  return id;
}

void EncState::WriteDefinition(const TypeDesc* d, const TypeEntry& e) {
  PutInt(-e.id);
  // wireType: field 1 SliceT, 2 StructT, 3 MapT (deltas from -1).
  PutUint(d->kind == GoKind::kSlice ? 2 : d->kind == GoKind::kStruct ? 3 : 4);
  // CommonType {Name, Id}, the first field of every kind's record.
  PutUint(1);
  if (!e.name.empty()) {
    PutUint(1);
    PutString(e.name);
    PutUint(1);
  } else {
    PutUint(2);
  }
  PutInt(e.id);
  PutUint(0);
  switch (d->kind) {
    case GoKind::kSlice:
      PutUint(1);
      PutInt(IdOf(d->elem));
      break;
    case GoKind::kMap:
      PutUint(1);
      PutInt(IdOf(d->key));
      PutUint(1);
      PutInt(IdOf(d->elem));
      break;
    default:  // struct: Field []*fieldType {Name, Id}
      if (!d->fields.empty()) {
        PutUint(1);
        PutUint(d->fields.size());
        for (const FieldDesc& f : d->fields) {
          PutUint(1);
          PutString(f.name);
          PutUint(1);
          PutInt(IdOf(f.type));
          PutUint(0);
        }
      }
      break;
  }
  PutUint(0);  // end of the kind's record
  PutUint(0);  // end of wireType
}

void EncState::Send(const TypeDesc* d) {
  d = d->Base();
  if (d->BuiltinId()) return;
  auto it = types_.find(d);
  if (it->second.sent) return;
  WriteDefinition(d, it->second);
  CutFrame();
  it->second.sent = true;
  sent_.push_back(d);
  switch (d->kind) {
    case GoKind::kStruct:
      for (const FieldDesc& f : d->fields) Send(f.type);
      break;
    case GoKind::kSlice:
      Send(d->elem);
      break;
    case GoKind::kMap:
      Send(d->key);
      Send(d->elem);
      break;
    default:
      break;
  }
}

int64_t EncState::EnsureType(const TypeDesc* d) {
  d = d->Base();
  if (int64_t b = d->BuiltinId()) return b;
  auto it = types_.find(d);
  if (it != types_.end() && it->second.sent) return it->second.id;
  Meet(d, d->name);
  Send(d);
  return types_.at(d).id;
}

void EncState::PutInterface(const base::Value& v) {
  if (v.is_absent()) {
    PutUint(0);
    return;
  }
  if (depth_ >= options_.max_depth) {
    Fail("gob: value nested too deeply");
    return;
  }
  ++depth_;
  std::string_view name;
  const TypeDesc* desc = nullptr;
  int64_t id = 0;
  switch (v.kind()) {
    case base::Kind::kString:
      name = "string";
      id = kIdString;
      break;
    case base::Kind::kInt: {
      base::NumTag tag = v.num_tag();
      if (tag == base::NumTag::kFloat64 || tag == base::NumTag::kFloat32) tag = base::NumTag::kInt;
      name = base::NumTagName(tag);
      id = base::IsUnsignedTag(tag) ? kIdUint : kIdInt;
      break;
    }
    case base::Kind::kFloat:
      name = v.num_tag() == base::NumTag::kFloat32 ? "float32" : "float64";
      id = kIdFloat;
      break;
    case base::Kind::kBool:
      name = "bool";
      id = kIdBool;
      break;
    case base::Kind::kList:
      name = "[]interface {}";
      desc = TypeOf<base::ValueList>();
      break;
    case base::Kind::kMapList:
      name = "[]map[string]interface {}";
      desc = TypeOf<base::MapList>();
      break;
    case base::Kind::kMap:
      name = "map[string]interface {}";
      desc = TypeOf<base::ValueMap>();
      break;
    case base::Kind::kStringMap:
      name = "map[string]string";
      desc = TypeOf<base::StringMap>();
      break;
    default:
      Fail("gob: type not registered for interface: " + v.TypeName());
      --depth_;
      return;
  }
  PutString(name);
  if (desc) id = EnsureType(desc);
  PutInt(id);
  OpenFrame(1);
  PutUint(0);  // a concrete value is written as a top-level singleton
  switch (v.kind()) {
    case base::Kind::kString:
      PutString(v.AsString());
      break;
    case base::Kind::kInt:
      if (id == kIdUint) {
        PutUint(v.AsUint());
      } else {
        PutInt(v.AsInt());
      }
      break;
    case base::Kind::kFloat:
      PutFloat(v.AsFloat());
      break;
    case base::Kind::kBool:
      PutByte(v.AsBool() ? 1 : 0);
      break;
    case base::Kind::kList:
      EncodeValue(*this, v.AsList());
      break;
    case base::Kind::kMapList:
      EncodeValue(*this, v.AsMapList());
      break;
    case base::Kind::kMap:
      EncodeValue(*this, v.AsMap());
      break;
    case base::Kind::kStringMap:
      EncodeValue(*this, v.AsStringMap());
      break;
    default:
      break;
  }
  CloseFrame();
  --depth_;
}

}  // namespace internal

Encoder::Encoder(const GobOptions& options)
    : state_(std::make_unique<internal::EncState>(options)) {}
Encoder::~Encoder() = default;
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;

}  // namespace rpc
