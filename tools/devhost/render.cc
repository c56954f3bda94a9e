#include "render.h"

#include <algorithm>
#include <map>
#include <set>
#include <vector>

#include "base/format.h"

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

void RenderChange(const PlannedChange& c, bool color, std::string* out) {
  const Symbol sym = SymbolOf(c.action);
  std::string header = std::string(sym.text) + " " + c.address;
  if (c.tainted) header += " (tainted)";
  *out += Paint(header, sym.colour, color) + "\n";
  if (c.action == Action::kDelete || c.diff == nullptr || !c.diff->Attributes) {
    *out += "\n";
    return;
  }
  const bool show_old = c.action != Action::kCreate;
  std::vector<std::pair<std::string, const records::ResourceAttrDiff*>> attrs;
  for (const auto& [k, d] : *c.diff->Attributes) {
    if (d == nullptr) continue;
    if (d->NewRemoved && !show_old) continue;
    attrs.emplace_back(k, d.get());
  }
  size_t width = 0;
  for (const auto& [k, d] : attrs) width = std::max(width, k.size());
  for (const auto& [k, d] : attrs) {
    std::string line = "      " + k + ":" + std::string(width - k.size() + 1, ' ');
    std::string new_value;
    if (d->Sensitive) {
      new_value = "<sensitive>";
    } else if (d->NewComputed) {
      new_value = "<computed>";
    } else if (d->NewRemoved) {
      new_value = Shown("");
    } else {
      new_value = Shown(d->New);
    }
    if (show_old) {
      std::string old = d->Old;
      if (c.tainted) {
        auto it = c.prior_attributes.find(k);
        old = it == c.prior_attributes.end() ? "" : it->second;
      }
      line += (d->Sensitive ? std::string("<sensitive>") : Shown(old)) + " => " + new_value;
    } else {
      line += new_value;
    }
    if (d->RequiresNew && c.action == Action::kReplace) {
      line += " " + Paint("(forces new resource)", Colour::kRed, color);
    }
    *out += line + "\n";
  }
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
  JsonValue changes = JsonValue::Array();
  for (const PlannedChange& c : plan.changes) {
    JsonValue o = JsonValue::Object();
    o.Add("address", JsonValue::String(c.address));
    o.Add("type", JsonValue::String(c.type));
    o.Add("action", JsonValue::String(ActionName(c.action)));
    o.Add("tainted", JsonValue::Bool(c.tainted));
    if (!c.id.empty()) o.Add("id", JsonValue::String(c.id));
    JsonValue attrs = JsonValue::Object();
    if (c.diff && c.diff->Attributes) {
      for (const auto& [k, d] : *c.diff->Attributes) {
        if (d == nullptr) continue;
        JsonValue a = JsonValue::Object();
        if (!d->Sensitive) {
          std::string old = d->Old;
          if (c.tainted) {
            auto it = c.prior_attributes.find(k);
            old = it == c.prior_attributes.end() ? "" : it->second;
          }
          a.Add("old", JsonValue::String(old));
          if (!d->NewComputed && !d->NewRemoved) a.Add("new", JsonValue::String(d->New));
        }
        a.Add("computed", JsonValue::Bool(d->NewComputed));
        a.Add("removed", JsonValue::Bool(d->NewRemoved));
        a.Add("forces_new", JsonValue::Bool(d->RequiresNew && c.action == Action::kReplace));
        a.Add("sensitive", JsonValue::Bool(d->Sensitive));
        attrs.Add(k, std::move(a));
      }
    }
    o.Add("attributes", std::move(attrs));
    changes.items().push_back(std::move(o));
  }
  JsonValue summary = JsonValue::Object();
  summary.Add("add", JsonValue::Int(plan.ToAdd()));
  summary.Add("change", JsonValue::Int(plan.ToChange()));
  summary.Add("destroy", JsonValue::Int(plan.ToDestroy()));
  JsonValue doc = JsonValue::Object();
  doc.Add("format_version", JsonValue::Int(1));
  doc.Add("changes", std::move(changes));
  doc.Add("summary", std::move(summary));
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
  std::string out;
  for (const auto& [address, r] : state.resources) {
    const std::set<std::string>& hidden = sensitive.at(r.type);
    std::string header = address + ":";
    if (r.instance.Tainted) header += " (tainted)";
    out += Paint(header, Colour::kBold, color) + "\n";
    out += "  id = " + StateValue(r.instance.ID) + "\n";
    if (r.instance.Attributes) {
      for (const auto& [k, v] : *r.instance.Attributes) {
        if (k == "id") continue;
        out += "  " + StateValue(k) + " = " + (Hidden(k, hidden) ? "<sensitive>" : StateValue(v)) +
               "\n";
      }
    }
  }
  return out;
}

JsonValue StateJson(const State& state) {
  const auto sensitive = SensitiveByType(state);
  JsonValue resources = JsonValue::Array();
  for (const auto& [address, r] : state.resources) {
    const std::set<std::string>& hidden = sensitive.at(r.type);
    JsonValue o = JsonValue::Object();
    o.Add("address", JsonValue::String(address));
    o.Add("type", JsonValue::String(r.type));
    o.Add("id", EncodeAttributes({{"id", r.instance.ID}}).members()[0].second);
    o.Add("tainted", JsonValue::Bool(r.instance.Tainted));
    JsonValue deps = JsonValue::Array();
    for (const std::string& d : r.depends_on) deps.items().push_back(JsonValue::String(d));
    o.Add("depends_on", std::move(deps));
    base::StringMap shown;
    JsonValue masked = JsonValue::Array();
    for (const auto& [k, v] : r.instance.Attributes.value_or(base::StringMap{})) {
      if (Hidden(k, hidden)) {
        // A key as the state file writes a text (plain, or "@bytes").
        masked.items().push_back(EncodeAttributes({{"key", k}}).members()[0].second);
      } else {
        shown.emplace(k, v);
      }
    }
    o.Add("attributes", EncodeAttributes(shown));
    o.Add("sensitive", std::move(masked));
    resources.items().push_back(std::move(o));
  }
  JsonValue doc = JsonValue::Object();
  doc.Add("format_version", JsonValue::Int(1));
  doc.Add("serial", JsonValue::Int(state.serial));
  doc.Add("resources", std::move(resources));
  return doc;
}

}  // namespace devhost
