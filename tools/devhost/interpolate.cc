/*
 * Cuts configuration texts into literals and references, then rebuilds a configuration with each
 * reference replaced by what a resolver says. ParseTemplate handles one text; Walker descends
 * through maps and lists, building the dotted key on the way, and calls ParseTemplate on the
 * strings it meets. Interpolate and ReferencesIn share that walk: the first keeps the rebuilt map
 * and the computed keys, the second throws both away and collects references through the seen
 * callback. The first error ends the walk, so no partial result is returned.
 */
#include "interpolate.h"

#include "base/format.h"

namespace devhost {
namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '-'; }
bool IsKeyChar(char c) { return IsNameChar(c) || c == '#' || c == '%'; }

// Accepts dotted key parts such as "stream.#". The checks on both ends and on neighbouring dots
// together rule out empty parts, as in "c..d" or "c.".
bool IsAttribute(std::string_view s) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      if (prev == '.') return false;
    } else if (!IsKeyChar(c)) {
      return false;
    }
    prev = c;
  }
  return true;
}

std::optional<Reference> ParseReference(std::string_view inner) {
  // "data" is never a resource type here: it opens a data-source reference.
  const bool data = inner.substr(0, 5) == "data.";
  if (data) inner.remove_prefix(5);
  const size_t d1 = inner.find('.');
  if (d1 == std::string_view::npos) return std::nullopt;
  // Only the first two dots separate fields; later ones belong to the attribute.
  // "data.t.n.stream.#" loses its prefix, then splits into "t", "n" and "stream.#", while
  // "data.a.b" is left with one dot and is rejected.
  const size_t d2 = inner.find('.', d1 + 1);
  if (d2 == std::string_view::npos) return std::nullopt;
  Reference r{std::string(inner.substr(0, d1)), std::string(inner.substr(d1 + 1, d2 - d1 - 1)),
              std::string(inner.substr(d2 + 1)), data};
  if (!IsName(r.type) || !IsName(r.name) || !IsAttribute(r.attribute)) return std::nullopt;
  return r;
}

}  // namespace

bool IsName(std::string_view s) {
  if (s.empty() || !IsNameStart(s.front())) return false;
  for (char c : s) {
    if (!IsNameChar(c)) return false;
  }
  return true;
}

bool Template::HasReferences() const {
  for (const Part& p : parts) {
    if (p.ref) return true;
  }
  return false;
}

base::Result<Template> ParseTemplate(std::string_view text) {
  Template t;
  std::string literal;
  size_t i = 0;
  while (i < text.size()) {
    // This test has to come before the one for "${": otherwise the first "$" would be copied and
    // the rest read as the start of a reference.
    if (text.substr(i, 3) == "$${") {
      literal += "${";
      i += 3;
      continue;
    }
    if (text.substr(i, 2) != "${") {
      literal.push_back(text[i++]);
      continue;
    }
    // The first "}" closes the reference, so references cannot nest.
    const size_t close = text.find('}', i + 2);
    if (close == std::string_view::npos) {
      return base::Status::Error(base::Format(
          "unterminated reference in %s: a \"${\" needs its \"}\" (write \"$${\" for a literal "
          "\"${\")",
          base::Quote(text)));
    }
    const std::string_view inner = text.substr(i + 2, close - i - 2);
    std::optional<Reference> ref = ParseReference(inner);
    if (!ref) {
      return base::Status::Error(
          base::Format("invalid reference %s: expected \"${TYPE.NAME.ATTRIBUTE}\"",
                       base::Quote(text.substr(i, close - i + 1))));
    }
    // Literal text collected so far goes in ahead of the reference to keep the parts in text
    // order. Adjacent references get no empty literal between them.
    if (!literal.empty()) t.parts.push_back({std::move(literal), std::nullopt});
    // A moved-from string has an unspecified value, so it is cleared before it collects the next
    // literal.
    literal.clear();
    t.parts.push_back({"", std::move(ref)});
    i = close + 1;
  }
  // An empty text still yields one empty literal part, so a parsed template has at least one part.
  if (!literal.empty() || t.parts.empty()) t.parts.push_back({std::move(literal), std::nullopt});
  return t;
}

namespace {

// Carries the state of one walk. The resolver is held by reference and must outlive the walker;
// computed grows as texts with unknown references are met.
struct Walker {
  const Resolver& resolve;
  std::vector<std::string> computed;
  // Told of every reference with the key of its text, when set.
  std::function<void(const std::string& key, const Reference& ref)> seen = nullptr;

  static std::string Join(const std::string& prefix, std::string_view key) {
    return prefix.empty() ? std::string(key) : prefix + "." + std::string(key);
  }

  base::Result<base::Value> Text(const std::string& s, const std::string& key) {
    VD_ASSIGN_OR_RETURN(Template t, ParseTemplate(s));
    std::string out;
    // An unknown reference does not end the loop: later references in the same text are still
    // reported to seen and resolved, so their errors are not hidden.
    bool unknown = false;
    for (const Template::Part& p : t.parts) {
      if (!p.ref) {
        out += p.literal;
        continue;
      }
      // Reported before resolving, so the callback hears of a reference even when its lookup
      // fails.
      if (seen) seen(key, *p.ref);
      base::Result<Resolution> r = resolve(*p.ref);
      // The argument is named: a reference may sit deep in a block.
      if (!r.ok()) return r.status().Prefixed(key + ": ");
      if (!r->known) {
        unknown = true;
      } else {
        out += r->value;
      }
    }
    // One unknown reference makes the whole text unknown, and the known pieces in out are dropped.
    // The key is recorded once, however many references were unknown.
    if (unknown) {
      computed.push_back(key);
      return base::Value(std::string(records::kUnknownValue));
    }
    return base::Value(std::move(out));
  }

  base::Result<base::ValueMap> Map(const base::ValueMap& m, const std::string& prefix) {
    base::ValueMap out;
    for (const auto& [k, v] : m) {
      VD_ASSIGN_OR_RETURN(base::Value r, Walk(v, Join(prefix, k)));
      out.emplace(k, std::move(r));
    }
    return out;
  }

  base::Result<base::Value> Walk(const base::Value& v, const std::string& key) {
    switch (v.kind()) {
      case base::Kind::kString:
        return Text(v.AsString(), key);
      case base::Kind::kList: {
        base::ValueList out;
        // Indexes are walked as numbers, so "tags.2" is recorded before "tags.10", unlike in a
        // plain text sort.
        for (size_t i = 0; i < v.AsList().size(); ++i) {
          VD_ASSIGN_OR_RETURN(base::Value r, Walk(v.AsList()[i], Join(key, std::to_string(i))));
          out.push_back(std::move(r));
        }
        return base::Value(std::move(out));
      }
      case base::Kind::kMapList: {
        base::MapList out;
        for (size_t i = 0; i < v.AsMapList().size(); ++i) {
          VD_ASSIGN_OR_RETURN(base::ValueMap r,
                              Map(v.AsMapList()[i], Join(key, std::to_string(i))));
          out.push_back(std::move(r));
        }
        return base::Value(std::move(out));
      }
      case base::Kind::kMap: {
        VD_ASSIGN_OR_RETURN(base::ValueMap r, Map(v.AsMap(), key));
        return base::Value(std::move(r));
      }
      // Other kinds, such as numbers and booleans, pass through unchanged and are never parsed as
      // templates.
      default:
        return v;
    }
  }
};

}  // namespace

base::Result<records::ResourceConfig> Interpolate(const base::ValueMap& raw,
                                                  const Resolver& resolve) {
  Walker w{resolve, {}, nullptr};
  VD_ASSIGN_OR_RETURN(base::ValueMap config, w.Map(raw, ""));
  records::ResourceConfig rc;
  rc.Raw = raw;
  rc.Config = std::move(config);
  rc.ComputedKeys = std::move(w.computed);
  return rc;
}

base::Result<std::vector<ReferenceUse>> ReferencesIn(const base::ValueMap& raw) {
  std::vector<ReferenceUse> out;
  const Resolver unknown = AllUnknown();
  // The callback appends to the local out, which is complete only once the walk has returned.
  Walker w{unknown, {}, [&](const std::string& key, const Reference& ref) {
             out.push_back({key, ref});
           }};
  // Only the status matters here. With a resolver that never fails, an error can come only from a
  // malformed template.
  VD_RETURN_IF_ERROR(w.Map(raw, "").status());
  return out;
}

Resolver AllUnknown() {
  return [](const Reference&) -> base::Result<Resolution> { return Resolution::Unknown(); };
}

}  // namespace devhost
