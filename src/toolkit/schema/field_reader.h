// Field readers: typed, nested values read from the flat sources of an
// instance (the configuration, the attribute map of a state, an instance
// diff), and the address resolver they share.
//
// An address is a dotted key split at every ".": {"rule", "0", "proto"}. The
// segment after a list or set is the element's position or, for a set, its
// code; "#" after a list or set names its count, "%" after a map its entry
// count; the empty address names the whole resource (a record).
//
// Readers own nothing they read: the sources belong to the caller and must
// outlive the reader. Texts read from stored state are outside input: a text
// that does not parse as its field's type, or an element count out of range,
// is an error value, never a stop of the process.
//
// Threading: readers are not safe for concurrent use (the configuration
// reader keeps a cache of set positions); one call's thread owns them.
#ifndef VD_TOOLKIT_SCHEMA_FIELD_READER_H_
#define VD_TOOLKIT_SCHEMA_FIELD_READER_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/status.h"
#include "base/value.h"
#include "toolkit/schema/schema.h"

namespace schema {

using Address = std::vector<std::string>;

// Hard limits on what a flat source may ask a reader to build.
struct ReaderLimits {
  // The largest element count a list may declare ("list.#"): counts come
  // from stored state and would otherwise size an allocation.
  static constexpr int64_t kMaxListElements = 1 << 20;
};

struct FieldReadResult {
  // The value read; absent when the field does not exist or is computed.
  base::Value value = {};
  // For a primitive read through a diff entry that carries NewExtra: the
  // entry's New text (the value after the state function), while Value holds
  // NewExtra. Absent otherwise.
  base::Value value_processed = {};
  // The source holds something for the field (a value, a default, a
  // computed marker or a removal marker).
  bool exists = false;
  // The value will only be known after apply.
  bool computed = false;

  // Value when present, else the zero value of `schema`.
  base::Value ValueOrZero(const Schema& schema) const;
};

class SchemaChain;

class FieldReader {
 public:
  virtual ~FieldReader() = default;
  // Reads the field at `address`. Errors are those of the source's texts.
  virtual base::Result<FieldReadResult> ReadField(const Address& address) = 0;
  // ReadField for an `address` whose resolution against this reader's
  // schema map the caller already has (`chain`), so it is not done again.
  virtual base::Result<FieldReadResult> ReadResolvedField(const Address& address,
                                                          const SchemaChain& chain) {
    (void)chain;
    return ReadField(address);
  }
};

// The schemas along `address`, outermost first; empty when the address is
// invalid. The empty address gives the synthetic top record alone.
std::vector<std::shared_ptr<const Schema>> AddrToSchema(const Address& address,
                                                        const SchemaMap& SchemaMap);

// The chain of AddrToSchema without copies or allocations: each link points
// at a declared schema (in its map or elem) or at a constant synthetic one,
// or stands for a record (a block element, the top level) by its fields.
// Links stay valid while the schema map lives. Short chains are inline.
class SchemaChain {
 public:
  // Made only with all members given (so that the inline links of a chain
  // cost nothing to construct).
  struct Link {
    ValueType type;
    // The step's schema; null for a record and for a synthetic type outside
    // the enumeration (which no reader reads).
    const std::shared_ptr<const Schema>* schema;
    // A record's fields: those of the block whose element it is, or the
    // top level's.
    const std::shared_ptr<const Resource>* block;
    const SchemaMap* top;

    // The step's schema; the link must have one (primitives, collections).
    const Schema& declared() const { return **schema; }
    // The fields of a record or of a declared kTypeObject schema, or null.
    const SchemaMap* fields() const;
    // The step as an owning schema pointer (a record is made for it).
    std::shared_ptr<const Schema> owned() const;
  };

  bool empty() const { return size_ == 0; }
  size_t size() const { return size_; }
  const Link& operator[](size_t i) const { return i < kInline ? inline_[i] : spill_[i - kInline]; }
  const Link& back() const { return (*this)[size_ - 1]; }
  void push_back(const Link& l);
  void pop_back() {
    if (size_ > kInline) spill_.pop_back();
    --size_;
  }
  void clear() {
    size_ = 0;
    spill_.clear();
  }

 private:
  static constexpr size_t kInline = 8;
  Link inline_[kInline];     // the first size_ are set
  std::vector<Link> spill_;  // links after the first kInline
  size_t size_ = 0;
};

// AddrToSchema into `chain` (cleared first); false when the address is
// invalid (the chain is then empty). Pure: safe from any thread.
bool ResolveAddress(const Address& address, const SchemaMap& SchemaMap, SchemaChain* chain);

// The reads that depend on a reader's source; ReadStep chooses among them
// by the type of the addressed step.
class SourceReads {
 public:
  virtual ~SourceReads() = default;
  virtual base::Result<FieldReadResult> ReadPrimitive(const Address& address,
                                                      const Schema& schema) = 0;
  virtual base::Result<FieldReadResult> ReadMap(const Address& address, const Schema& schema) = 0;
  virtual base::Result<FieldReadResult> ReadSet(const Address& address, const Schema& schema) = 0;
};

// How a reader names a type outside the enumeration in "Unknown type: ...".
enum class UnknownTypeText { kName, kNumber };

// Reads `address`, resolved to `chain` (its end is the step read):
// primitives, maps and sets through `reads`, lists and records through
// ReadListField and ReadObjectField over `parts`. A type outside the
// enumeration stops the process with "Unknown type: %s" (its name or number,
// as `unknown` says).
base::Result<FieldReadResult> ReadStep(SourceReads& reads, FieldReader& parts,
                                       const Address& address, const SchemaChain& chain,
                                       UnknownTypeText unknown);

// Generic list and record reading on top of any reader. With `chain`, the
// resolution of `address` against the reader's schema map, the parts are
// read through ReadResolvedField with their chains derived from it instead
// of resolving each part's address again.
base::Result<FieldReadResult> ReadListField(FieldReader& r, const Address& address,
                                            const Schema& schema,
                                            const SchemaChain* chain = nullptr);
base::Result<FieldReadResult> ReadObjectField(FieldReader& r, const Address& address,
                                              const SchemaMap& fields,
                                              const SchemaChain* chain = nullptr);

// The link that resolution appends for an element segment after the list or
// set `collection` when its element is a block or a schema (the element's
// segment text does not matter then); false for any other element.
bool ElementLink(const Schema& collection, SchemaChain::Link* link);
// The chain resolution gives for the segment `segment` after `chain`
// (which ends in a list or set, or in a block element or top-level record),
// into `out`, when it is known without resolving; false otherwise (and for
// a field the record does not declare, which resolves to nothing).
bool ExtendChain(const SchemaChain& chain, std::string_view segment, SchemaChain* out);

// Stored text to a typed value: bool, int (int64) or float (double) parsed,
// text as is; the empty text gives the zero value, and a computed non-empty
// text gives the absent value. Aborts with "Unknown type: %s" for a type
// that is not primitive.
base::Result<base::Value> StringToPrimitive(const std::string& text, bool computed,
                                            const Schema& schema);
// Converts the text entries of a map of ints, floats or bools (the map
// schema's bare element type) to typed values; the first error is returned.
base::Status MapValuesToPrimitive(base::ValueMap* m, const Schema& schema);

// The dotted key of an address.
std::string JoinAddress(const Address& address);
// JoinAddress into `out` (replacing its text, keeping its storage).
void JoinAddressInto(const Address& address, std::string* out);
// The dotted key split at every "." (the empty key gives the empty address).
Address SplitAddress(std::string_view key);
// SplitAddress into `out`, reusing its segments' storage.
void SplitAddressInto(std::string_view key, Address* out);
// A synthetic schema of one type, for the chain of AddrToSchema (for a type
// of the enumeration, a shared constant).
std::shared_ptr<const Schema> SyntheticSchema(ValueType t);

// A flat text-to-text map as the readers see it.
class MapReader {
 public:
  using Visitor = std::function<bool(const std::string& key, const std::string& value)>;
  virtual ~MapReader() = default;
  // The value under `key`, if present.
  virtual std::optional<std::string> Access(std::string_view key) const = 0;
  // The value under `key` in place, or null; valid until the map changes.
  virtual const std::string* Find(std::string_view key) const = 0;
  // Calls `visitor` for every entry until it answers false; true when every
  // entry was visited.
  virtual bool Range(const Visitor& visitor) const = 0;
  // As Range, but only for keys beginning with `prefix` (a sorted map visits
  // just that part).
  virtual bool RangePrefix(std::string_view prefix, const Visitor& visitor) const;
};

// The lookups of a reader mostly ask for the key just after the previous
// one (the fields of one element, the elements in code order). A finger
// remembers where the last lookup of a map that does not change ended and
// tries the next few entries before a full search. Safe from any thread:
// a lookup that finds the finger taken by another thread searches normally.
template <class Map>
class MapFinger {
 public:
  using Iterator = typename Map::const_iterator;

  // The first entry of `m` not before `key`. `m` must not change while
  // the finger lives (another map starts the finger afresh).
  Iterator LowerBound(const Map& m, std::string_view key) const {
    std::unique_lock<std::mutex> hold(mu_, std::try_to_lock);
    if (!hold.owns_lock()) return m.lower_bound(key);
    if (map_ != &m) {
      map_ = &m;
      at_.reset();
    }
    Iterator it = at_.has_value() ? *at_ : m.end();
    if (it == m.end() || it->first.compare(key) > 0) {
      it = m.lower_bound(key);
    } else {
      int steps = 0;
      while (it != m.end() && it->first.compare(key) < 0 && ++steps <= kSteps) ++it;
      if (steps > kSteps) it = m.lower_bound(key);
    }
    at_.emplace(it);
    return it;
  }

 private:
  static constexpr int kSteps = 4;
  mutable std::mutex mu_;
  mutable const Map* map_ = nullptr;    // guarded by mu_; the map of at_
  mutable std::optional<Iterator> at_;  // guarded by mu_; the last answer
};

// The element segments of a set already read from its flat keys
// ("set.SEGMENT" or "set.SEGMENT.field..."). In ascending key order a
// segment can only come back while every key between starts with it, so
// only the segments that are prefixes of the latest one are compared; keys
// out of order (a reader over an unsorted map) switch to a hash set of all.
// Not synchronised: one read owns it.
class SeenParts {
 public:
  // Whether `part`, the segment of `key`, was added before.
  bool Contains(std::string_view key, const std::string& part);
  // Adds `part`, the segment of `key` (not added before).
  void Add(std::string_view key, std::string part);
  size_t size() const { return all_.size(); }

 private:
  void Ordered(std::string_view key);

  std::vector<std::string> all_;            // every segment added, in order
  std::vector<size_t> open_;                // indexes in all_; each a prefix of the next
  std::string last_key_;                    // the latest key seen
  bool sorted_ = true;                      // keys have come in ascending order
  std::unordered_set<std::string> hashed_;  // all_, once keys came out of order
};

// Whether a map may change while a reader reads it.
enum class MapChanges { kMayChange, kNever };

// A MapReader over a plain map, which must outlive it. Takes no lock on the
// map; for a map that never changes it keeps a MapFinger.
class BasicMapReader final : public MapReader {
 public:
  explicit BasicMapReader(const base::StringMap* m, MapChanges changes = MapChanges::kMayChange)
      : m_(m), fixed_(changes == MapChanges::kNever) {}
  std::optional<std::string> Access(std::string_view key) const override;
  const std::string* Find(std::string_view key) const override;
  bool Range(const Visitor& visitor) const override;
  bool RangePrefix(std::string_view prefix, const Visitor& visitor) const override;

 private:
  const base::StringMap* m_;  // may be null: an empty map
  const bool fixed_;          // constant after construction
  MapFinger<base::StringMap> finger_;
};

}  // namespace schema

#endif  // VD_TOOLKIT_SCHEMA_FIELD_READER_H_
