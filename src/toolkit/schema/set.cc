/*
 * Implements Set as an ordered map from an element's decimal hash code to the element. Insertion,
 * lookup and deletion first turn the item into its code through Hash, which needs a hash function;
 * combining and comparing sets work on the stored codes and never call it. Two elements with the
 * same code count as one element.
 */
#include "toolkit/schema/set.h"

#include <string>

#include "base/format.h"
#include "toolkit/schema/schema.h"

namespace schema {

bool Set::Contains(const base::Value& item) const {
  // Hash aborts without a hash function, so this return is what lets a default-constructed set be
  // queried.
  if (m_.empty()) return false;  // no need for a hash function then
  return m_.count(Hash(item)) > 0;
}

base::ValueList Set::List() const {
  base::ValueList out;
  out.reserve(m_.size());
  for (const auto& [code, v] : m_) out.push_back(v);  // m_ iterates in ListCode order
  return out;
}

// Only codes are compared, so a known "5" and a not yet known "~5" are different entries.
Set Set::Difference(const Set& other) const {
  Set out(hash_func_);
  for (const auto& [code, v] : m_) {
    if (!other.m_.count(code)) out.m_.emplace(code, v);
  }
  return out;
}

Set Set::Intersection(const Set& other) const {
  Set out(hash_func_);
  for (const auto& [code, v] : m_) {
    if (other.m_.count(code)) out.m_.emplace(code, v);
  }
  return out;
}

Set Set::Union(const Set& other) const {
  Set out(hash_func_);
  out.m_ = m_;
  // Assignment overwrites, unlike Insert, which keeps the element already there.
  for (const auto& [code, v] : other.m_) out.m_[code] = v;
  return out;
}

bool Set::Equal(const base::Value& value) const {
  const Set* other = value.As<Set>();
  return other != nullptr && m_ == other->m_;
}

bool Set::Equal(const base::ValueExtension& other) const {
  const Set* s = dynamic_cast<const Set*>(&other);
  return s != nullptr && m_ == s->m_;
}

std::string Set::Insert(const base::Value& item, bool computed) {
  std::string code = Hash(item);
  if (computed) code.insert(0, 1, '~');
  m_.try_emplace(HintFor(code), code, item);  // keeps an element already stored under the code
  return code;
}

std::string Set::Insert(base::Value&& item, bool computed) {
  // The code must be computed before `item` is moved from below.
  std::string code = Hash(item);
  if (computed) code.insert(0, 1, '~');
  m_.try_emplace(HintFor(code), code, std::move(item));
  return code;
}

std::map<std::string, base::Value>::const_iterator Set::HintFor(const std::string& code) const {
  // Elements read from flat keys come in code order: the end is tried first.
  if (m_.empty() || m_.rbegin()->first < code) return m_.end();
  return m_.lower_bound(code);
}

std::string Set::Hash(const base::Value& item) const {
  if (!hash_func_) Fatal("schema.Set: element added to a set without a hash function");
  // Dropping the sign makes -5 and 5 share the code "5".
  const int64_t code = hash_func_(item);
  // The magnitude as unsigned, so that the most negative code has one too.
  const uint64_t magnitude =
      code < 0 ? uint64_t{0} - static_cast<uint64_t>(code) : static_cast<uint64_t>(code);
  return std::to_string(magnitude);
}

std::string Set::Erase(const base::Value& item) {
  // This is the plain code, so an entry stored under "~" stays.
  std::string code = Hash(item);
  m_.erase(code);
  return code;
}

std::vector<std::string> Set::ListCode() const {
  std::vector<std::string> codes;
  codes.reserve(m_.size());
  for (const auto& [code, v] : m_) codes.push_back(code);
  return codes;
}

base::Value Set::ToValue() const& { return base::Value(std::make_unique<Set>(*this)); }

base::Value Set::ToValue() && { return base::Value(std::make_unique<Set>(std::move(*this))); }

std::unique_ptr<base::ValueExtension> Set::Clone() const { return std::make_unique<Set>(*this); }

std::string Set::GoString() const {
  std::string out = "*Set(map[string]interface {}{";
  bool first = true;
  for (const auto& [code, v] : m_) {
    if (!first) out += ", ";
    first = false;
    out += base::Quote(code) + ":" + v.GoString();
  }
  return out + "})";
}

// Among items with equal codes the first is kept. An empty `f` is accepted only while `items` is
// empty, since Add aborts without a hash function.
Set NewSet(Set::HashFunc f, const base::ValueList& items) {
  Set s(std::move(f));
  for (const base::Value& item : items) s.Add(item);
  return s;
}

}  // namespace schema
