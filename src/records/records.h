// The core records that cross the RPC boundary: InstanceInfo, ResourceConfig,
// InstanceState, EphemeralState, InstanceDiff and ResourceAttrDiff.
//
// Each record describes its transmitted fields once, in declaration order,
// through a static `Fields(self, visitor)` template: `visitor(name, field)` is
// called for every field. The gob encoder and decoder and the canonical JSON
// dumper are visitors over that one description, so this layer knows nothing
// of any codec and adding a field is one line.
//
// Maps that the wire can carry as "absent" (Go's nil map, which is not sent)
// are std::optional: an engaged empty map is sent with count 0, a disengaged
// one is left out. Lists have no such distinction on the wire.
//
// Threading: InstanceState and InstanceDiff carry a RecordLock used by their
// locking operations; everything else is a plain value owned by one request.
#ifndef VD_RECORDS_RECORDS_H_
#define VD_RECORDS_RECORDS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/value.h"

namespace records {

// A non-recursive lock that belongs to one record. Copying a record gives the
// copy a fresh, unlocked lock (the lock itself is never copied).
class RecordLock {
 public:
  RecordLock() = default;
  RecordLock(const RecordLock&) {}
  RecordLock& operator=(const RecordLock&) { return *this; }
  void lock() const { mu_.lock(); }
  void unlock() const { mu_.unlock(); }
  bool try_lock() const { return mu_.try_lock(); }

 private:
  mutable std::mutex mu_;
};

// The 36-character text that stands for a value known only after apply.
inline constexpr const char kUnknownValue[] = "74D93920-ED26-11E3-AC10-0800200C9A66";

using StringMap = base::StringMap;
using ValueMap = base::ValueMap;

struct InstanceInfo {
  std::string Id;
  std::vector<std::string> ModulePath;
  std::string Type;
  std::string uniqueExtra;  // host-only; never transmitted

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Id", self.Id);
    v("ModulePath", self.ModulePath);
    v("Type", self.Type);
  }
};

struct ResourceConfig {
  std::vector<std::string> ComputedKeys;
  std::optional<ValueMap> Raw;
  std::optional<ValueMap> Config;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("ComputedKeys", self.ComputedKeys);
    v("Raw", self.Raw);
    v("Config", self.Config);
  }
};

struct EphemeralState {
  std::optional<StringMap> ConnInfo;
  std::string Type;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("ConnInfo", self.ConnInfo);
    v("Type", self.Type);
  }
};

struct InstanceState {
  std::string ID;
  std::optional<StringMap> Attributes;
  EphemeralState Ephemeral;
  std::optional<ValueMap> Meta;
  bool Tainted = false;
  RecordLock lock;  // guards the record; never transmitted

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("ID", self.ID);
    v("Attributes", self.Attributes);
    v("Ephemeral", self.Ephemeral);
    v("Meta", self.Meta);
    v("Tainted", self.Tainted);
  }
};

// The host's classification of an attribute; the plugin never sets it.
using DiffAttrType = uint8_t;

struct ResourceAttrDiff {
  std::string Old;
  std::string New;
  bool NewComputed = false;
  bool NewRemoved = false;
  base::Value NewExtra;
  bool RequiresNew = false;
  bool Sensitive = false;
  DiffAttrType Type = 0;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Old", self.Old);
    v("New", self.New);
    v("NewComputed", self.NewComputed);
    v("NewRemoved", self.NewRemoved);
    v("NewExtra", self.NewExtra);
    v("RequiresNew", self.RequiresNew);
    v("Sensitive", self.Sensitive);
    v("Type", self.Type);
  }
};

// Entries are shared references: CopyAttributes() hands out the same entries.
using AttrDiffMap = std::map<std::string, std::shared_ptr<ResourceAttrDiff>, std::less<>>;

struct InstanceDiff {
  RecordLock lock;  // guards the record; never transmitted
  std::optional<AttrDiffMap> Attributes;
  bool Destroy = false;
  bool DestroyDeposed = false;
  bool DestroyTainted = false;
  std::optional<ValueMap> Meta;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Attributes", self.Attributes);
    v("Destroy", self.Destroy);
    v("DestroyDeposed", self.DestroyDeposed);
    v("DestroyTainted", self.DestroyTainted);
    v("Meta", self.Meta);
  }
};

}  // namespace records

#endif  // VD_RECORDS_RECORDS_H_
