// InstanceInfo and InstanceState operations.
#include <mutex>
#include <string>

#include "base/format.h"
#include "records/records.h"

namespace records {

// The first path element is dropped whatever its text, so an empty path and a root-only path both
// give the bare Id. For example, {"root", "a", "b"} with Id "t.x" gives "module.a.b.t.x".
std::string InstanceInfo::HumanId() const {
  if (ModulePath.size() <= 1) return Id;
  std::string path;
  for (size_t i = 1; i < ModulePath.size(); ++i) {
    if (i > 1) path += '.';
    path += ModulePath[i];
  }
  return base::Format("module.%s.%s", path, Id);
}

std::string HumanId(const InstanceInfo* info) {
  return info == nullptr ? "<nil>" : info->HumanId();
}

// Maps already present are kept, so a second call changes nothing. MergeDiff relies on this call
// when it dereferences result.Attributes without a check.
void InstanceState::Init() {
  std::lock_guard<const RecordLock> hold(lock);
  if (!Attributes) Attributes.emplace();
  if (!Meta) Meta.emplace();
  if (!Ephemeral.ConnInfo) Ephemeral.ConnInfo.emplace();
}

void InstanceState::Set(const InstanceState& from) {
  // This must come before the first lock: with one record on both sides, the second guard would
  // wait for a mutex this thread already holds.
  if (&from == this) return;
  std::lock_guard<const RecordLock> hold(lock);
  std::lock_guard<const RecordLock> hold_from(from.lock);
  ID = from.ID;
  Tainted = from.Tainted;
  Ephemeral = from.Ephemeral;
  Attributes = from.Attributes;
  Meta = from.Meta;
}

InstanceState InstanceState::DeepCopy() const {
  std::lock_guard<const RecordLock> hold(lock);
  // The return value is built before the guard is released, so the whole copy is made under the
  // lock.
  return *this;  // values copy deeply; the copy gets a fresh lock
}

bool InstanceState::Empty() const {
  std::lock_guard<const RecordLock> hold(lock);
  return ID.empty();
}

namespace {

// An absent map counts as 0, which is what makes it equal to an empty one in Equal.
size_t SizeOf(const std::optional<StringMap>& m) { return m ? m->size() : 0; }
size_t SizeOf(const std::optional<ValueMap>& m) { return m ? m->size() : 0; }

}  // namespace

bool InstanceState::Equal(const InstanceState& other) const {
  // Only this record is locked, so comparing a record with itself cannot deadlock, but the caller
  // must keep `other` unchanged meanwhile.
  std::lock_guard<const RecordLock> hold(lock);
  if (ID != other.ID) return false;
  if (SizeOf(Attributes) != SizeOf(other.Attributes)) return false;
  if (Attributes) {
    for (const auto& [k, v] : *Attributes) {
      // The dereference is valid because the loop body runs only when this map has entries, and
      // the equal sizes then mean the other map is engaged too. Equal sizes also make one
      // direction of lookup enough.
      auto it = other.Attributes->find(k);
      if (it == other.Attributes->end() || it->second != v) return false;
    }
  }
  if (SizeOf(Meta) != SizeOf(other.Meta)) return false;
  // If just one side is engaged, the size check has already shown it to be empty, so the two count
  // as equal.
  if (Meta && other.Meta && *Meta != *other.Meta) return false;
  return Tainted == other.Tainted;
}

std::string InstanceState::String() const {
  std::lock_guard<const RecordLock> hold(lock);
  if (ID.empty()) return "<not created>";
  std::string out = base::Format("ID = %s\n", ID);
  if (Attributes) {
    for (const auto& [k, v] : *Attributes) {  // ascending byte order
      // The ID line above already stands for this attribute.
      if (k == "id") continue;
      out += base::Format("%s = %s\n", k, v);
    }
  }
  out += base::Format("Tainted = %t\n", Tainted);
  return out;
}

bool Empty(const InstanceState* s) { return s == nullptr || s->Empty(); }

bool Equal(const InstanceState* a, const InstanceState* b) {
  // With at least one null pointer, a == b holds only when both are null.
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

std::string String(const InstanceState* s) { return s == nullptr ? "<not created>" : s->String(); }

std::unique_ptr<InstanceState> DeepCopy(const InstanceState* s) {
  if (s == nullptr) return nullptr;
  return std::make_unique<InstanceState>(s->DeepCopy());
}

InstanceState MergeDiff(const InstanceState* s, const InstanceDiff* diff) {
  InstanceState result = s != nullptr ? s->DeepCopy() : InstanceState{};
  result.Init();
  if (s != nullptr) {
    std::lock_guard<const RecordLock> hold(s->lock);
    if (s->Attributes) {
      for (const auto& [k, v] : *s->Attributes) (*result.Attributes)[k] = v;
    }
  }
  if (diff != nullptr) {
    // The loop walks a snapshot of the map, so the diff's lock is held only inside CopyAttributes.
    // Only attributes are merged; the diff's Destroy flags and Meta are not read.
    for (const auto& [k, e] : diff->CopyAttributes()) {
      if (e == nullptr) continue;  // a key without a diff changes nothing
      // Removal is tested first, so an entry marked both removed and computed is deleted. Erasing
      // a key the state lacks does nothing.
      if (e->NewRemoved) {
        result.Attributes->erase(k);
      } else if (e->NewComputed) {
        (*result.Attributes)[k] = kUnknownValue;
      } else {
        (*result.Attributes)[k] = e->New;
      }
    }
  }
  return result;
}

}  // namespace records
