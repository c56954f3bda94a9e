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

// The outcome of a lookup: either a reference into the root, or a value made
// up on the way (a list length, the unknown marker), so that callers that only
// inspect the value (IsComputed) copy nothing.
struct Lookup {
  const base::Value* ref = nullptr;
  base::Value made;
  bool found = false;

  const base::Value& value() const { return ref ? *ref : made; }
  static Lookup Ref(const base::Value* v) { return Lookup{v, {}, true}; }
  static Lookup Made(base::Value v) { return Lookup{nullptr, std::move(v), true}; }
  static Lookup NotFound() { return Lookup{}; }
};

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
// The walk starts at the root map itself (no copy). `scratch` holds values
// that have no Value of their own in the tree (StringMap entries, MapList
// elements, lengths); a deque keeps their addresses stable.
Lookup Walk(std::string_view key, const ValueMap& root, std::deque<base::Value>& scratch) {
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
          if (joined != nullptr) return Lookup::Ref(joined);
        }
        return Lookup::NotFound();
      }
      current_map = nullptr;
      current = next;
      continue;
    }
    switch (current->kind()) {
      case base::Kind::kAbsent:
        return Lookup::NotFound();
      case base::Kind::kStringMap: {
        previous_map = nullptr;
        const base::StringMap& m = current->AsStringMap();
        auto it = m.find(part);
        if (it == m.end()) {
          if (i > 0 && !last) {
            auto joined = m.find(JoinFrom(parts, i));
            if (joined != m.end()) return Lookup::Made(base::Value(joined->second));
          }
          return Lookup::NotFound();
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
            return Lookup::Made(base::Value(std::string(kUnknownValue)));
          }
          current = &scratch.emplace_back(static_cast<int64_t>(len));
          break;
        }
        base::Result<int64_t> index = base::ParseInt(part, 0, 64);
        if (!index.ok() || *index < 0 || static_cast<uint64_t>(*index) >= len) {
          return Lookup::NotFound();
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
        if (previous_map == nullptr) return Lookup::NotFound();
        const base::Value* joined = FindIn(*previous_map, JoinFrom(parts, i - 1));
        return joined ? Lookup::Ref(joined) : Lookup::NotFound();
      }
      default:
        return Lookup::NotFound();
    }
  }
  if (current_map != nullptr) return Lookup::Made(base::Value(*current_map));
  return Lookup::Ref(current);
}

bool ContainsUnknown(const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::kString:
      return v.AsString() == kUnknownValue;
    case base::Kind::kList:
      return std::any_of(v.AsList().begin(), v.AsList().end(), ContainsUnknown);
    case base::Kind::kMapList:
      for (const base::ValueMap& m : v.AsMapList()) {
        for (const auto& [k, e] : m) {
          if (ContainsUnknown(e)) return true;
        }
      }
      return false;
    case base::Kind::kMap:
      for (const auto& [k, e] : v.AsMap()) {
        if (ContainsUnknown(e)) return true;
      }
      return false;
    case base::Kind::kStringMap:
      for (const auto& [k, e] : v.AsStringMap()) {
        if (e == kUnknownValue) return true;
      }
      return false;
    default:
      return false;
  }
}

template <class F>
auto WithRoot(const std::optional<ValueMap>& root, std::string_view key, F&& f) {
  static const ValueMap kEmpty;
  std::deque<base::Value> scratch;
  return f(Walk(key, root ? *root : kEmpty, scratch));
}

}  // namespace

Found ResourceConfig::get(std::string_view key, const std::optional<ValueMap>& root) {
  return WithRoot(root, key, [](const Lookup& l) -> Found {
    if (!l.found) return {base::Value(), false};
    return {l.value(), true};
  });
}

Found ResourceConfig::Get(std::string_view key) const {
  return IsComputed(key) ? get(key, Raw) : get(key, Config);
}

Found ResourceConfig::GetRaw(std::string_view key) const { return get(key, Raw); }

bool ResourceConfig::IsComputed(std::string_view key) const {
  return WithRoot(Config, key, [](const Lookup& l) {
    return l.found && !l.value().is_absent() && ContainsUnknown(l.value());
  });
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
