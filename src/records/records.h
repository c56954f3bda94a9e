// The core records that cross the RPC boundary: InstanceInfo, ResourceConfig,
// InstanceState, EphemeralState, InstanceDiff and ResourceAttrDiff.
//
// Each record describes its transmitted fields once, in declaration order,
// through a static `Fields(self, visitor)` template: `visitor(name, field)` is
// called for every field, and carries the name its type bears on the wire in
// `kTypeName`. The gob encoder and decoder and the canonical JSON dumper are
// visitors over that one description, so this layer knows nothing of any
// codec and adding a field is one line.
//
// Naming: the code follows one convention (UpperCamel types and functions,
// snake_case locals, snake_case_ class members, kConstants and enumerators),
// with one exception: names the host's protocol fixes keep the host's
// spelling. That is the fields of records that mirror the wire (here, in
// rpc/header.h, plugin/provider_records.h and the client's API records, whose
// member names match the transmitted record field names), and the exact texts:
// record type names, RPC method names, JSON keys and message texts.
//
// Maps that the wire can carry as "absent" (Go's nil map, which is not sent)
// are std::optional: an engaged empty map is sent with count 0, a disengaged
// one is left out. Lists have no such distinction on the wire.
//
// The operations on the records follow below each record. A record that may be
// absent (a null pointer: the host may send none) is handled by the free
// functions taking a pointer, which give the absent record's answer; the
// member functions are the same operations on a present record.
//
// The flat attribute key format shared by state, diff and the schema engine:
// "name" (primitive), "list.#" and "list.N" (count and element), "set.#" and
// "set.CODE" or "set.~CODE" (count and element; the tilde marks an element
// whose content is not yet known), "map.%" and "map.KEY" (KEY being the whole
// rest of the key, dots included), objects continuing as "parent.N.child".
//
// Threading: InstanceState and InstanceDiff carry a RecordLock used by their
// locking operations; everything else is a plain value owned by one request.
// Lock discipline: an operation takes only its own record's lock, except Set
// (this record, then the source) and Same (the planned diff, then the locking
// operations of the other). No operation that holds a record's lock calls a
// locking operation of the same record.
#ifndef VD_RECORDS_RECORDS_H_
#define VD_RECORDS_RECORDS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/status.h"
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

// The text UnknownValue; the name the rest of the engine uses.
inline constexpr std::string_view UnknownValue = kUnknownValue;

// A looked-up value and whether it was found (a found value may be absent).
using Found = std::pair<base::Value, bool>;

// A looked-up value read in place: a reference into the configuration it
// was found in, or a value the lookup made up (a list's length, the unknown
// marker, an entry of a map of texts). A map of the configuration that has
// no base::Value of its own (the root, an element of a list of maps) is held
// as a map reference and becomes a Value only when value() is asked for.
// Valid while that configuration is neither changed nor destroyed; owned by
// one thread.
class FoundRef {
 public:
  static FoundRef Ref(const base::Value* v);
  static FoundRef RefMap(const ValueMap* m);
  static FoundRef Made(base::Value v);
  static FoundRef NotFound() { return FoundRef(); }

  FoundRef(FoundRef&&) = default;
  FoundRef& operator=(FoundRef&&) = default;

  bool found() const { return found_; }
  // The value (absent when not found). A map reference is copied into a
  // Value on the first call only.
  const base::Value& value() const;
  // The map when the value is a map of values, else null; never copies.
  const ValueMap* map() const;
  // The value as Get gives it: a copy.
  Found ToFound() const { return {found_ ? value() : base::Value(), found_}; }

 private:
  FoundRef() = default;

  const base::Value* ref_ = nullptr;
  const ValueMap* map_ = nullptr;
  mutable base::Value made_;  // the made-up value, or the copy of *map_
  mutable bool map_made_ = false;
  bool found_ = false;
};

struct InstanceInfo {
  static constexpr std::string_view kTypeName = "InstanceInfo";

  std::string Id;
  std::vector<std::string> ModulePath;
  std::string Type;
  std::string unique_extra;  // host-only; never transmitted

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("Id", self.Id);
    v("ModulePath", self.ModulePath);
    v("Type", self.Type);
  }

  // The instance's name for people: Id, prefixed by "module.A.B." for the
  // module path after the root module.
  std::string HumanId() const;
};

// As InstanceInfo::HumanId; "<nil>" for an absent record.
std::string HumanId(const InstanceInfo* info);

struct ResourceConfig {
  static constexpr std::string_view kTypeName = "ResourceConfig";

  std::vector<std::string> ComputedKeys;
  std::optional<ValueMap> Raw;
  std::optional<ValueMap> Config;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("ComputedKeys", self.ComputedKeys);
    v("Raw", self.Raw);
    v("Config", self.Config);
  }

  // The value under the dotted `key`: from Config, or from Raw when the
  // Config value is not known yet (IsComputed). The result is a copy.
  Found Get(std::string_view key) const;
  // As Get, read in place; valid while this record is unchanged.
  FoundRef Find(std::string_view key) const;
  // The value under `key` in Raw.
  Found GetRaw(std::string_view key) const;
  // True when the Config value under `key` is present and holds the unknown
  // marker anywhere inside it.
  bool IsComputed(std::string_view key) const;
  // IsComputed(key), or whether Get(key) finds a value.
  bool IsSet(std::string_view key) const;
  // One "%s must be set" error per key that IsSet rejects, in the given order.
  std::vector<base::Status> CheckSet(const std::vector<std::string>& keys) const;
  // ComputedKeys compared without regard to order, Raw and Config deeply.
  // (Neither record is reordered.)
  bool Equal(const ResourceConfig& other) const;
  // An independent copy.
  ResourceConfig DeepCopy() const;

  // The path lookup under `root` (Raw or Config; an absent root reads as an
  // empty map). The empty key gives the root itself.
  static Found GetIn(std::string_view key, const std::optional<ValueMap>& root);
  // As get, read in place; valid while `root` is unchanged.
  static FoundRef FindIn(std::string_view key, const std::optional<ValueMap>& root);
};

// Absent-record forms of the ResourceConfig operations.
bool IsSet(const ResourceConfig* c, std::string_view key);
bool Equal(const ResourceConfig* a, const ResourceConfig* b);
std::unique_ptr<ResourceConfig> DeepCopy(const ResourceConfig* c);

struct EphemeralState {
  static constexpr std::string_view kTypeName = "EphemeralState";

  std::optional<StringMap> ConnInfo;
  std::string Type;

  template <class Self, class V>
  static void Fields(Self& self, V&& v) {
    v("ConnInfo", self.ConnInfo);
    v("Type", self.Type);
  }

  // An independent copy.
  EphemeralState DeepCopy() const { return *this; }
};

struct InstanceDiff;

struct InstanceState {
  static constexpr std::string_view kTypeName = "InstanceState";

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

  void Lock() const { lock.lock(); }
  void Unlock() const { lock.unlock(); }
  // (locks) Creates empty Attributes, Meta and Ephemeral.ConnInfo where absent.
  void Init();
  // (locks this, then `from`) Takes ID, Tainted, Ephemeral, Attributes and
  // Meta from `from`. The maps are copied, not shared: no caller relies on
  // sharing, and copies keep each record the sole owner of its maps.
  void Set(const InstanceState& from);
  // A copy with its own maps and a fresh lock; holds this record's lock.
  InstanceState DeepCopy() const;
  // (locks) True when ID is empty.
  bool Empty() const;
  // (locks this only) Equal IDs, attribute maps, Meta maps and Tainted;
  // Ephemeral is not compared.
  bool Equal(const InstanceState& other) const;
  // (locks) "ID = ...\n", the attributes but "id" in key order, "Tainted = ...\n".
  std::string String() const;
};

// Absent-record forms of the InstanceState operations.
bool Empty(const InstanceState* s);
bool Equal(const InstanceState* a, const InstanceState* b);
std::string String(const InstanceState* s);
std::unique_ptr<InstanceState> DeepCopy(const InstanceState* s);
// A new state: `s` (or an empty record) with Init() and the attribute
// changes of `diff` applied (removed keys deleted, computed keys set to the
// unknown marker, others to New). Neither input changes; an absent diff
// changes nothing.
InstanceState MergeDiff(const InstanceState* s, const InstanceDiff* diff);

// The host's classification of an attribute; the plugin never sets it.
using DiffAttrType = uint8_t;

struct ResourceAttrDiff {
  static constexpr std::string_view kTypeName = "ResourceAttrDiff";
  // The default constructor gives every member its value, so a decoder may
  // build the record without zeroing its storage first.
  static constexpr bool kSetsEveryMember = true;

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

  // Old equals New and the key is neither computed nor removed.
  bool Empty() const { return Old == New && !NewComputed && !NewRemoved; }
  bool Equal(const ResourceAttrDiff& other) const;
  // Debug form for logs: "*ResourceAttrDiff{Old:..., ...}".
  std::string GoString() const;
};

// Entries are shared references: CopyAttributes() hands out the same entries.
using AttrDiffMap = std::map<std::string, std::shared_ptr<ResourceAttrDiff>, std::less<>>;

// The classification of a whole diff.
enum class DiffChangeType : uint8_t {
  kChangeInvalid = 0,  // never produced
  kChangeNone = 1,
  kChangeCreate = 2,
  kChangeUpdate = 3,
  kChangeDestroy = 4,
  kChangeReplace = 5,  // destroy, then create
};

// Copying an InstanceDiff with its copy constructor shares the attribute
// entries; DeepCopy and Copy give independent entries.
struct InstanceDiff {
  static constexpr std::string_view kTypeName = "InstanceDiff";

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

  void Lock() const { lock.lock(); }
  void Unlock() const { lock.unlock(); }
  // (locks) No destroy flag set and no attribute entries.
  bool Empty() const;
  // (locks) DestroyTainted, or some present entry has RequiresNew.
  bool RequiresNew() const;
  // RequiresNew without taking the lock, for callers that hold it.
  bool RequiresNewLocked() const;
  // The classification, through the locking operations above.
  DiffChangeType ChangeType() const;

  // Flag accessors (all lock). SetTainted writes DestroyTainted.
  bool GetDestroy() const;
  void SetDestroy(bool b);
  bool GetDestroyDeposed() const;
  void SetDestroyDeposed(bool b);
  bool GetDestroyTainted() const;
  void SetTainted(bool b);

  // Attribute accessors (all lock). Entries are shared references; a null
  // entry is a present key without a diff.
  void SetAttribute(const std::string& key, std::shared_ptr<ResourceAttrDiff> diff);
  void DelAttribute(std::string_view key);
  std::pair<std::shared_ptr<ResourceAttrDiff>, bool> GetAttribute(std::string_view key) const;
  int GetAttributesLen() const;
  // A new map holding the same (shared) entries.
  AttrDiffMap CopyAttributes() const;

  // Deep equality of all transmitted fields (entries compared by value).
  bool Equal(const InstanceDiff& other) const;
  // An independent copy with a fresh lock; holds this record's lock.
  InstanceDiff DeepCopy() const;
  // Compares this planned diff with the diff computed at apply time: which
  // keys are present, the replacement flags and Destroy. Gives (true, "") or
  // (false, the reason).
  std::pair<bool, std::string> Same(const InstanceDiff& other) const;
  // Debug form for logs; leaves out the lock and Meta.
  std::string GoString() const;
};

// Absent-record forms of the InstanceDiff operations.
bool Empty(const InstanceDiff* d);
bool RequiresNew(const InstanceDiff* d);
DiffChangeType ChangeType(const InstanceDiff* d);
bool Equal(const InstanceDiff* a, const InstanceDiff* b);
// A deep copy; (absent, no error) for an absent record. Never fails.
base::Result<std::unique_ptr<InstanceDiff>> Copy(const InstanceDiff* d);
std::unique_ptr<InstanceDiff> DeepCopy(const InstanceDiff* d);
// InstanceDiff::Same with (true, "") for two absent records and
// (false, "one nil") when only one is absent.
std::pair<bool, std::string> Same(const InstanceDiff* d, const InstanceDiff* other);

}  // namespace records

#endif  // VD_RECORDS_RECORDS_H_
