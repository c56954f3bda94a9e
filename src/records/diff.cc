// InstanceDiff and ResourceAttrDiff operations, including the comparison of
// a planned diff with the one computed at apply time (Same).
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"
#include "records/records.h"

namespace records {
namespace {

using Hold = std::lock_guard<const RecordLock>;

// Two null entries are equal, a null and a non-null entry are not, and two real entries are
// compared by their contents rather than by address.
bool EntryEqual(const std::shared_ptr<ResourceAttrDiff>& a,
                const std::shared_ptr<ResourceAttrDiff>& b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

// An absent map differs from a present but empty one. Once the sizes agree, both maps can be
// walked in lockstep because they are ordered by key, so the first differing key or entry settles
// the answer.
bool AttrsEqual(const std::optional<AttrDiffMap>& a, const std::optional<AttrDiffMap>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (a->size() != b->size()) return false;
  for (auto ia = a->begin(), ib = b->begin(); ia != a->end(); ++ia, ++ib) {
    if (ia->first != ib->first || !EntryEqual(ia->second, ib->second)) return false;
  }
  return true;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && s.substr(0, prefix.size()) == prefix;
}

// The dot is part of the suffix, so "tags.%" and "list.#" qualify but a bare "#" does not.
bool IsCountKey(std::string_view k) { return EndsWith(k, ".#") || EndsWith(k, ".%"); }

// `^~\d+$`: a tilde and one or more ASCII digits.
bool IsTildeCode(std::string_view part) {
  if (part.size() < 2 || part[0] != '~') return false;
  for (char c : part.substr(1)) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Empty segments are kept: "a..b" gives "a", "", "b", and the empty key gives one empty segment.
// Joining the result with dots therefore restores the key.
std::vector<std::string> SplitDots(const std::string& k) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t dot = k.find('.', start);
    parts.push_back(k.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) return parts;
    start = dot + 1;
  }
}

// In a sorted set, keys sharing a prefix are adjacent and begin at lower_bound, so the loop can
// stop at the first key without it. erase returns the next iterator, which keeps the walk valid.
void ErasePrefix(std::set<std::string, std::less<>>& keys, std::string_view prefix) {
  for (auto it = keys.lower_bound(prefix); it != keys.end() && StartsWith(*it, prefix);) {
    it = keys.erase(it);
  }
}

// Keys come from the host; a pattern nested deeper than this is refused as
// not compiling rather than risking the recursive compiler's stack.
constexpr int kMaxPatternNesting = 1000;

// Returns the deepest level reached, not the number of brackets: "(a)(b[c])" gives 2. A stray
// closing bracket leaves the depth at zero.
int Nesting(std::string_view pattern) {
  int depth = 0, max = 0;
  for (char c : pattern) {
    if (c == '(' || c == '[') max = std::max(max, ++depth);
    if ((c == ')' || c == ']') && depth > 0) --depth;
  }
  return max;
}

// Stands in for a null map entry in Same, so the fields can be read there without a null test.
const ResourceAttrDiff kNoDiff;

// The pattern "^" + segments joined by "\.", where the segments are pattern
// text as they stand (one of them may be the "\d+" put in for a tilde code).
// Segments made by this engine hold no pattern operators, so the pattern is
// matched directly as a literal prefix; only a key with operators in it goes
// to the regular-expression engine.
class KeyPattern {
 public:
  // Gives "" on success, else the debug rendering of the compile error.
  std::string Compile(const std::vector<std::string>& parts) {
    parts_ = parts;
    std::string pattern = "^";
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i > 0) pattern += "\\.";
      pattern += parts[i];
      // A final "\d+" contains operators but does not force the regular-expression engine, because
      // Matches handles it by hand. Anywhere else it clears literal_.
      if (!IsLiteral(parts[i]) && !(i + 1 == parts.size() && parts[i] == "\\d+")) {
        literal_ = false;
      }
    }
    // re_ stays unset on this path, so Matches must test literal_ before touching it.
    if (literal_) return "";
    std::string err;
    if (Nesting(pattern) > kMaxPatternNesting) {
      err = "expression nests too deeply";
    } else {
      try {
        re_ = std::regex(pattern, std::regex::ECMAScript);
      } catch (const std::regex_error& e) {
        err = e.what();
      }
    }
    if (err.empty()) return "";
    return base::Format("&regexp.Error{Code:%q, Expr:%q}", err, pattern);
  }

  // Whether the pattern matches at the start of `key`.
  bool Matches(std::string_view key) const {
    // regex_search may stop before the end of the key; the leading "^" in the pattern ties the
    // match to the start.
    if (!literal_) return std::regex_search(key.begin(), key.end(), re_);
    size_t at = 0;
    for (size_t i = 0; i < parts_.size(); ++i) {
      if (i > 0) {
        if (at >= key.size() || key[at] != '.') return false;
        ++at;
      }
      // One digit is enough: nothing follows "\d+" in the pattern, so further digits or segments
      // cannot change the result. With parts "set" and "\d+", the key "set.12.name" matches at the
      // "1".
      if (i + 1 == parts_.size() && parts_[i] == "\\d+") {
        return at < key.size() && key[at] >= '0' && key[at] <= '9';
      }
      // `at` cannot pass the end of the key, since it advances just over text already matched, so
      // substr does not throw. A key that is too short yields a shorter piece and fails the
      // comparison.
      if (key.substr(at, parts_[i].size()) != parts_[i]) return false;
      at += parts_[i].size();
    }
    // The rest of the key is ignored, so "a.b" also matches "a.bc" and "a.b.c", as an unanchored
    // end would.
    return true;
  }

 private:
  static bool IsLiteral(std::string_view s) {
    return s.find_first_of("\\^$.|?*+()[]{}") == std::string_view::npos;
  }

  std::vector<std::string> parts_;
  bool literal_ = true;
  std::regex re_;
};

}  // namespace

bool ResourceAttrDiff::Equal(const ResourceAttrDiff& o) const {
  return Old == o.Old && New == o.New && NewComputed == o.NewComputed &&
         NewRemoved == o.NewRemoved && NewExtra == o.NewExtra && RequiresNew == o.RequiresNew &&
         Sensitive == o.Sensitive && Type == o.Type;
}

std::string ResourceAttrDiff::GoString() const {
  return base::Format(
      "*ResourceAttrDiff{Old:%q, New:%q, NewComputed:%t, NewRemoved:%t, NewExtra:%#v, "
      "RequiresNew:%t, Sensitive:%t, Type:0x%x}",
      Old, New, NewComputed, NewRemoved, NewExtra, RequiresNew, Sensitive, unsigned{Type});
}

// An absent attribute map and an empty one count alike, and Meta has no influence.
bool InstanceDiff::Empty() const {
  Hold hold(lock);
  return !Destroy && !DestroyTainted && !DestroyDeposed && (!Attributes || Attributes->empty());
}

// The caller must already hold `lock`. A tainted record demands replacement even without
// attributes; otherwise one non-null entry with RequiresNew is enough.
bool InstanceDiff::RequiresNewLocked() const {
  if (DestroyTainted) return true;
  if (Attributes) {
    for (const auto& [k, e] : *Attributes) {
      if (e != nullptr && e->RequiresNew) return true;
    }
  }
  return false;
}

bool InstanceDiff::RequiresNew() const {
  Hold hold(lock);
  return RequiresNewLocked();
}

// The order of the tests decides overlapping cases. Destroy plus an attribute with RequiresNew is
// a replacement, and so is DestroyTainted alone, because taint also makes RequiresNew() true.
// DestroyDeposed without the other two flags is a destroy, even if an attribute has RequiresNew.
// The methods called here take the lock themselves, so it must not be held on entry.
DiffChangeType InstanceDiff::ChangeType() const {
  if (Empty()) return DiffChangeType::kChangeNone;
  if (RequiresNew() && (GetDestroy() || GetDestroyTainted())) {
    return DiffChangeType::kChangeReplace;
  }
  if (GetDestroy() || GetDestroyDeposed()) return DiffChangeType::kChangeDestroy;
  if (RequiresNew()) return DiffChangeType::kChangeCreate;
  return DiffChangeType::kChangeUpdate;
}

bool InstanceDiff::GetDestroy() const {
  Hold hold(lock);
  return Destroy;
}
void InstanceDiff::SetDestroy(bool b) {
  Hold hold(lock);
  Destroy = b;
}
bool InstanceDiff::GetDestroyDeposed() const {
  Hold hold(lock);
  return DestroyDeposed;
}
void InstanceDiff::SetDestroyDeposed(bool b) {
  Hold hold(lock);
  DestroyDeposed = b;
}
bool InstanceDiff::GetDestroyTainted() const {
  Hold hold(lock);
  return DestroyTainted;
}
void InstanceDiff::SetTainted(bool b) {
  Hold hold(lock);
  DestroyTainted = b;
}

// Replaces an existing entry. The map shares ownership of `diff` with the caller, and a null
// pointer is stored as a null entry rather than removing the key.
void InstanceDiff::SetAttribute(const std::string& key, std::shared_ptr<ResourceAttrDiff> diff) {
  Hold hold(lock);
  if (!Attributes) Attributes.emplace();
  (*Attributes)[key] = std::move(diff);
}

// Removing the last entry leaves an empty map, not an absent one, and Equal tells the two apart.
void InstanceDiff::DelAttribute(std::string_view key) {
  Hold hold(lock);
  if (!Attributes) return;
  auto it = Attributes->find(key);
  if (it != Attributes->end()) Attributes->erase(it);
}

// The bool reports whether the key exists, so {nullptr, true} means a null entry. The entry
// returned is the stored one, not a copy: changes made through it show up in this diff.
std::pair<std::shared_ptr<ResourceAttrDiff>, bool> InstanceDiff::GetAttribute(
    std::string_view key) const {
  Hold hold(lock);
  if (!Attributes) return {nullptr, false};
  auto it = Attributes->find(key);
  if (it == Attributes->end()) return {nullptr, false};
  return {it->second, true};
}

int InstanceDiff::GetAttributesLen() const {
  Hold hold(lock);
  return Attributes ? static_cast<int>(Attributes->size()) : 0;
}

// Copies the map but shares its entries; DeepCopy duplicates the entries too.
AttrDiffMap InstanceDiff::CopyAttributes() const {
  Hold hold(lock);
  return Attributes ? *Attributes : AttrDiffMap{};
}

// Strict comparison of contents, including Meta and old and new values, unlike the tolerant Same.
bool InstanceDiff::Equal(const InstanceDiff& other) const {
  return AttrsEqual(Attributes, other.Attributes) && Destroy == other.Destroy &&
         DestroyDeposed == other.DestroyDeposed && DestroyTainted == other.DestroyTainted &&
         Meta == other.Meta;
}

// Entries are duplicated so that changing one diff leaves the other's attributes alone. Null
// entries stay null, and an absent map stays absent, so the copy's attributes compare equal to the
// source's.
InstanceDiff InstanceDiff::DeepCopy() const {
  Hold hold(lock);
  InstanceDiff copy;
  if (Attributes) {
    copy.Attributes.emplace();
    for (const auto& [k, e] : *Attributes) {
      (*copy.Attributes)[k] = e ? std::make_shared<ResourceAttrDiff>(*e) : nullptr;
    }
  }
  copy.Destroy = Destroy;
  copy.DestroyDeposed = DestroyDeposed;
  copy.DestroyTainted = DestroyTainted;
  copy.Meta = Meta;
  return copy;
}

std::string InstanceDiff::GoString() const {
  Hold hold(lock);
  std::string attrs = "map[string]*ResourceAttrDiff{";
  if (Attributes) {
    bool first = true;
    for (const auto& [k, e] : *Attributes) {
      if (!first) attrs += ", ";
      first = false;
      attrs += base::Quote(k) + ":" + (e ? e->GoString() : "(*ResourceAttrDiff)(nil)");
    }
  }
  attrs += "}";
  return base::Format(
      "*InstanceDiff{Attributes:%s, Destroy:%t, DestroyDeposed:%t, DestroyTainted:%t}", attrs,
      Destroy, DestroyDeposed, DestroyTainted);
}

// Asks whether `other` is an acceptable outcome of this planned diff, so swapping the two can
// change the answer. It compares the replacement demand, then Destroy, then which keys exist;
// attribute values are not compared between the two. On failure the string gives the first reason
// found.
std::pair<bool, std::string> InstanceDiff::Same(const InstanceDiff& other) const {
  // Besides saving work, this keeps other.RequiresNew() below from locking a lock that this call
  // already holds.
  if (&other == this) return {true, ""};
  Hold hold(lock);
  static const AttrDiffMap kNone;
  const AttrDiffMap& attrs = Attributes ? *Attributes : kNone;
  auto entry = [](const std::shared_ptr<ResourceAttrDiff>& e) -> const ResourceAttrDiff& {
    return e ? *e : kNoDiff;
  };

  bool old_new = RequiresNewLocked();
  const bool new_new = other.RequiresNew();

  if (old_new && !new_new) {
    // A collection planned to go to zero elements may take its members'
    // replacement demands with it: ignore those when deciding again.
    std::set<std::string, std::less<>> ignored;
    for (const auto& [k, e] : attrs) {
      const ResourceAttrDiff& d = entry(e);
      if (IsCountKey(k) && !d.NewComputed && d.New == "0") {
        // Dropping just the last character keeps the dot: "tags.#" gives "tags.", which covers
        // "tags.0" but not "tagset.x".
        const std::string_view prefix = std::string_view(k).substr(0, k.size() - 1);
        for (auto it = attrs.lower_bound(prefix);
             it != attrs.end() && StartsWith(it->first, prefix); ++it) {
          ignored.insert(it->first);
        }
      }
    }
    // The second decision looks at attributes alone, without DestroyTainted, and also passes over
    // demands from values still unknown at planning. A planned demand can thus lapse when the new
    // diff makes none.
    old_new = false;
    for (const auto& [k, e] : attrs) {
      if (ignored.count(k) || e == nullptr) continue;
      if (e->RequiresNew && !e->NewComputed) {
        old_new = true;
        break;
      }
    }
  }

  if (old_new != new_new) {
    return {false, base::Format("diff RequiresNew; old: %t, new: %t", old_new, new_new)};
  }
  const bool other_destroy = other.GetDestroy();
  // A differing Destroy is tolerated when the recount above dropped the replacement demand, since
  // RequiresNewLocked() is then true while old_new is false.
  if (Destroy != other_destroy && RequiresNewLocked() == old_new) {
    return {false, base::Format("diff: Destroy; old: %t, new: %t", Destroy, other_destroy)};
  }

  // These sets hold the keys still to be accounted for. Keys left in check_new at the end are
  // extras.
  std::set<std::string, std::less<>> check_old;
  for (const auto& [k, e] : attrs) check_old.insert(k);
  std::set<std::string, std::less<>> check_new;
  for (const auto& [k, e] : other.CopyAttributes()) check_new.insert(k);

  for (const auto& [k, e_ptr] : attrs) {  // ascending byte order
    const ResourceAttrDiff& e = entry(e_ptr);
    // The key may already have been erased as a member of a computed collection. "#" and "%" sort
    // before digits and letters, so "list.#" is handled before "list.0".
    if (check_old.erase(k) == 0) continue;
    check_new.erase(k);

    if (!other.GetAttribute(k).second) {
      // A planned removal needs no counterpart in the new diff.
      if (e.NewRemoved) continue;
      bool ok = e.NewComputed;
      // A "~" code holds the place of a number not yet known. For "set.~12.name" the parts become
      // "set" and "\d+", so new keys such as "set.34.name" are accepted in its place.
      if (k.find('~') != std::string::npos) {
        std::vector<std::string> parts = SplitDots(k);
        for (size_t i = 0; i < parts.size(); ++i) {
          if (IsTildeCode(parts[i])) {
            ok = true;
            parts[i] = "\\d+";
            // Later segments are cut off, so the pattern covers the whole element, and "\d+" ends
            // up last, where KeyPattern can match it directly.
            parts.resize(i + 1);
            break;
          }
        }
        KeyPattern pattern;
        if (std::string err = pattern.Compile(parts); !err.empty()) {
          return {false, base::Format("regexp failed to compile; err: %s", err)};
        }
        // Matching keys are struck off here so that they are not reported as extra attributes
        // below.
        for (auto it = check_new.begin(); it != check_new.end();) {
          it = pattern.Matches(*it) ? check_new.erase(it) : std::next(it);
        }
      }
      if (e.NewComputed && IsCountKey(k)) ok = true;
      // When this diff demands replacement, a count may be missing from the new one. This uses the
      // full demand, taint included, not the recounted old_new.
      if (RequiresNewLocked() && IsCountKey(k)) ok = true;
      if (!ok) return {false, base::Format("attribute mismatch: %s", k)};
    }

    // The members of a computed collection may differ freely.
    if (e.NewComputed && IsCountKey(k)) {
      const std::string_view prefix = std::string_view(k).substr(0, k.size() - 1);
      // Erasing from check_old makes the loop skip the members later; erasing from check_new keeps
      // new members from counting as extras.
      ErasePrefix(check_old, prefix);
      ErasePrefix(check_new, prefix);
    }
  }

  if (!check_new.empty()) {
    std::string extra;
    for (const std::string& k : check_new) {
      if (!extra.empty()) extra += ", ";
      extra += k;
    }
    return {false, base::Format("extra attributes: %s", extra)};
  }
  return {true, ""};
}

bool Empty(const InstanceDiff* d) { return d == nullptr || d->Empty(); }

bool RequiresNew(const InstanceDiff* d) { return d != nullptr && d->RequiresNew(); }

DiffChangeType ChangeType(const InstanceDiff* d) {
  return d == nullptr ? DiffChangeType::kChangeNone : d->ChangeType();
}

bool Equal(const InstanceDiff* a, const InstanceDiff* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

// Cannot fail: a null diff gives a successful result holding a null pointer.
base::Result<std::unique_ptr<InstanceDiff>> Copy(const InstanceDiff* d) { return DeepCopy(d); }

std::unique_ptr<InstanceDiff> DeepCopy(const InstanceDiff* d) {
  if (d == nullptr) return nullptr;
  return std::make_unique<InstanceDiff>(d->DeepCopy());
}

// A null diff is not the same as an empty one: that pair gives "one nil".
std::pair<bool, std::string> Same(const InstanceDiff* d, const InstanceDiff* other) {
  if (d == nullptr && other == nullptr) return {true, ""};
  if (d == nullptr || other == nullptr) return {false, "one nil"};
  return d->Same(*other);
}

}  // namespace records
