// Set: the value of a kTypeSet attribute. An unordered collection whose
// elements are identified by a hash code; the code, in decimal, is what
// stands in flat keys ("set.CODE"), so the same elements in another order
// give the same state. An element added as not yet known gets its code with
// a "~" in front ("set.~CODE").
//
// A Set plugs into base::Value as an extension (type name "*schema.Set"):
// `base::Value(std::make_unique<Set>(...))`, read back with `v.As<Set>()`.
//
// Threading: a Set is a plain value owned by one request; not synchronised.
#ifndef VD_TOOLKIT_SCHEMA_SET_H_
#define VD_TOOLKIT_SCHEMA_SET_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/value.h"

namespace schema {

class Set final : public base::ValueExtension {
 public:
  using HashFunc = std::function<int64_t(const base::Value&)>;

  // An empty set without hash function (the zero value of kTypeSet); it may
  // be read, compared and combined, but not added to.
  Set() = default;
  explicit Set(HashFunc f) : hash_func_(std::move(f)) {}

  // Computes an element's code. Shared by copies of the set.
  HashFunc hash_func_;

  // Adds `item` as a known element (the first element stored under a code
  // stays).
  void Add(const base::Value& item) { Insert(item, false); }
  void Add(base::Value&& item) { Insert(std::move(item), false); }
  // Deletes the known element with `item`'s code, if any.
  void Remove(const base::Value& item) {
    if (!m_.empty()) Erase(item);
  }
  // Whether `item`'s (known) code is present.
  bool Contains(const base::Value& item) const;
  int Len() const { return static_cast<int>(m_.size()); }
  // The elements in ListCode() order.
  base::ValueList List() const;

  // New sets with this set's hash function; codes are copied, not rehashed.
  Set Difference(const Set& other) const;
  Set Intersection(const Set& other) const;
  // This set's entries, then `other`'s (which replace equal codes).
  Set Union(const Set& other) const;

  // True when `value` is a Set with exactly the same codes and deeply equal
  // elements.
  bool Equal(const base::Value& value) const;

  // Stores `item` under its code ("~" in front when `computed`) unless the
  // code is present, and gives the code. Aborts when the set has no hash
  // function.
  std::string Insert(const base::Value& item, bool computed);
  std::string Insert(base::Value&& item, bool computed);
  // The decimal code of `item`: F's result without its sign.
  std::string Hash(const base::Value& item) const;
  // Deletes the entry under `item`'s plain code and gives the code.
  std::string Erase(const base::Value& item);
  // All codes in ascending byte order ("10" before "9", "~" codes last).
  std::vector<std::string> ListCode() const;

  // The members by code, in ascending byte order of the codes.
  const std::map<std::string, base::Value>& Members() const { return m_; }

  // The set as a dynamic value.
  base::Value ToValue() const&;
  base::Value ToValue() &&;

  // base::ValueExtension.
  std::unique_ptr<base::ValueExtension> Clone() const override;
  bool Equal(const base::ValueExtension& other) const override;
  std::string TypeName() const override { return "*schema.Set"; }
  // "*Set(map[string]interface {}{...})".
  std::string GoString() const override;

 private:
  // Where an element with `code` goes in m_.
  std::map<std::string, base::Value>::const_iterator HintFor(const std::string& code) const;

  std::map<std::string, base::Value> m_;
};

// A set with hash function `f` holding `items` (added in order).
Set NewSet(Set::HashFunc f, const base::ValueList& items);

}  // namespace schema

#endif  // VD_TOOLKIT_SCHEMA_SET_H_
