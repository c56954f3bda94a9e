// ResourceConfig: the dotted path lookup over the configuration maps and the
// operations built on it.
#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "base/numbers.h"
#include "records/records.h"

namespace records {
namespace {

std::vector<std::string_view> SplitKey(std::string_view key) {
  std::vector<std::string_view> parts;
  if (key.empty()) return parts;
  size_t start = 0;
  while (true) {
    size_t dot = key.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(key.substr(start));
      return parts;
    }
    parts.push_back(key.substr(start, dot - start));
    start = dot + 1;
  }
}

std::string JoinFrom(const std::vector<std::string_view>& parts, size_t from) {
  std::string out;
  for (size_t i = from; i < parts.size(); ++i) {
    if (i > from) out += '.';
    out += parts[i];
  }
  return out;
}

bool IsUnknown(const base::Value& v) { return v.is_string() && v.AsString() == kUnknownValue; }

const base::Value* FindIn(const base::ValueMap& m, std::string_view key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

// Grammar of a key: segments separated by "."; the empty key has none.
// Segments select map entries by name, list elements by index (decimal,
// "0x" hexadecimal or leading-"0" octal), or a list's length ("#"). A text
// reached before the segments run out means a map key with dots in it, which
// is looked up joined in the map above.
//
// The walk starts at the root map itself and copies nothing but values that
// have no Value of their own in the tree (StringMap entries, lengths): those
// are made in `scratch`, whose deque keeps their addresses stable, and the
// one the walk ends at is moved into the result.
FoundRef Walk(std::string_view key, const ValueMap& root) {
  std::deque<base::Value> scratch;
  const std::vector<std::string_view> parts = SplitKey(key);
  // Exactly one of current_map (a string-keyed map of values, the root
  // included) and current is set.
  const ValueMap* current_map = &root;
  const base::Value* current = nullptr;
  const ValueMap* previous_map = nullptr;  // set when `previous` was such a map
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string_view part = parts[i];
    const bool last = i + 1 == parts.size();
    if (current != nullptr && current->is_map()) {
      current_map = &current->AsMap();
      current = nullptr;
    }
    if (current_map != nullptr) {
      previous_map = current_map;
      const base::Value* next = FindIn(*current_map, part);
      if (next == nullptr) {
        if (i > 0 && !last) {
          const base::Value* joined = FindIn(*current_map, JoinFrom(parts, i));
          if (joined != nullptr) return FoundRef::Ref(joined);
        }
        return FoundRef::NotFound();
      }
      current_map = nullptr;
      current = next;
      continue;
    }
    switch (current->kind()) {
      case base::Kind::kAbsent:
        return FoundRef::NotFound();
      case base::Kind::kStringMap: {
        previous_map = nullptr;
        const base::StringMap& m = current->AsStringMap();
        auto it = m.find(part);
        if (it == m.end()) {
          if (i > 0 && !last) {
            auto joined = m.find(JoinFrom(parts, i));
            if (joined != m.end()) return FoundRef::Made(base::Value(joined->second));
          }
          return FoundRef::NotFound();
        }
        current = &scratch.emplace_back(it->second);
        break;
      }
      case base::Kind::kList:
      case base::Kind::kMapList: {
        previous_map = nullptr;
        const bool is_list = current->is_list();
        const size_t len = is_list ? current->AsList().size() : current->AsMapList().size();
        if (part == "#") {
          if (is_list &&
              std::any_of(current->AsList().begin(), current->AsList().end(), IsUnknown)) {
            return FoundRef::Made(base::Value(std::string(kUnknownValue)));
          }
          current = &scratch.emplace_back(static_cast<int64_t>(len));
          break;
        }
        base::Result<int64_t> index = base::ParseInt(part, 0, 64);
        if (!index.ok() || *index < 0 || static_cast<uint64_t>(*index) >= len) {
          return FoundRef::NotFound();
        }
        const size_t at = static_cast<size_t>(*index);
        if (is_list) {
          current = &current->AsList()[at];
        } else {
          current_map = &current->AsMapList()[at];
          current = nullptr;
        }
        break;
      }
      case base::Kind::kString: {
        // A map key containing "." was split apart: look the joined rest up
        // in the map that held the text.
        if (previous_map == nullptr) return FoundRef::NotFound();
        const base::Value* joined = FindIn(*previous_map, JoinFrom(parts, i - 1));
        return joined ? FoundRef::Ref(joined) : FoundRef::NotFound();
      }
      default:
        return FoundRef::NotFound();
    }
  }
  if (current_map != nullptr) return FoundRef::RefMap(current_map);
  if (!scratch.empty() && current == &scratch.back()) {
    return FoundRef::Made(std::move(scratch.back()));
  }
  return FoundRef::Ref(current);
}

bool ContainsUnknown(const base::Value& v);

bool MapContainsUnknown(const ValueMap& m) {
  for (const auto& [k, e] : m) {
    if (ContainsUnknown(e)) return true;
  }
  return false;
}

bool ContainsUnknown(const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::kString:
      return v.AsString() == kUnknownValue;
    case base::Kind::kList:
      return std::any_of(v.AsList().begin(), v.AsList().end(), ContainsUnknown);
    case base::Kind::kMapList: {
      const base::MapList& list = v.AsMapList();
      return std::any_of(list.begin(), list.end(),
                         MapContainsUnknown);
    }
    case base::Kind::kMap:
      return MapContainsUnknown(v.AsMap());
    case base::Kind::kStringMap:
      for (const auto& [k, e] : v.AsStringMap()) {
        if (e == kUnknownValue) return true;
      }
      return false;
    default:
      return false;
  }
}

const ValueMap& OrEmpty(const std::optional<ValueMap>& root) {
  static const ValueMap* const kEmpty = new ValueMap();
  return root ? *root : *kEmpty;
}

}  // namespace

FoundRef FoundRef::Ref(const base::Value* v) {
  FoundRef r;
  r.ref_ = v;
  r.found_ = true;
  return r;
}

FoundRef FoundRef::RefMap(const ValueMap* m) {
  FoundRef r;
  r.map_ = m;
  r.found_ = true;
  return r;
}

FoundRef FoundRef::Made(base::Value v) {
  FoundRef r;
  r.made_ = std::move(v);
  r.found_ = true;
  return r;
}

const base::Value& FoundRef::value() const {
  if (ref_ != nullptr) return *ref_;
  if (map_ != nullptr && !map_made_) {
    made_ = base::Value(*map_);
    map_made_ = true;
  }
  return made_;
}

const ValueMap* FoundRef::map() const {
  if (map_ != nullptr) return map_;
  const base::Value& v = ref_ != nullptr ? *ref_ : made_;
  return v.is_map() ? &v.AsMap() : nullptr;
}

Found ResourceConfig::GetIn(std::string_view key, const std::optional<ValueMap>& root) {
  return FindIn(key, root).ToFound();
}

FoundRef ResourceConfig::FindIn(std::string_view key, const std::optional<ValueMap>& root) {
  return Walk(key, OrEmpty(root));
}

Found ResourceConfig::Get(std::string_view key) const { return Find(key).ToFound(); }

FoundRef ResourceConfig::Find(std::string_view key) const {
  return IsComputed(key) ? FindIn(key, Raw) : FindIn(key, Config);
}

Found ResourceConfig::GetRaw(std::string_view key) const { return GetIn(key, Raw); }

bool ResourceConfig::IsComputed(std::string_view key) const {
  const FoundRef l = FindIn(key, Config);
  if (!l.found()) return false;
  if (const ValueMap* m = l.map()) return MapContainsUnknown(*m);  // no copy of the map
  return !l.value().is_absent() && ContainsUnknown(l.value());
}

bool ResourceConfig::IsSet(std::string_view key) const {
  if (IsComputed(key)) return true;
  return Get(key).second;
}

std::vector<base::Status> ResourceConfig::CheckSet(const std::vector<std::string>& keys) const {
  std::vector<base::Status> errs;
  for (const std::string& k : keys) {
    if (!IsSet(k)) errs.push_back(base::Status::Error(base::Format("%s must be set", k)));
  }
  return errs;
}

bool ResourceConfig::Equal(const ResourceConfig& other) const {
  std::vector<std::string> a = ComputedKeys;
  std::vector<std::string> b = other.ComputedKeys;
  std::sort(a.begin(), a.end());
  std::sort(b.begin(), b.end());
  return a == b && Raw == other.Raw && Config == other.Config;
}

ResourceConfig ResourceConfig::DeepCopy() const { return *this; }

bool IsSet(const ResourceConfig* c, std::string_view key) { return c != nullptr && c->IsSet(key); }

bool Equal(const ResourceConfig* a, const ResourceConfig* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->Equal(*b);
}

std::unique_ptr<ResourceConfig> DeepCopy(const ResourceConfig* c) {
  if (c == nullptr) return nullptr;
  return std::make_unique<ResourceConfig>(c->DeepCopy());
}

}  // namespace records
