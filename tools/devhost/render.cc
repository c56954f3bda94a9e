#include "render.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "base/format.h"
#include "base/numbers.h"
#include "config.h"

namespace devhost {

std::string Paint(std::string_view text, Colour colour, bool enabled) {
  if (!enabled || colour == Colour::kNone) return std::string(text);
  const char* code = "";
  switch (colour) {
    case Colour::kNone:
      break;
    case Colour::kBold:
      code = "\x1b[1m";
      break;
    case Colour::kRed:
      code = "\x1b[31m";
      break;
    case Colour::kGreen:
      code = "\x1b[32m";
      break;
    case Colour::kYellow:
      code = "\x1b[33m";
      break;
    case Colour::kCyan:
      code = "\x1b[36m";
      break;
  }
  return std::string(code) + std::string(text) + "\x1b[0m";
}

namespace {

struct Symbol {
  const char* text;
  Colour colour;
};

Symbol SymbolOf(Action a) {
  switch (a) {
    case Action::kCreate:
      return {"  +", Colour::kGreen};
    case Action::kUpdate:
      return {"  ~", Colour::kYellow};
    case Action::kReplace:
      return {"-/+", Colour::kRed};
    case Action::kDelete:
      return {"  -", Colour::kRed};
    case Action::kNoop:
      break;
  }
  return {"   ", Colour::kNone};
}

// An attribute value as shown: quoted, or the placeholder for values that
// are not shown.
std::string Shown(std::string_view v) { return base::Quote(v); }

// The value `k` had before the change: the state's for a tainted
// replacement (whose diff was computed as for a new object) and where the
// diff leaves it out (a count the plugin will compute), else the diff's.
std::string OldValue(const PlannedChange& c, const std::string& k,
                     const records::ResourceAttrDiff& d) {
  auto prior = c.prior_attributes.find(k);
  if (c.tainted) return prior == c.prior_attributes.end() ? "" : prior->second;
  if (d.Old.empty() && prior != c.prior_attributes.end()) return prior->second;
  return d.Old;
}

// The element that a flat key belongs to: "stream.1234" of
// "stream.1234.source" (a list index or a set element's hash), or "" for a
// key outside any element ("name", "stream.#").
std::string ElementOf(const std::string& key) {
  const size_t d1 = key.find('.');
  if (d1 == std::string::npos) return "";
  const size_t d2 = key.find('.', d1 + 1);
  if (d2 == std::string::npos) return "";
  std::string_view index(key.data() + d1 + 1, d2 - d1 - 1);
  if (!index.empty() && index.front() == '~') index.remove_prefix(1);
  if (index.empty()) return "";
  for (char ch : index) {
    if (ch < '0' || ch > '9') return "";
  }
  return key.substr(0, d2);
}

struct Row {
  std::string key;
  const records::ResourceAttrDiff* diff;
  std::string old;
};

// One line "key: value" (or "key: old => new") of an attribute.
std::string AttrLine(const PlannedChange& c, const Row& r, bool show_old, size_t indent,
                     size_t width, bool color) {
  const records::ResourceAttrDiff& d = *r.diff;
  std::string line =
      std::string(indent, ' ') + r.key + ":" + std::string(width - r.key.size() + 1, ' ');
  std::string new_value;
  if (d.Sensitive) {
    new_value = "<sensitive>";
  } else if (d.NewComputed) {
    new_value = "<computed>";
  } else if (d.NewRemoved) {
    new_value = Shown("");
  } else {
    new_value = Shown(d.New);
  }
  if (show_old) {
    line += (d.Sensitive ? std::string("<sensitive>") : Shown(r.old)) + " => " + new_value;
  } else {
    line += new_value;
  }
  if (d.RequiresNew && c.action == Action::kReplace) {
    line += " " + Paint("(forces new resource)", Colour::kRed, color);
  }
  return line + "\n";
}

// The attributes of an update (what changes only) or a replacement. An
// element of a list or set that goes away as a whole is shown once as
// removed, with its old fields; one that comes as a whole as added, with
// its new fields.
void RenderAttributeChanges(const PlannedChange& c, bool color, std::string* out) {
  std::map<std::string, std::vector<Row>> elements;  // by element, every attribute
  std::vector<Row> rows;                             // in key order
  for (const auto& [k, d] : *c.diff->Attributes) {
    if (d == nullptr) continue;
    Row r{k, d.get(), OldValue(c, k, *d)};
    if (const std::string e = ElementOf(k); !e.empty()) elements[e].push_back(r);
    rows.push_back(std::move(r));
  }
  // A value that stays as it is is no change in an update. A replacement
  // makes a new object: all of it is shown.
  auto changes = [&](const Row& r) {
    const records::ResourceAttrDiff& d = *r.diff;
    if (c.action == Action::kReplace || d.NewComputed) return true;
    if (d.NewRemoved) return !r.old.empty();
    return d.New != r.old;
  };
  enum class Whole { kNo, kAdded, kRemoved };
  // An element comes or goes as a whole only when the diff covers every
  // field the state holds for it: one field removed from (or added to) an
  // element that stays is a change of that field.
  auto covers_prior = [&](const std::string& e, const std::vector<Row>& attrs) {
    const std::string prefix = e + ".";
    size_t held = 0;
    for (auto it = c.prior_attributes.lower_bound(prefix);
         it != c.prior_attributes.end() && it->first.starts_with(prefix); ++it) {
      ++held;
    }
    size_t covered = 0;
    for (const Row& r : attrs) covered += c.prior_attributes.count(r.key);
    return covered == held;
  };
  auto has_prior = [&](const std::string& e) {
    const std::string prefix = e + ".";
    auto it = c.prior_attributes.lower_bound(prefix);
    return it != c.prior_attributes.end() && it->first.starts_with(prefix);
  };
  // True when the diff shrinks the list or set that `e` is in to at most
  // its index: the element is cut off the end (or, in a set, whose codes
  // are large numbers, one of its elements goes).
  auto cut_off = [&](const std::string& e) {
    const size_t dot = e.rfind('.');
    auto count = c.diff->Attributes->find(e.substr(0, dot) + ".#");
    if (count == c.diff->Attributes->end() || count->second == nullptr) return false;
    const records::ResourceAttrDiff& d = *count->second;
    if (d.NewComputed || d.NewRemoved) return false;
    std::string_view index(e);
    index.remove_prefix(dot + 1);
    if (!index.empty() && index.front() == '~') index.remove_prefix(1);
    const base::Result<uint64_t> i = base::ParseUint(index, 10);
    const base::Result<uint64_t> n = base::ParseUint(d.New, 10);
    return i.ok() && n.ok() && *i >= *n;
  };
  auto whole = [&](const std::string& e, const std::vector<Row>& attrs) {
    bool removed = true;
    bool added = true;
    for (const Row& r : attrs) {
      removed = removed && r.diff->NewRemoved;
      added = added && !r.diff->NewRemoved && r.old.empty();
    }
    if (c.tainted) return Whole::kNo;
    if (removed && (covers_prior(e, attrs) || cut_off(e))) return Whole::kRemoved;
    if (added && !has_prior(e)) return Whole::kAdded;
    return Whole::kNo;
  };
  size_t width = 0;
  for (const Row& r : rows) {
    const std::string e = ElementOf(r.key);
    if (!e.empty() && whole(e, elements[e]) != Whole::kNo) {
      width = std::max(width, e.size());
    } else if (changes(r)) {
      width = std::max(width, r.key.size());
    }
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string e = ElementOf(rows[i].key);
    const Whole w = e.empty() ? Whole::kNo : whole(e, elements[e]);
    if (w == Whole::kNo) {
      if (changes(rows[i])) *out += AttrLine(c, rows[i], true, 6, width, color);
      continue;
    }
    // The element's block, at its first key; the rest of its keys are in it.
    const std::vector<Row>& attrs = elements[e];
    i += attrs.size() - 1;
    const bool removed = w == Whole::kRemoved;
    std::vector<Row> fields;
    for (const Row& r : attrs) {
      const std::string& shown = removed ? r.old : r.diff->New;
      if (shown.empty() && !(r.diff->NewComputed && !removed)) continue;
      fields.push_back(r);
      fields.back().key = r.key.substr(e.size() + 1);
      if (removed) fields.back().diff = nullptr;
    }
    bool forces = false;
    for (const Row& r : attrs) forces = forces || r.diff->RequiresNew;
    std::string header =
        "      " + e + ":" + std::string(width - e.size() + 1, ' ') +
        Paint(removed ? "(removed)" : "(added)", removed ? Colour::kRed : Colour::kGreen, color);
    if (forces && c.action == Action::kReplace) {
      header += " " + Paint("(forces new resource)", Colour::kRed, color);
    }
    *out += header + "\n";
    size_t field_width = 0;
    for (const Row& f : fields) field_width = std::max(field_width, f.key.size());
    for (const Row& f : fields) {
      if (removed) {
        *out += "          " + f.key + ":" + std::string(field_width - f.key.size() + 1, ' ') +
                Shown(f.old) + "\n";
      } else {
        records::ResourceAttrDiff plain = *f.diff;
        plain.RequiresNew = false;  // said once, on the element
        *out += AttrLine(c, Row{f.key, &plain, ""}, false, 10, field_width, color);
      }
    }
  }
}

void RenderChange(const PlannedChange& c, bool color, std::string* out) {
  const Symbol sym = SymbolOf(c.action);
  std::string header = std::string(sym.text) + " " + c.address;
  if (c.tainted) header += " (tainted)";
  *out += Paint(header, sym.colour, color) + "\n";
  if (c.action == Action::kDelete || c.diff == nullptr || !c.diff->Attributes) {
    *out += "\n";
    return;
  }
  if (c.action != Action::kCreate) {
    RenderAttributeChanges(c, color, out);
    *out += "\n";
    return;
  }
  // A new object: every attribute it will have.
  std::vector<Row> rows;
  for (const auto& [k, d] : *c.diff->Attributes) {
    if (d == nullptr || d->NewRemoved) continue;
    rows.push_back(Row{k, d.get(), ""});
  }
  size_t width = 0;
  for (const Row& r : rows) width = std::max(width, r.key.size());
  for (const Row& r : rows) *out += AttrLine(c, r, false, 6, width, color);
  *out += "\n";
}

}  // namespace

std::string PlanSummary(const Plan& plan) {
  return base::Format("Plan: %d to add, %d to change, %d to destroy.", plan.ToAdd(),
                      plan.ToChange(), plan.ToDestroy());
}

std::string RenderPlan(const Plan& plan, bool color) {
  if (plan.Empty()) {
    return Paint("No changes.", Colour::kGreen, color) +
           " The configuration and the real objects match.\n";
  }
  std::string out =
      "Resource actions are shown with these symbols:\n"
      "  " +
      Paint("+", Colour::kGreen, color) +
      " create\n"
      "  " +
      Paint("~", Colour::kYellow, color) + " update in place\n" +
      Paint("-/+", Colour::kRed, color) +
      " destroy and then create again\n"
      "  " +
      Paint("-", Colour::kRed, color) + " destroy\n\n";
  for (const PlannedChange& c : plan.changes) RenderChange(c, color, &out);
  out += Paint(PlanSummary(plan), Colour::kBold, color) + "\n";
  return out;
}

JsonValue PlanJson(const Plan& plan) {
  JsonValue changes = ArrayNode();
  for (const PlannedChange& c : plan.changes) {
    JsonValue o = ObjectNode();
    Add(o, "address", StringNode(c.address));
    Add(o, "type", StringNode(c.type));
    Add(o, "action", StringNode(ActionName(c.action)));
    Add(o, "tainted", BoolNode(c.tainted));
    if (!c.id.empty()) Add(o, "id", StringNode(c.id));
    JsonValue attrs = ObjectNode();
    if (c.diff && c.diff->Attributes) {
      for (const auto& [k, d] : *c.diff->Attributes) {
        if (d == nullptr) continue;
        JsonValue a = ObjectNode();
        if (!d->Sensitive) {
          Add(a, "old", StringNode(OldValue(c, k, *d)));
          if (!d->NewComputed && !d->NewRemoved) Add(a, "new", StringNode(d->New));
        }
        Add(a, "computed", BoolNode(d->NewComputed));
        Add(a, "removed", BoolNode(d->NewRemoved));
        Add(a, "forces_new", BoolNode(d->RequiresNew && c.action == Action::kReplace));
        Add(a, "sensitive", BoolNode(d->Sensitive));
        Add(attrs, k, std::move(a));
      }
    }
    Add(o, "attributes", std::move(attrs));
    changes.items.push_back(std::move(o));
  }
  JsonValue summary = ObjectNode();
  Add(summary, "add", IntNode(plan.ToAdd()));
  Add(summary, "change", IntNode(plan.ToChange()));
  Add(summary, "destroy", IntNode(plan.ToDestroy()));
  JsonValue doc = ObjectNode();
  Add(doc, "format_version", IntNode(1));
  Add(doc, "changes", std::move(changes));
  Add(doc, "summary", std::move(summary));
  return doc;
}

namespace {

// A state value as shown: as it is when it is one plain line, else quoted.
std::string StateValue(const std::string& v) {
  bool plain = IsValidUtf8(v);
  for (char c : v) plain = plain && static_cast<unsigned char>(c) >= 0x20 && c != 0x7F;
  return plain ? v : base::Quote(v);
}

}  // namespace

namespace {

// The attributes to hide for each type: every name that any instance of the
// type has recorded as sensitive. Sensitivity belongs to the type's schema,
// so one recorded instance also covers those saved before devhost recorded
// it.
std::map<std::string, std::set<std::string>> SensitiveByType(const State& state) {
  std::map<std::string, std::set<std::string>> by_type;
  for (const auto& [address, r] : state.resources) {
    by_type[r.type].insert(r.sensitive.begin(), r.sensitive.end());
  }
  return by_type;
}

// Whether the flat key `key` belongs to one of the attributes `names`
// ("settings" covers "settings" and "settings.x").
bool Hidden(const std::string& key, const std::set<std::string>& names) {
  return names.count(key.substr(0, key.find('.'))) != 0;
}

}  // namespace

std::string RenderState(const State& state, bool color) {
  if (state.resources.empty()) {
    return "The state is empty: devhost manages no objects here.\n";
  }
  const auto sensitive = SensitiveByType(state);
  auto render = [&](bool data) {
    std::string out;
    for (const auto& [address, r] : state.resources) {
      if (IsDataAddress(address) != data) continue;
      const std::set<std::string>& hidden = sensitive.at(r.type);
      std::string header = address + ":";
      if (r.instance.Tainted) header += " (tainted)";
      out += Paint(header, Colour::kBold, color) + "\n";
      out += "  id = " + StateValue(r.instance.ID) + "\n";
      if (r.instance.Attributes) {
        for (const auto& [k, v] : *r.instance.Attributes) {
          if (k == "id") continue;
          out += "  " + StateValue(k) + " = " +
                 (Hidden(k, hidden) ? "<sensitive>" : StateValue(v)) + "\n";
        }
      }
    }
    return out;
  };
  std::string out = render(false);
  // Data sources are what was read, not objects devhost manages.
  if (const std::string data = render(true); !data.empty()) {
    if (!out.empty()) out += "\n";
    out += "Data sources (read on every plan, never created or destroyed):\n\n" + data;
  }
  return out;
}

JsonValue StateJson(const State& state) {
  const auto sensitive = SensitiveByType(state);
  JsonValue resources = ArrayNode();
  for (const auto& [address, r] : state.resources) {
    const std::set<std::string>& hidden = sensitive.at(r.type);
    JsonValue o = ObjectNode();
    Add(o, "address", StringNode(address));
    Add(o, "type", StringNode(r.type));
    Add(o, "id", EncodeAttributes({{"id", r.instance.ID}}).members[0].second);
    Add(o, "tainted", BoolNode(r.instance.Tainted));
    JsonValue deps = ArrayNode();
    for (const std::string& d : r.depends_on) deps.items.push_back(StringNode(d));
    Add(o, "depends_on", std::move(deps));
    base::StringMap shown;
    JsonValue masked = ArrayNode();
    for (const auto& [k, v] : r.instance.Attributes.value_or(base::StringMap{})) {
      if (Hidden(k, hidden)) {
        // A key as the state file writes a text (plain, or "@bytes").
        masked.items.push_back(EncodeAttributes({{"key", k}}).members[0].second);
      } else {
        shown.emplace(k, v);
      }
    }
    Add(o, "attributes", EncodeAttributes(shown));
    Add(o, "sensitive", std::move(masked));
    resources.items.push_back(std::move(o));
  }
  JsonValue doc = ObjectNode();
  Add(doc, "format_version", IntNode(1));
  Add(doc, "serial", IntNode(state.serial));
  Add(doc, "resources", std::move(resources));
  return doc;
}

}  // namespace devhost
