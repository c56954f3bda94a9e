// libFuzzer target for the dotted-key lookup of ResourceConfig (Get, GetRaw,
// IsComputed, IsSet, CheckSet) over arbitrary nested configuration values.
// Checks, besides never crashing:
// - every path that exists in the tree (map keys without dots, decimal list
//   positions, "#" after a list) is found, with a copy of the value there;
// - IsComputed of such a path is true exactly when the value holds the
//   unknown marker somewhere;
// - a deep copy is Equal to the original.
// Arbitrary keys drawn from the same vocabulary only have to answer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_values.h"
#include "records/records.h"

namespace {

// Aborting is what makes libFuzzer report the input as a crash and keep it. A key holding a NUL
// byte prints only up to that byte.
[[noreturn]] void Fail(const char* what, const std::string& key, const base::Value& got,
                       const base::Value& want) {
  std::fprintf(stderr, "config_get_fuzz: %s at key %s\n  got  %s\n  want %s\n", what, key.c_str(),
               got.GoString().c_str(), want.GoString().c_str());
  std::abort();
}

// Recurses through lists and maps and stops at the first marker. A string counts only when the
// whole text equals the marker, so text that merely contains it does not. Map keys are not
// examined.
bool HoldsUnknown(const base::Value& v) {
  switch (v.kind()) {
    case base::Kind::kString:
      return v.AsString() == records::kUnknownValue;
    case base::Kind::kList:
      for (const base::Value& e : v.AsList()) {
        if (HoldsUnknown(e)) return true;
      }
      return false;
    case base::Kind::kMapList:
      for (const base::ValueMap& m : v.AsMapList()) {
        // Wrapping the map in a Value sends it through the kMap case.
        if (HoldsUnknown(base::Value(m))) return true;
      }
      return false;
    case base::Kind::kMap:
      for (const auto& [k, e] : v.AsMap()) {
        if (HoldsUnknown(e)) return true;
      }
      return false;
    case base::Kind::kStringMap:
      for (const auto& [k, e] : v.AsStringMap()) {
        if (e == records::kUnknownValue) return true;
      }
      return false;
    default:
      return false;
  }
}

// One lookup key and the value GetIn must return for it.
struct Path {
  std::string key;
  base::Value value;
  bool is_count = false;  // a "#" segment: the value is made up
};

// Declared ahead because CollectMap and Collect call each other.
void Collect(const std::string& prefix, const base::Value& v, std::vector<Path>* out);

void CollectMap(const std::string& prefix, const base::ValueMap& m, std::vector<Path>* out) {
  for (const auto& [k, e] : m) {
    if (k.find('.') != std::string::npos) continue;  // such a key is found only by the fallback
    // Root keys carry no leading dot: "tags" at the root, then "tags.name" below it. An empty key
    // below "a" gives "a.", which is still a path to check.
    const std::string key = prefix.empty() ? k : prefix + "." + k;
    if (key.empty()) continue;  // the empty key names the root
    out->push_back({key, e});
    Collect(key, e, out);
  }
}

void Collect(const std::string& prefix, const base::Value& v, std::vector<Path>* out) {
  // Bounds the work on large trees. The test runs only on entry, so a container already being
  // walked still adds its own entries and the total can pass 2000. Paths left out are simply not
  // checked.
  if (out->size() > 2000) return;
  switch (v.kind()) {
    case base::Kind::kMap:
      CollectMap(prefix, v.AsMap(), out);
      break;
    case base::Kind::kStringMap:
      for (const auto& [k, e] : v.AsStringMap()) {
        if (k.find('.') == std::string::npos) out->push_back({prefix + "." + k, base::Value(e)});
      }
      break;
    case base::Kind::kList: {
      const base::ValueList& l = v.AsList();
      // One unknown element makes the count unknown: a list of "a" and the marker expects the
      // marker at ".#", while "a" and "b" expect 2. Only direct string elements matter; a marker
      // nested deeper leaves the number.
      bool unknown = false;
      for (const base::Value& e : l)
        unknown = unknown || (e.is_string() && e.AsString() == records::kUnknownValue);
      out->push_back({prefix + ".#",
                      unknown ? base::Value(std::string(records::kUnknownValue))
                              : base::Value(static_cast<int64_t>(l.size())),
                      true});
      for (size_t i = 0; i < l.size(); ++i) {
        const std::string key = prefix + "." + std::to_string(i);
        out->push_back({key, l[i]});
        Collect(key, l[i], out);
      }
      break;
    }
    case base::Kind::kMapList: {
      const base::MapList& l = v.AsMapList();
      // Elements here are maps, never the marker itself, so the count is always the size.
      out->push_back({prefix + ".#", base::Value(static_cast<int64_t>(l.size())), true});
      for (size_t i = 0; i < l.size(); ++i) {
        const std::string key = prefix + "." + std::to_string(i);
        out->push_back({key, base::Value(l[i])});
        CollectMap(key, l[i], out);
      }
      break;
    }
    default:
      break;
  }
}

// `root` must be c.Config when `is_config` is true, because IsComputed is asked of `c` while the
// lookups go to `root`.
void CheckPaths(const records::ResourceConfig& c, const std::optional<base::ValueMap>& root,
                bool is_config) {
  if (!root) return;
  std::vector<Path> paths;
  CollectMap("", *root, &paths);
  for (const Path& p : paths) {
    records::Found f = records::ResourceConfig::GetIn(p.key, root);
    if (!f.second) Fail("existing path not found", p.key, base::Value(), p.value);
    if (!(f.first == p.value)) Fail("wrong value", p.key, f.first, p.value);
    // Counts are left out because their value comes from Collect, not from the tree.
    if (is_config && !p.is_count &&
        c.IsComputed(p.key) != (!p.value.is_absent() && HoldsUnknown(p.value))) {
      Fail("IsComputed disagrees with the value", p.key, f.first, p.value);
    }
  }
  // CollectMap skips the empty key, so the root is checked here, even for an empty map.
  records::Found whole = records::ResourceConfig::GetIn("", root);
  if (!whole.second || !(whole.first == base::Value(*root))) {
    Fail("empty key is not the root", "", whole.first, base::Value(*root));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider p(data, size);
  records::ResourceConfig c;
  if (p.ConsumeBool()) c.Raw = fuzz::ConsumeValueMap(p, 4);
  if (p.ConsumeBool()) c.Config = fuzz::ConsumeValueMap(p, 4);
  // CheckPaths does not consult these keys, so for a path that exists IsComputed has to follow the
  // value whatever is listed here.
  for (int n = p.ConsumeIntegralInRange<int>(0, 3); n > 0; --n) {
    c.ComputedKeys.push_back(fuzz::PickText(p, fuzz::KeyWords()));
  }

  CheckPaths(c, c.Config, true);
  CheckPaths(c, c.Raw, false);

  std::vector<std::string> keys;
  for (int n = p.ConsumeIntegralInRange<int>(1, 8); n > 0; --n) {
    std::string key;
    for (int s = p.ConsumeIntegralInRange<int>(0, 4); s > 0; --s) {
      // The bool is drawn only while the key is empty, so "tags" and "0" become "tags.0" or
      // ".tags.0". Zero segments leave the empty key.
      if (!key.empty() || p.ConsumeBool()) key += '.';
      key += fuzz::PickText(p, fuzz::KeyWords(), 8);
    }
    keys.push_back(std::move(key));
  }
  for (const std::string& key : keys) {
    static_cast<void>(c.Get(key));
    static_cast<void>(c.GetRaw(key));
    static_cast<void>(c.IsComputed(key));
    static_cast<void>(c.IsSet(key));
  }
  static_cast<void>(c.CheckSet(keys));

  // Relies on ConsumeNumber never producing NaN, which would make a faithful copy compare unequal.
  if (!c.Equal(c.DeepCopy())) {
    Fail("deep copy differs", "", base::Value(), base::Value());
  }
  return 0;
}
